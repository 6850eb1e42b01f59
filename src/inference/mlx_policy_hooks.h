// The seams through which the model layer gives the worker layer its
// per-request MLX settings: the effective profile and quantized-KV decision
// of a model, the global KV preferences for the resident load line, the Metal
// memory-pool fraction and the MLX CPU thread count for child environments.
//
// Installed once at start-up (before requests run); read by any thread. Until
// installed, requests carry no profile settings, the quantized-KV policy is
// off, the pool fraction is 0.9 and the thread count is unknown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "inference/ipc_messages.h"

namespace norvix {

struct MlxRequestPolicy {
  IpcProfileSettings profile;
  bool quantized_kv_active = false;  // the policy applies quantized KV to this request
  std::string kv_mode_label = "off";
  std::optional<std::uint32_t> kv_cap;
};

struct MlxLoadKvPrefs {
  std::optional<std::uint32_t> kv_bits;
  std::optional<std::uint32_t> kv_group_size;
  std::optional<std::uint32_t> quantized_kv_start;
};

struct MlxPolicyHooks {
  std::function<MlxRequestPolicy(const std::optional<std::string>& model_id,
                                 const std::optional<std::string>& model_path)>
      request_policy;
  std::function<MlxLoadKvPrefs()> load_kv_prefs;
  std::function<double()> metal_pool_fraction;
  std::function<std::optional<std::uint32_t>()> cpu_threads;
};

void install_mlx_policy_hooks(MlxPolicyHooks hooks);

MlxRequestPolicy resolve_mlx_request_policy(const std::optional<std::string>& model_id,
                                            const std::optional<std::string>& model_path);
MlxLoadKvPrefs current_load_kv_prefs();
double current_metal_pool_fraction();
std::optional<std::uint32_t> current_mlx_cpu_threads();

}  // namespace norvix
