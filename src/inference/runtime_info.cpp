/*
 * Collects the state of the MLX runtime into one InferenceRuntimeInfo and renders it as JSON. Most
 * fields are cheap lookups of the environment, preferences, script paths and counters; the package
 * versions need a Python child, so they go through a one-entry cache keyed by interpreter path.
 * Two mutexes serve that cache: one guards the entry, the other lets a single probe run at a time.
 * When both are needed, probe_mutex is taken first.
 */
#include "inference/runtime_info.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/env.h"
#include "inference/mlx_profile.h"
#include "inference/mlx_runtime.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "inference/route_metrics.h"

namespace norvix {
namespace {

// `mutex` guards python, taken and versions and is held only for short copies. An unset `python`
// means the cache is empty. Holding probe_mutex instead during a probe keeps other readers of the
// entry from blocking for its whole length.
struct StackVersionsCache {
  std::shared_mutex mutex;
  std::optional<std::string> python;
  std::chrono::steady_clock::time_point taken{};
  MlxStackVersions versions;
  // Held while a probe runs, so callers that miss together start one probe.
  std::mutex probe_mutex;
};

StackVersionsCache& versions_cache() {
  static StackVersionsCache cache;
  return cache;
}

std::optional<MlxStackVersions> fresh_entry(const std::string& python) {
  auto& cache = versions_cache();
  std::shared_lock lock(cache.mutex);
  // An empty cache fails here too, because an unset optional equals no string.
  if (cache.python != python) return std::nullopt;
  // The cast drops the fraction: an entry 44.9 seconds old counts as 44 and is still served, one
  // of 45 seconds is not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cache.taken);
  if (age > kStackVersionsCacheAge) return std::nullopt;
  return cache.versions;
}

// Hooks this cache into the interpreter caches' reset, once per process. It runs at the first use
// of the cache, before which there is no entry to clear.
void register_cache_reset() {
  static std::once_flag once;
  std::call_once(once, [] { set_stack_versions_cache_reset(&reset_stack_versions_cache); });
}

bool file_exists(const std::string& path) {
  // With the error_code overload a path that cannot be examined counts as missing instead of
  // throwing.
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

nlohmann::ordered_json optional_json(const auto& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void reset_stack_versions_cache() {
  auto& cache = versions_cache();
  std::unique_lock lock(cache.mutex);
  // Unsetting the interpreter is what makes the next lookup miss; `taken` may keep its old value,
  // since fresh_entry compares the interpreter first.
  cache.python.reset();
  cache.versions = {};
}

MlxStackVersions cached_mlx_stack_versions(const std::string& python, std::chrono::milliseconds deadline) {
  register_cache_reset();
  if (auto hit = fresh_entry(python)) return *hit;
  auto& cache = versions_cache();
  // Callers asking for different interpreters queue here as well. The second lookup below is what
  // turns a queue for the same interpreter into one probe: without it each waiter would start its
  // own.
  std::lock_guard probing(cache.probe_mutex);
  if (auto hit = fresh_entry(python)) return *hit;  // another caller probed while we waited
  auto versions = probe_mlx_stack_versions_with(python, deadline);
  std::unique_lock lock(cache.mutex);
  cache.python = python;
  // Taken after the probe, so the time the probe itself needed does not shorten the entry's life.
  cache.taken = std::chrono::steady_clock::now();
  cache.versions = versions;
  return versions;
}

nlohmann::ordered_json inference_runtime_info_json(const InferenceRuntimeInfo& info) {
  nlohmann::ordered_json out = {
      {"modelPathConfigured", info.model_path_configured},
      {"mlxScriptFound", info.mlx_script_found},
      {"pythonHint", info.python_hint},
      {"mlxLmImportOk", info.mlx_lm_import_ok},
      {"kvBitsActive", optional_json(info.kv_bits_active)},
      {"kvGroupSizeActive", optional_json(info.kv_group_size_active)},
      {"quantizedKvStartActive", optional_json(info.quantized_kv_start_active)},
      {"stackVersions", mlx_stack_versions_json(info.stack_versions)},
      {"likelyMock", info.likely_mock},
      {"mlxResidentWorkerEnabled", info.resident_worker_enabled},
      {"mlxWorkerScriptFound", info.worker_script_found},
      {"mlxResidentWorkerTotalErrors", info.resident_worker_total_errors},
      {"mlxResidentWorkerApplicationStreak", info.resident_worker_application_streak},
      {"mlxResidentLoadProfileOverride", optional_json(info.resident_load_profile_override)},
      {"mlxRouteMetrics", info.route_metrics},
      {"enforcedParallelSlots", 1},
      {"enforcedMaxKvSize", 8192},
      {"coreSamplingOnly", true},
      {"speedModeActive", info.speed_mode_active},
      {"speedModeReason", info.speed_mode_reason},
  };
  // Ordered JSON keeps insertion order, so this key comes last when present.
  if (info.effective_max_kv) out["effectiveMaxKv"] = *info.effective_max_kv;
  return out;
}

InferenceRuntimeInfo build_inference_runtime_info() {
  InferenceRuntimeInfo info;
  const auto model_path = read_env("VESMAR_MODEL_PATH");
  // A variable that is set but empty counts as not configured.
  info.model_path_configured = model_path && !model_path->empty();
  info.mlx_script_found = file_exists(mlx_chat_script_path());
  const auto prefs = read_global_mlx_ipc_prefs();
  info.kv_bits_active = prefs.kv_bits;
  info.kv_group_size_active = prefs.kv_group_size;
  info.quantized_kv_start_active = prefs.quantized_kv_start;
  info.python_hint = python_interpreter_path();
  // The step that can block, for as long as a probe runs. A version found for mlx_lm is then taken
  // as proof that its import works, without a second child.
  info.stack_versions = cached_mlx_stack_versions(info.python_hint);
  info.mlx_lm_import_ok = info.stack_versions.mlx_lm.has_value();
  // Both the script and the package are needed: a script found without mlx_lm still gives true.
  info.likely_mock = !(info.mlx_script_found && info.mlx_lm_import_ok);
  info.resident_worker_enabled = resident_worker_enabled();
  info.worker_script_found = resident_worker_script_exists();
  info.resident_worker_total_errors = resident_worker_total_errors();
  info.resident_worker_application_streak = resident_worker_error_streak();
  info.resident_load_profile_override = load_profile_override();
  info.route_metrics = route_metrics_json();
  const auto& metrics = mlx_route_metrics();
  info.speed_mode_active = metrics.speed_mode_active.load();
  info.speed_mode_reason = speed_mode_reason();
  // The label stays empty until the first routed request records its policy.
  if (info.speed_mode_reason.empty()) info.speed_mode_reason = "unknown";
  if (const auto kv = metrics.effective_max_kv.load(); kv != 0) info.effective_max_kv = kv;
  return info;
}

}  // namespace norvix
