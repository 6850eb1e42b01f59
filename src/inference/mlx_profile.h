// Per-model MLX runtime knobs: the stored profile document, its strict reader
// and writer, the process-wide profile cache and global KV preferences, and
// the resolution of the settings one request runs with (stored profile,
// global preferences, the quantized-KV policy for Q4 "fast" models).
//
// The cache and the preferences are process-wide cells behind reader-writer
// locks held only for a copy; every function here is safe from any thread.
// The per-request resolution reads only the cells (never the database) and
// reads live memory only when a Q4 cap applies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace norvix {

struct MlxTuningRunMeta {
  std::int64_t tuned_at_ms = 0;
  std::optional<std::string> mlx_version;
  std::optional<std::string> mlx_lm_version;
  std::uint32_t max_tokens = 0;
  bool use_stream = true;
  std::optional<double> best_generation_tps;  // a non-finite value is written as null
  std::optional<std::uint32_t> best_mlx_cpu_threads;
  std::optional<std::string> app_version;
  std::optional<std::string> model_hash;
  bool operator==(const MlxTuningRunMeta&) const = default;
};

// The document stored per model in `mlx_model_profile.profile_json`.
struct MlxModelProfileStored {
  std::optional<std::uint32_t> max_kv_size;
  std::optional<std::uint32_t> kv_bits;
  std::optional<std::uint32_t> kv_group_size;
  std::optional<std::uint32_t> quantized_kv_start;
  std::optional<std::uint32_t> cpu_thread_count;
  std::optional<std::uint64_t> random_seed;
  std::optional<std::uint32_t> max_tokens;
  std::optional<MlxTuningRunMeta> tuning_run_meta;
  bool deep_thinking_enabled = false;
  std::optional<bool> speed_mode_enabled;  // absent = automatic
  bool operator==(const MlxModelProfileStored&) const = default;
};

// Compact JSON, camelCase keys in declaration order, absent options left out.
// Refuses a maxKvSize or cpuThreadCount of 0 (never a valid setting).
Result<std::string, std::string> mlx_model_profile_to_json(const MlxModelProfileStored& profile);

// Strict reader: a repeated key, a wrong type, a number out of range or a
// tuningRunMeta without tunedAtMs, maxTokens or useStream is an error; null
// for an optional key reads as absent; unknown keys are ignored.
Result<MlxModelProfileStored, std::string> parse_mlx_model_profile(std::string_view text);
// parse_mlx_model_profile, with an unreadable document read as the empty profile.
MlxModelProfileStored parse_mlx_model_profile_or_empty(std::string_view text);

// Global KV-cache preferences (the "mlxIpc" part of the UI settings).
struct MlxIpcPrefs {
  std::optional<std::uint32_t> kv_bits;
  std::optional<std::uint32_t> kv_group_size;
  std::optional<std::uint32_t> quantized_kv_start;
  bool operator==(const MlxIpcPrefs&) const = default;
};
MlxIpcPrefs read_global_mlx_ipc_prefs();
void store_mlx_ipc_prefs(const MlxIpcPrefs& prefs);

// The profile cache, keyed by the model id exactly as callers pass it.
void cache_mlx_model_profile(const std::string& model_key, const MlxModelProfileStored& profile);
std::optional<MlxModelProfileStored> lookup_cached_mlx_profile(std::string_view model_key);
void remove_cached_mlx_profile(std::string_view model_key);
void replace_mlx_profile_cache(std::map<std::string, MlxModelProfileStored> profiles);

// The key, or nullopt when absent, empty or "default" (any letter case).
std::optional<std::string> profile_key_unless_default(std::optional<std::string_view> model_key);

// The settings one request runs with; 0 never appears in a field.
struct EffectiveMlxProfile {
  std::optional<std::uint32_t> kv_bits;
  std::optional<std::uint32_t> kv_group_size;
  std::optional<std::uint32_t> quantized_kv_start;
  std::optional<std::uint32_t> max_kv_size;
  std::optional<std::uint32_t> cpu_thread_count;
  std::optional<std::uint64_t> random_seed;
  bool operator==(const EffectiveMlxProfile&) const = default;
};

// A benchmark candidate's settings.
struct MlxProfileOverrides {
  std::optional<std::uint64_t> random_seed;
  std::optional<std::uint32_t> max_kv_size;
  std::optional<std::uint32_t> kv_bits;
  std::optional<std::uint32_t> kv_group_size;
  std::optional<std::uint32_t> quantized_kv_start;
  std::optional<std::uint32_t> cpu_thread_count;
};

struct QuantizedKvPolicy {
  std::optional<std::uint32_t> kv_cap;
  std::string mode;  // "auto_target_q4", "auto_not_target", "manual_on",
                     // "manual_on_ignored_not_target_q4", "manual_off"
  bool apply_cap = false;
  bool target_q4 = false;
};

// Available memory in MiB; the live form reads the machine (system_memory_mib).
using AvailableMemoryFn = std::function<std::uint64_t()>;
std::uint64_t live_available_memory_mib();

EffectiveMlxProfile resolve_effective_mlx_profile(std::optional<std::string_view> model_key,
                                                  std::optional<std::string_view> model_path,
                                                  const AvailableMemoryFn& available = live_available_memory_mib);
EffectiveMlxProfile resolve_candidate_mlx_profile(std::string_view model_key, const MlxProfileOverrides& overrides,
                                                  const AvailableMemoryFn& available = live_available_memory_mib);
QuantizedKvPolicy resolve_quantized_kv_mode(std::optional<std::string_view> model_key,
                                            std::optional<std::string_view> second_text,
                                            const AvailableMemoryFn& available = live_available_memory_mib);

// The KV cap of a Q4 "fast" model named by the text, or nullopt.
std::optional<std::uint32_t> q4_target_kv_cap(std::optional<std::string_view> text);
bool is_gemma4_model(std::optional<std::string_view> model_key, std::optional<std::string_view> model_path);

// "<size>-<mtime seconds>" of the path (links followed), or nullopt.
std::optional<std::string> model_fingerprint(std::string_view path);

// (total MiB, available MiB) of this machine.
std::pair<std::uint64_t, std::uint64_t> system_memory_mib();

}  // namespace norvix
