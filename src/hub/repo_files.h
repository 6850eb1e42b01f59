// Which files of a Hub repository a download takes: the file-name rule, the
// automatic GGUF choice (candidates, order, quantization preference, family
// tables), the expansion of a split GGUF file into its parts, the MLX folder
// selection, and the quantization label and preference rank of file names.
//
// Pure functions over texts; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvix {

// The trimmed name, or InvalidArgument "无效或过长文件名", "文件名不能含路径分隔符"
// or "非法文件名" (also for the download manifest's own name, in any letter case).
Result<std::string> validate_download_file_name(std::string_view name);

bool is_gguf_weight_candidate(std::string_view path);

// One candidate path, or none when no path is a GGUF weight candidate. The
// preference (already normalised) is tried first; when no candidate contains
// it, the family table decides.
std::optional<std::string> choose_gguf_file(const std::vector<std::string>& paths, std::string_view repo_id,
                                            const std::optional<std::string>& quantization);

// All parts of a split file in part order, from any of its parts (the names
// follow from the chosen one), or the chosen name alone.
std::vector<std::string> expand_gguf_parts(const std::string& chosen, const std::vector<std::string>& paths);

// True for a file an MLX model folder's loader reads (configuration,
// tokenizer, chat template, weights and their index): the kinds of file
// select_mlx_bundle takes. Any letter case for the weights.
bool is_mlx_bundle_file(std::string_view name);

// The root-level files of an MLX model folder, or none.
std::optional<std::vector<std::string>> select_mlx_bundle(const std::vector<std::string>& paths);

std::string gguf_quantization_label(std::string_view file_name);
int quantization_preference_rank(std::string_view text);

}  // namespace norvix
