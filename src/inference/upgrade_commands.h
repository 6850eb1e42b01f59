// The upgrade-safety commands that do not start Python children: the state
// query, the canary evaluation (health gate and stage rule) and the reply of
// the safety-configuration commands. Each takes the application store and
// the registry it moves states through; blocking (SQLite), so the command
// dispatcher runs them on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "inference/upgrade_registry.h"

namespace norvix {

struct HealthBaseline {
  double p95_latency_ms = 0;
  double ttft_ms = 0;
  double error_rate = 0;
};

struct HealthSnapshot {
  double p95_latency_ms = 0;
  double ttft_ms = 0;
  double error_rate = 0;
  std::uint32_t oom_streak = 0;
  std::uint32_t queue_timeout_streak = 0;
};

struct HealthGateDecision {
  bool passed = true;
  std::vector<std::string> reasons;
};

struct CanaryStageDecision {
  std::uint32_t current_percent = 0;
  std::uint32_t next_percent = 0;
  std::string action;  // "promote", "stable" or "rollback"
  HealthGateDecision gate;
};

inline constexpr std::array<std::uint32_t, 4> kCanaryStages = {10, 25, 50, 100};

HealthGateDecision evaluate_health_gate(const UpgradeSafetyConfig& config, const HealthBaseline& baseline,
                                        const HealthSnapshot& current);
CanaryStageDecision decide_canary_stage(std::uint32_t current_percent, HealthGateDecision gate);

// Keys in declaration order (the event detail) or alphabetical (the reply).
nlohmann::ordered_json canary_decision_detail(const CanaryStageDecision& decision);
nlohmann::json canary_decision_reply(const CanaryStageDecision& decision);
nlohmann::ordered_json upgrade_state_payload(const UpgradeStateRecord& record);

// `get_upgrade_state`: the registry's record, else the stored row, else null.
Result<nlohmann::ordered_json> get_upgrade_state_command(UpgradeStateRegistry& registry, AppStore& store,
                                                         std::string_view family);

// `evaluate_upgrade_canary`: gate, stage, state ("CANARY_FAILED",
// "CANARY_RUNNING" or "STABLE", stage "canary") and a "canary" event.
Result<CanaryStageDecision> evaluate_upgrade_canary(UpgradeStateRegistry& registry, AppStore& store,
                                                    std::string_view family, std::uint32_t current_percent,
                                                    const HealthBaseline& baseline, const HealthSnapshot& current);

// The reply of `get_upgrade_safety_config` and `set_upgrade_safety_config`:
// the ten values in camelCase, or the store's error as AppError::Internal.
Result<nlohmann::ordered_json> respond_upgrade_safety_config(const Result<UpgradeSafetyConfig>& config);

}  // namespace norvix
