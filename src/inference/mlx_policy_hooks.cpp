/*
 * Keeps one process-wide set of callbacks and answers the worker layer through them, falling back
 * to a fixed default where a callback is unset. Installing replaces the whole set under the
 * exclusive lock.
 */
#include "inference/mlx_policy_hooks.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace norvix {
namespace {

struct HookCell {
  std::shared_mutex mutex;
  MlxPolicyHooks hooks;
};

HookCell& cell() {
  static HookCell c;
  return c;
}

// Returns a copy, so the callback runs after the lock is released: it may be slow, or install new
// hooks itself, without blocking others or deadlocking.
template <class F>
F hook(F MlxPolicyHooks::*member) {
  std::shared_lock lock(cell().mutex);
  return cell().hooks.*member;
}

}  // namespace

void install_mlx_policy_hooks(MlxPolicyHooks hooks) {
  std::unique_lock lock(cell().mutex);
  cell().hooks = std::move(hooks);
}

MlxRequestPolicy resolve_mlx_request_policy(const std::optional<std::string>& model_id,
                                            const std::optional<std::string>& model_path) {
  auto fn = hook(&MlxPolicyHooks::request_policy);
  return fn ? fn(model_id, model_path) : MlxRequestPolicy{};
}

MlxLoadKvPrefs current_load_kv_prefs() {
  auto fn = hook(&MlxPolicyHooks::load_kv_prefs);
  return fn ? fn() : MlxLoadKvPrefs{};
}

double current_metal_pool_fraction() {
  auto fn = hook(&MlxPolicyHooks::metal_pool_fraction);
  return fn ? fn() : 0.9;
}

std::optional<std::uint32_t> current_mlx_cpu_threads() {
  auto fn = hook(&MlxPolicyHooks::cpu_threads);
  return fn ? fn() : std::nullopt;
}

}  // namespace norvix
