// Load prechecks of a model on disk (is the download finished, is a GGUF file
// or an MLX folder complete enough to load) and where models live (the default
// library root, the folder of a Hub repository, whether a repository is MLX).
//
// Each check answers nullopt when the model passes, else the user-facing
// error text. They read the file system only (metadata, the manifest file and
// the first four bytes of a GGUF file), change nothing, and are safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvix {

// The folder whose download manifest applies to path: the path itself when it
// is a folder, else its parent, else ".".
std::filesystem::path precheck_dir_for_path(const std::filesystem::path& path);

// A folder without a manifest passes. A record an earlier version wrote (no
// per-file flags) must be sealed with every file it names whole. Otherwise the
// folder's bundle (the files that are neither GGUF nor a lone file), or every
// file when the record holds no bundle, must be finished and whole. Either
// way every file of the folder the MLX loader reads (weights, configuration,
// tokenizer; under an earlier version's record, the weights) must be one the
// record names (of its bundle), so the loader never mixes in another
// revision's weights.
std::optional<std::string> check_download_manifest(const std::filesystem::path& dir);

// The download check of a model path: a folder is checked whole
// (check_download_manifest). A file is judged with every part its name
// announces (a split GGUF file "-0000k-of-0000n"): each must be named by the
// folder's record, finished and whole, so a finished file loads beside a
// sibling still downloading and a split file with a part missing never loads.
// Under an earlier version's record, the record must pass as a folder and
// every part be present, not empty and not left by an interrupted transfer
// (a validator beside it). A folder without a manifest passes.
std::optional<std::string> check_downloaded_model(const std::filesystem::path& path);

// At least 32 bytes and the "GGUF" magic in front.
std::optional<std::string> check_gguf_file(const std::filesystem::path& file);

// config.json and at least one .safetensors file. Shards without an index
// file still pass, with a warning.
std::optional<std::string> check_mlx_model_dir(const std::filesystem::path& dir);

// The default models library of this platform (the download folder's
// Norvix/models).
std::filesystem::path default_models_root();

// True for a Hub repository id of the form owner/name, each part made of
// ASCII letters, digits, '.', '_' and '-', neither part "." or "..".
bool is_valid_repo_id(std::string_view repo_id);

// root / "owner__name" for the repository id owner/name; an id that is not a
// plain owner/name is refused, so the result always stays under root.
Result<std::filesystem::path, std::string> local_model_dir_for_repo(const std::filesystem::path& root,
                                                                    std::string_view repo_id);
// The same under the current models-library root.
Result<std::filesystem::path, std::string> local_model_dir_for_repo(std::string_view repo_id);

// A Hub model is an MLX model when its id is under mlx-community/, its library
// is "mlx", or it carries the tag "mlx" or "mlx-lm" (letter case ignored).
bool is_mlx_model_repo(std::string_view id, std::optional<std::string_view> library_name,
                       const std::vector<std::string>& tags);

}  // namespace norvix
