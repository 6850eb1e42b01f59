// The download manifest: a small JSON file in every download folder naming the
// files downloads there must deliver and, for each, whether its download
// finished, plus the integrity rules shared by the transfers, the download
// commands and model inspection (completeness of a file, the GGUF header test).
//
// One folder holds every download of a repository, so the record is a set of
// artifacts side by side: a GGUF file with all its parts (a split file's parts
// follow from its name, "-0000k-of-0000n"), a file asked for by name that is
// not GGUF (`lone_file`), or the folder's bundle (every other file, an MLX
// model of one revision). Each file carries its own `completed` flag; a new
// download replaces its artifact's entries as a whole and leaves every other
// artifact as it was. The files the replaced entries named and the new ones do
// not (an earlier revision's weights), and for a bundle every weight or
// configuration file no entry names, are removed with their partial state, so
// a loader that reads every weight file of the folder never reads them. A record an earlier version wrote
// has no per-file flags: it is read by the rule it was written under (every
// file of the folder waits for the document's `completed`), and the first
// write converts it so that no file it vouched for is lost. The document's
// flag is kept as "every file finished", so an older reader stays on the safe
// side.
//
// Plain functions and value types. File operations block; call them from the
// blocking pool or a transfer thread. Every read-modify-write of a record runs
// under an advisory lock on the folder's record that every process takes
// (".__norvix_download_manifest.json.norvix-lock", removed by its holder), so
// neither two tasks nor two processes drop each other's entries.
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
  // Taken over from an earlier version's record that did not name it: it
  // finishes when every other file of the record has (as the earlier record's
  // seal would have let it load).
  bool from_earlier_record = false;
  // A file asked for by name that is not GGUF: an artifact of its own, never
  // part of the folder's bundle.
  bool lone_file = false;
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

// True when some file of the record carries its own flag; a record without
// any was written by an earlier version.
bool has_per_file_flags(const DownloadManifest& manifest);

// True for an entry of the folder's bundle (not GGUF, not a lone file).
bool is_bundle_entry(const ManifestArtifact& artifact);

// True when ".<name>.norvix-validator" lies beside the file: its transfer was
// interrupted and has not finished since.
bool has_partial_validator(const std::filesystem::path& file);

// The artifact a file of a download folder belongs to: for a GGUF file its
// name, with the part number of a split file replaced by "*" (all parts of
// "x-00001-of-00003.gguf" share "x-*-of-00003.gguf"); for any other file ""
// (the folder's bundle).
std::string manifest_artifact_key(std::string_view name);

// The names of every part of a split GGUF file, in order, when `name` is one
// ("<prefix>-<k>-of-<n>.gguf", k and n decimal, 1 <= k <= n <= 99999, every
// part numbered with k's width); nullopt for any other name.
std::optional<std::vector<std::string>> split_gguf_parts(std::string_view name);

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
// files in one locked step: each given as completed is finished when its
// file is already whole at its known size with no validator beside it (so a
// repeat download never unseals a finished file), every other one
// unfinished. Every entry of the artifacts they belong to
// (manifest_artifact_key; one file that is not GGUF is a lone file, an
// artifact of its own) and every entry of the same name is replaced; the
// new entries take the place of the first one replaced, or go at the end. A
// file a replaced entry named and no new one does is removed with its
// validator, unless another transfer is writing it; so is, for a bundle, a
// file its loader reads (is_mlx_bundle_file) that no entry names. The other artifacts'
// entries stay exactly as they were, whether or not their files are on disk.
// An earlier version's record is converted: its files take the document's
// flag (a file with a validator beside it stays unfinished), and each GGUF
// file on disk that it does not name (and this download does not fetch) is
// taken over (from_earlier_record) at its size on disk, finished when that
// record vouched for the folder (sealed, every file it names whole), else
// waiting for the rest of the record; a file whose transfer was interrupted (a
// validator beside it) is not taken over. Without a readable manifest a new
// one is written. Written to a temporary file and renamed, so readers never
// see half a file. The error is the system's error text.
Status<std::string> write_download_manifest(const std::filesystem::path& dir,
                                            const std::vector<ManifestArtifact>& artifacts);

// Records what a completed download vouches for. `delivered` names the
// completed task's files (relative to dir) with their verified sizes: an
// artifact of unknown size (0) among them takes that size; known sizes are kept
// as written. Each artifact with a known size and a regular file of exactly
// that size is marked completed; the others stay as they were (a sibling still
// downloading, a file that disagrees), and a completed one stays completed.
// A delivered file the manifest does not name is added, completed, when it is
// exactly its delivered size and the record holds no other plan of its
// artifact (a newer plan replaced the one that delivered it). A file taken over from an earlier record
// finishes once every other file has. The document's `completed` follows:
// true when every artifact is. A folder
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
