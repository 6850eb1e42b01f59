// The upgrade-safety commands: the state query, the preflight, the canary
// evaluation (health gate and stage rule), the rollback to a last-known-good
// profile and the reply of the safety-configuration commands. Each takes the
// application store and the registry it moves states through; what they need
// of the runtime and the model tables comes in as functions. Blocking
// (SQLite, and the preflight's probes), so the command dispatcher runs them
// on the blocking pool.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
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

// What the preflight reads of the runtime report: the chosen interpreter's
// import probe and the stack versions.
struct PreflightRuntimeFacts {
  bool mlx_lm_import_ok = false;
  std::string python_hint;
  std::optional<std::string> mlx_version;
  std::optional<std::string> mlx_lm_version;
};

struct PreflightCheckResult {
  std::string name;
  bool passed = false;
  std::string detail;
};

struct PreflightReport {
  bool passed = false;
  std::vector<PreflightCheckResult> checks;
};

struct PreflightOutcome {
  PreflightReport report;
  std::string upgrade_id;
};

// Where the preflight looks; `detection_store` null skips the detection step.
struct PreflightInputs {
  std::shared_ptr<AppStore> detection_store;
  std::function<std::string()> fingerprint;  // the current stack fingerprint
  std::function<PreflightRuntimeFacts()> runtime;
  std::string chat_script;
};

nlohmann::ordered_json preflight_report_detail(const PreflightReport& report);
// {"report": ..., "upgradeId": ...} with keys in alphabetical order.
nlohmann::json preflight_reply(const PreflightOutcome& outcome);

// `trigger_upgrade_preflight`: a detection check, the state
// "PREFLIGHT_RUNNING", the checks, a "preflight" event, and "CANARY_FAILED"
// with "preflight_failed" when a check failed. The id is the family's
// current one, else "upg_manual".
Result<PreflightOutcome> trigger_upgrade_preflight(UpgradeStateRegistry& registry, AppStore& store,
                                                   std::string_view family,
                                                   const std::optional<std::string>& model_path,
                                                   const PreflightInputs& inputs);

// The local path of a model id (the engine registry, else the model lookup).
using ModelPathLookup = std::function<std::optional<std::string>(std::string_view model_id)>;

// `trigger_upgrade_rollback`: restores the profile of the family's newest
// snapshot taken of this very model (its model_hash equals the fingerprint
// of the model's path), active or not; without one the active snapshot,
// logged as a profile of another model. True when a profile was restored.
Result<bool> trigger_upgrade_rollback(UpgradeStateRegistry& registry, AppStore& store, std::string_view family,
                                      std::string_view model_id, const ModelPathLookup& model_path);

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
