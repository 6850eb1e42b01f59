// How much memory a model on disk needs: the MiB of its weights (from the
// files on disk, the download manifest and the parameter count in its name)
// and the runtime slack for activations and the KV cache on top.
//
// Pure inspections of the file system: nothing is loaded or changed. They run
// synchronously on the caller's thread, touch metadata only (plus the small
// manifest file) and are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace norvix {

// True when the (lower-cased) marker occurs in text with no ASCII letter or
// digit right before or after it: "8b" is in "qwen3-8b-mlx", not in "a8b" or "18b".
bool contains_token(std::string_view text, std::string_view marker);

struct NameEstimate {
  std::uint64_t mib = 0;
  bool matched = false;  // false: no size rule matched, mib is the 10000 fallback
};
// Weights MiB from the parameter size named in a hint and a file name.
NameEstimate estimate_weights_mib_from_name(std::string_view hint, std::string_view file_name);

// Weights MiB of the model at path (a folder or a file), at least 512. A
// folder holding weights is estimated from their bytes; a size named in the
// model's name raises a small folder, and a path with no weights on disk is
// estimated from the name alone (10000 when it names no size).
std::uint64_t model_weight_mib(const std::filesystem::path& path, std::string_view model_id);

// Weights MiB of a model with nothing on disk yet (a Hub repository not yet
// downloaded), as model_weight_mib gives it for such a model: from its name.
std::uint64_t name_only_weight_mib(std::string_view model_id);

// Runtime slack MiB on top of the weights: VESMAR_ACTIVATION_KV_SLACK_MB
// (512..131072, default 4096), at most 1024 for embedding and rerank models.
std::uint64_t activation_kv_slack_mib(std::string_view model_id);

}  // namespace norvix
