// The diagnosis of the MLX runtime: what the runtime route and the desktop
// command report (interpreter, scripts, package versions, worker counters).
//
// The package versions come from a probe child and are cached process-wide
// for 44 seconds per interpreter path, a failed probe included, so callers
// start at most one probe in that time. Building the report blocks while a
// probe runs: async callers run it on the blocking pool. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "inference/mlx_stack_versions.h"

namespace norvix {

struct InferenceRuntimeInfo {
  bool model_path_configured = false;
  bool mlx_script_found = false;
  std::string python_hint;
  bool mlx_lm_import_ok = false;
  std::optional<std::uint32_t> kv_bits_active;
  std::optional<std::uint32_t> kv_group_size_active;
  std::optional<std::uint32_t> quantized_kv_start_active;
  MlxStackVersions stack_versions;
  bool likely_mock = true;
  bool resident_worker_enabled = false;
  bool worker_script_found = false;
  std::uint64_t resident_worker_total_errors = 0;
  std::uint32_t resident_worker_application_streak = 0;
  std::optional<std::string> resident_load_profile_override;
  nlohmann::ordered_json route_metrics;
  bool speed_mode_active = false;
  std::string speed_mode_reason;
  std::optional<std::uint32_t> effective_max_kv;
};

// The report in its record order (camelCase keys, absent optionals as null,
// `effectiveMaxKv` left out when absent).
nlohmann::ordered_json inference_runtime_info_json(const InferenceRuntimeInfo& info);

inline constexpr std::chrono::seconds kStackVersionsCacheAge{44};

// The versions of `python`: from the cache when its entry is for the same
// interpreter and at most 44 whole seconds old, else from a probe bounded by
// `deadline` whose result (found or not) replaces the entry. Concurrent
// callers that miss the cache share one probe.
MlxStackVersions cached_mlx_stack_versions(const std::string& python,
                                           std::chrono::milliseconds deadline = kStackVersionsProbeDeadline);

// Empties the cache (the interpreter caches' reset does this too).
void reset_stack_versions_cache();

InferenceRuntimeInfo build_inference_runtime_info();

}  // namespace norvix
