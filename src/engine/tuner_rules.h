// The rules of the autonomous tuner, as pure functions: its settings from the
// environment, the failure classes, the profile degrade ladder and the
// staleness of a tuning run. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inference/mlx_profile.h"

namespace norvix {

struct TunerSettings {
  bool enabled = true;
  std::uint32_t degrade_failure_streak = 3;
  std::int64_t degrade_cooldown_ms = 900'000;
  std::int64_t retune_min_interval_ms = 21'600'000;
  std::int64_t version_check_ms = 21'600'000;
  std::int64_t retune_stale_days = 14;
};

// VESMAR_AUTONOMOUS_*: read each time they are needed.
TunerSettings read_tuner_settings();
// Trimmed unsigned value of the variable, else the default; then clamped.
std::uint64_t env_secs_clamped(std::string_view name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max);
// Unset or unreadable: on; "0", "false", "no", "off" (any case, trimmed): off; anything else: on.
bool autonomous_tuner_enabled();

enum class FailureClass { TimeoutLike, QueueLike, MemoryLike };
std::string_view failure_class_name(FailureClass c);
std::optional<FailureClass> classify_inference_failure(std::string_view error_text);

// One degrade step on the stored profile: the KV ladder, Q4 speed mode,
// one CPU thread less (at least 2), and the safe-mode limits. True when a
// field changed.
bool apply_degrade_step(MlxModelProfileStored& profile, std::string_view model_key,
                        const std::optional<std::string>& model_path, bool safe_mode);

// Whether a profile's tuning run is missing or out of date.
bool is_profile_stale(const MlxModelProfileStored& profile, std::int64_t now_ms, std::int64_t stale_days,
                      const std::optional<std::string>& mlx_version, const std::optional<std::string>& mlx_lm_version,
                      const std::optional<std::string>& fingerprint);

inline constexpr const char* kTunerAppVersion = "1.0.6";

}  // namespace norvix
