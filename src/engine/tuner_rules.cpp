/*
 * Holds the tuner's decisions: its settings from the environment, the class of a failure, one step
 * down for a profile, and whether a tuning run has to be redone. An error text is classed by the
 * first marker it contains, and apply_degrade_step lowers the profile by one step per call.
 * Nothing is kept between calls, so the caller supplies the profile and the time and has to keep
 * the changed profile.
 */
#include "engine/tuner_rules.h"

#include <algorithm>
#include <array>

#include "base/env.h"
#include "base/text.h"

namespace norvix {
namespace {

struct KvStep {
  std::uint32_t above;
  std::uint32_t becomes;
};
// Must run from high to low, as the first match is taken: 8192 becomes 6144, 6144 becomes 5120,
// 5000 becomes 4096. 2048 and below match nothing, so the ladder ends there.
constexpr std::array<KvStep, 5> kKvLadder = {{{6144, 6144}, {5120, 5120}, {4096, 4096}, {3072, 3072}, {2048, 2048}}};
constexpr std::uint32_t kDefaultKvStart = 6144;
constexpr std::uint32_t kSafeModeKv = 3072;
constexpr std::uint32_t kMinThreads = 2;

// Markers are searched in lower-cased text, so they must be lower case. Order matters:
// "queue_wait_timeout" also contains "timeout" and has to stand before it to count as QueueLike.
struct ClassRule {
  std::string_view marker;
  FailureClass cls;
};
// First match wins.
constexpr std::array<ClassRule, 9> kClassRules = {{
    {"queue_wait_timeout", FailureClass::QueueLike},
    {"timeout", FailureClass::TimeoutLike},
    {"timed out", FailureClass::TimeoutLike},
    {"inference_timeout", FailureClass::TimeoutLike},
    {"queue full", FailureClass::QueueLike},
    {"queue wait", FailureClass::QueueLike},
    {"memory budget", FailureClass::MemoryLike},
    {"oom", FailureClass::MemoryLike},
    {"metal", FailureClass::MemoryLike},
}};

std::optional<std::uint32_t> next_kv(std::uint32_t current) {
  for (const auto& step : kKvLadder)
    if (current > step.above) return step.becomes;
  return std::nullopt;
}

bool enable_speed_mode(MlxModelProfileStored& profile, bool target_q4) {
  if (!target_q4 || profile.speed_mode_enabled == true) return false;
  profile.speed_mode_enabled = true;
  return true;
}

}  // namespace

std::uint64_t env_secs_clamped(std::string_view name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
  const auto raw = read_env(name);
  const auto parsed = raw ? parse_u64(trim(*raw)) : std::nullopt;
  // The fallback is clamped too. With a range of 2 to 8, a value of 1 gives 2 and 20 gives 8.
  return std::clamp(parsed.value_or(fallback), min, max);
}

bool autonomous_tuner_enabled() {
  const auto raw = read_env("VESMAR_AUTONOMOUS_TUNER");
  if (!raw) return true;
  const std::string v = ascii_lower(trim(*raw));
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

TunerSettings read_tuner_settings() {
  TunerSettings s;
  s.enabled = autonomous_tuner_enabled();
  // The upper limits keep the casts and the products in range: the largest, 604800 s, is
  // 604,800,000 ms.
  s.degrade_failure_streak =
      static_cast<std::uint32_t>(env_secs_clamped("VESMAR_AUTONOMOUS_DEGRADE_FAILURE_STREAK", 3, 2, 8));
  s.degrade_cooldown_ms =
      static_cast<std::int64_t>(env_secs_clamped("VESMAR_AUTONOMOUS_DEGRADE_COOLDOWN_SECS", 900, 60, 86400)) * 1000;
  s.retune_min_interval_ms =
      static_cast<std::int64_t>(env_secs_clamped("VESMAR_AUTONOMOUS_RETUNE_MIN_INTERVAL_SECS", 21600, 300, 604800)) *
      1000;
  s.version_check_ms =
      static_cast<std::int64_t>(env_secs_clamped("VESMAR_AUTONOMOUS_VERSION_CHECK_SECS", 21600, 600, 604800)) * 1000;
  s.retune_stale_days = static_cast<std::int64_t>(env_secs_clamped("VESMAR_AUTONOMOUS_RETUNE_STALE_DAYS", 14, 1, 180));
  return s;
}

std::string_view failure_class_name(FailureClass c) {
  switch (c) {
    case FailureClass::TimeoutLike:
      return "TimeoutLike";
    case FailureClass::QueueLike:
      return "QueueLike";
    case FailureClass::MemoryLike:
      return "MemoryLike";
  }
  return "";
}

std::optional<FailureClass> classify_inference_failure(std::string_view error_text) {
  const std::string text = ascii_lower(error_text);
  for (const auto& rule : kClassRules)
    if (contains(text, rule.marker)) return rule.cls;
  return std::nullopt;
}

bool apply_degrade_step(MlxModelProfileStored& profile, std::string_view model_key,
                        const std::optional<std::string>& model_path, bool safe_mode) {
  const MlxModelProfileStored before = profile;
  const auto policy = resolve_quantized_kv_mode(model_key, model_path);
  // A stored size wins, then the policy's cap brought into 2048 to 8192, then the default. With
  // neither stored size nor cap, the first step goes from 6144 to 5120.
  const std::uint32_t current =
      profile.max_kv_size.value_or(policy.kv_cap ? std::clamp<std::uint32_t>(*policy.kv_cap, 2048, 8192)
                                                 : kDefaultKvStart);
  if (const auto next = next_kv(current)) profile.max_kv_size = *next;
  enable_speed_mode(profile, policy.target_q4);
  if (profile.cpu_thread_count) {
    const std::uint32_t n = *profile.cpu_thread_count;
    // 8 threads become 7. 2 stays, and so do 1 and 0, for which the minimum would be a rise; the
    // test for 0 keeps n - 1 from wrapping.
    const std::uint32_t fewer = std::max<std::uint32_t>(n == 0 ? 0 : n - 1, kMinThreads);
    if (fewer < n) profile.cpu_thread_count = fewer;
  } else if (safe_mode) {
    profile.cpu_thread_count = kMinThreads;
  }
  if (safe_mode) {
    // Applied after the ladder, and it does not raise a lower size: 8192 went to 6144 above and
    // ends at 3072, while 3072 went to 2048 and stays there.
    profile.max_kv_size = std::min(profile.max_kv_size.value_or(kSafeModeKv), kSafeModeKv);
    enable_speed_mode(profile, policy.target_q4);
  }
  return !(profile == before);
}

bool is_profile_stale(const MlxModelProfileStored& profile, std::int64_t now_ms, std::int64_t stale_days,
                      const std::optional<std::string>& mlx_version, const std::optional<std::string>& mlx_lm_version,
                      const std::optional<std::string>& fingerprint) {
  if (!profile.tuning_run_meta) return true;
  const auto& meta = *profile.tuning_run_meta;
  if (meta.tuned_at_ms <= 0) return true;
  // A tuning time in the future counts as age 0. With 14 days the limit is 1,209,600,000 ms, and
  // an age of exactly that is not yet stale.
  if (std::max<std::int64_t>(now_ms - meta.tuned_at_ms, 0) > stale_days * 86'400'000) return true;
  if (meta.app_version != kTunerAppVersion) return true;
  const auto differs = [](const std::optional<std::string>& probed, const std::optional<std::string>& stored) {
    // A value missing on either side is no difference, so an unknown version does not force a new
    // tuning run.
    return probed && stored && *probed != *stored;
  };
  return differs(mlx_version, meta.mlx_version) || differs(mlx_lm_version, meta.mlx_lm_version) ||
         differs(fingerprint, meta.model_hash);
}

}  // namespace norvix
