// The models library on disk: listing the models found under its root as
// ModelMetadata records, and finding the local copy of a catalog repository.
//
// `ModelLibrary` is a small value (root path plus the validation applied to
// each local copy); the functions only read the file system and may run on
// any thread where blocking file-system calls are acceptable.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model_catalog.h"
#include "engine/model_metadata.h"

namespace norvix {

// Outcome of validating one local copy: `error` and `code` are set exactly
// when not valid. The code is the stable name of the reason, for pages that
// say it in their own words; the error is the core's own (Chinese) text.
struct LocalValidation {
  bool file_valid = true;
  std::optional<std::string> error;
  std::optional<std::string> code;
};
// The download of the copy did not finish (its manifest entry is not sealed,
// names no such file, or a file it lists is missing or short): the download is
// to be continued.
inline constexpr std::string_view kDownloadUnfinishedCode = "download_unfinished";
// The files present do not make a loadable model (no config.json or weights in
// a folder, not a GGUF file).
inline constexpr std::string_view kModelFilesInvalidCode = "model_files_invalid";

using LocalModelValidator = std::function<LocalValidation(const std::string& path)>;

// The download must have finished (check_downloaded_model: a folder's whole
// manifest, a file's own entry in it); then a folder must hold an MLX model
// and a file must be a GGUF file.
LocalValidation validate_local_model_path(const std::string& path);

struct ModelLibrary {
  std::filesystem::path root;
  LocalModelValidator validate = validate_local_model_path;
};

// Path text: the path's bytes, with sequences that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Every model under the library root, sorted by name in byte order (stable).
// Never fails: an unreadable root gives an empty list, unreadable entries are skipped.
std::vector<ModelMetadata> scan_local_model_dirs(const ModelLibrary& library);

// The first `*.gguf` entry (exact, lower-case extension) directly inside the
// repository's folder, by path text; none when the folder cannot be listed or
// holds none.
std::optional<std::string> find_local_model_copy(const std::filesystem::path& root,
                                                 std::string_view repo_id);

// The catalog row as a record, with its local copy and that copy's validation.
ModelMetadata model_metadata_from_catalog_entry(const CatalogEntry& entry,
                                                const ModelLibrary& library);

// (true, none) without a path; otherwise the library's validation of it.
LocalValidation validate_local_model(const ModelLibrary& library,
                                     const std::optional<std::string>& path);

}  // namespace norvix
