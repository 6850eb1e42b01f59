// The download manifest: a small JSON file in every download folder naming the
// files downloads there must deliver and, for each, whether its download
// finished, plus the integrity rules shared by the transfers, the download
// commands and model inspection (completeness of a file, the GGUF header test).
//
// One folder holds every download of a repository (two quantizations of one
// GGUF repository are two files side by side), so each file carries its own
// `completed` flag and a new download merges its files into the manifest
// instead of replacing it. Manifests written before the per-file flag read as
// before: every file takes the document's `completed`. The document's flag is
// kept as "every file finished", so an older reader stays on the safe side.
//
// Plain functions and value types. File operations block; call them from the
// blocking pool or a transfer thread. Writes and seals of manifests run one at
// a time in a process, so two tasks of one folder never drop each other's entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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
  // This file's own seal; absent in a manifest written before files had one,
  // where the document's `completed` stands for every file.
  std::optional<bool> completed;
  bool operator==(const ManifestArtifact&) const = default;
};

struct DownloadManifest {
  std::uint32_t version = 1;
  bool completed = false;  // every file finished
  std::vector<ManifestArtifact> artifacts;
  bool operator==(const DownloadManifest&) const = default;
};

// Whether the download of this artifact finished: its own flag, or the
// document's in a manifest without per-file flags.
bool artifact_completed(const DownloadManifest& manifest, const ManifestArtifact& artifact);

// dir / "__norvix_download_manifest.json"
std::filesystem::path download_manifest_path(const std::filesystem::path& dir);

// The manifest file's bytes, read as platform::read_small_file reads (a FIFO
// or folder in its place is NotRegular), within a bound far above any listing.
Result<std::string, platform::SmallFileError> read_download_manifest_file(const std::filesystem::path& dir);

// Strict reader. The document is an object with `version`, `completed` and
// `artifacts` (or an array of those three values in that order); each artifact
// is an object with `name`, `expected_bytes` and an optional boolean
// `completed` (or a two-element array of the first two). Every other one of
// these keys is required, a key given twice is refused, unknown keys are
// ignored. An artifact name that is absolute or holds an empty, "." or ".."
// component is refused. The error is a short English text; model loading shows
// it as "下载清单损坏: {}".
Result<DownloadManifest, std::string> parse_download_manifest(std::string_view bytes);

// Pretty JSON, two spaces per level, keys in declaration order, no final newline.
std::string serialize_download_manifest(const DownloadManifest& manifest);

// Creates dir (and its parents) and records a new download of the given
// artifacts, unfinished. The folder's readable manifest keeps its other files
// with their own state: an unfinished entry stays whether or not its file is
// on disk (another download may still be queued for it), a finished one whose
// file is gone is dropped; an artifact of the same name is replaced in place,
// new ones are added at the end. Without a readable manifest a new one is
// written. Written to a temporary file and renamed, so readers never see half
// a file. The error is the system's error text.
Status<std::string> write_download_manifest(const std::filesystem::path& dir,
                                            const std::vector<ManifestArtifact>& artifacts);

// Records what a completed download vouches for. `delivered` names the
// completed task's files (relative to dir) with their verified sizes: an
// artifact of unknown size (0) among them takes that size; known sizes are kept
// as written. Each artifact with a known size and a regular file of exactly
// that size is marked completed; the others stay as they were (a sibling still
// downloading, a file that disagrees), and a completed one stays completed.
// A delivered file the manifest does not name (its entry was dropped while the
// file was gone) is added, completed, when it is exactly its delivered size.
// The document's `completed` follows: true when every artifact is. A folder
// without a readable manifest has nothing to seal: success. A manifest that
// does not parse, or a failed write, is an error.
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
