// The download manifest: a small JSON file in every download folder naming the
// files the download must deliver and whether it finished, plus the integrity
// rules shared by the transfers, the download commands and model inspection
// (completeness of a file, the GGUF header test).
//
// Plain functions and value types. File operations block; call them from the
// blocking pool or a transfer thread. Seals run one at a time in a process, so
// two tasks completing in one folder each add their sizes; writing a new
// manifest is kept apart from a seal by the callers (the download task table).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/small_file.h"

namespace norvix {

inline constexpr std::string_view kDownloadManifestFileName = "__norvix_download_manifest.json";

// A GGUF file starts with the bytes "GGUF" (little-endian 0x46554747).
inline constexpr std::uint32_t kGgufMagic = 0x46554747;

struct ManifestArtifact {
  std::string name;                 // path relative to the download folder
  std::uint64_t expected_bytes = 0;  // 0 when the size was unknown at creation
  bool operator==(const ManifestArtifact&) const = default;
};

struct DownloadManifest {
  std::uint32_t version = 1;
  bool completed = false;
  std::vector<ManifestArtifact> artifacts;
  bool operator==(const DownloadManifest&) const = default;
};

// dir / "__norvix_download_manifest.json"
std::filesystem::path download_manifest_path(const std::filesystem::path& dir);

// The manifest file's bytes, read as platform::read_small_file reads (a FIFO
// or folder in its place is NotRegular), within a bound far above any listing.
Result<std::string, platform::SmallFileError> read_download_manifest_file(const std::filesystem::path& dir);

// Strict reader. The document is an object with `version`, `completed` and
// `artifacts` (or an array of those three values in that order); each artifact
// is an object with `name` and `expected_bytes` (or a two-element array). Every
// one of these keys is required, a key given twice is refused, unknown keys are
// ignored. An artifact name that is absolute or holds an empty, "." or ".."
// component is refused. The error is a short English text; model loading shows
// it as "下载清单损坏: {}".
Result<DownloadManifest, std::string> parse_download_manifest(std::string_view bytes);

// Pretty JSON, two spaces per level, keys in declaration order, no final newline.
std::string serialize_download_manifest(const DownloadManifest& manifest);

// Creates dir (and its parents) and writes a new unsealed manifest (version 1,
// completed false) with the artifacts in the given order, replacing any old one.
// Written to a temporary file and renamed, so readers never see half a file.
// The error is the system's error text.
Status<std::string> write_download_manifest(const std::filesystem::path& dir,
                                            const std::vector<ManifestArtifact>& artifacts);

// Records what a completed download vouches for and marks the manifest of dir
// completed when every artifact is. `delivered` names the completed task's
// files (relative to dir) with their verified sizes: an artifact of unknown
// size (0) among them takes that size; known sizes are kept as written. The
// manifest is sealed only when every artifact has a known size and a regular
// file of exactly that size; otherwise the sizes learned are written and it
// stays unsealed (a sibling still downloading, a file that disagrees). A
// sealed manifest stays sealed. A folder without a readable manifest has
// nothing to seal: success. A manifest that does not parse, or a failed
// write, is an error.
Status<std::string> seal_download_manifest(const std::filesystem::path& dir,
                                           const std::vector<ManifestArtifact>& delivered = {});

struct DownloadCompleteness {
  bool complete = false;
  std::uint64_t present = 0;  // always the bytes present
};

// A file is complete when it is non-empty and, when an expected size is known
// (above 0), exactly that long. A file shorter or longer than its known size is
// not complete; with no known size any non-empty file is.
DownloadCompleteness is_download_complete(std::uint64_t present, std::uint64_t expected);

// True when the extension is "gguf" in any letter case.
bool is_gguf_path(const std::filesystem::path& path);

// True when the file opens and its first four bytes are "GGUF".
bool check_gguf_magic(const std::filesystem::path& path);

}  // namespace norvix
