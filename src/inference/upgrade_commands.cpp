#include "inference/upgrade_commands.h"

#include "base/log.h"
#include "base/text.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

constexpr const char* kEmptyFamily = "model_family 不能为空";

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

HealthGateDecision evaluate_health_gate(const UpgradeSafetyConfig& c, const HealthBaseline& b, const HealthSnapshot& s) {
  HealthGateDecision gate;
  if (b.p95_latency_ms > 0 && s.p95_latency_ms > b.p95_latency_ms * (1 + c.p95_regress_ratio))
    gate.reasons.emplace_back("p95_latency_regressed");
  if (b.ttft_ms > 0 && s.ttft_ms > b.ttft_ms * (1 + c.ttft_regress_ratio)) gate.reasons.emplace_back("ttft_regressed");
  if (s.error_rate > c.error_rate_abs && s.error_rate > b.error_rate + c.error_rate_delta)
    gate.reasons.emplace_back("error_rate_regressed");
  if (static_cast<std::int64_t>(s.oom_streak) >= c.oom_streak) gate.reasons.emplace_back("oom_streak_exceeded");
  if (static_cast<std::int64_t>(s.queue_timeout_streak) >= c.queue_timeout_streak)
    gate.reasons.emplace_back("queue_timeout_streak_exceeded");
  gate.passed = gate.reasons.empty();
  return gate;
}

CanaryStageDecision decide_canary_stage(std::uint32_t current_percent, HealthGateDecision gate) {
  CanaryStageDecision d{current_percent, current_percent, "rollback", std::move(gate)};
  if (!d.gate.passed) return d;
  d.next_percent = 100;
  for (auto stage : kCanaryStages) {
    if (stage > current_percent) {
      d.next_percent = stage;
      break;
    }
  }
  d.action = d.next_percent == current_percent ? "stable" : "promote";
  return d;
}

nlohmann::ordered_json canary_decision_detail(const CanaryStageDecision& d) {
  nlohmann::ordered_json gate;
  gate["passed"] = d.gate.passed;
  gate["reasons"] = d.gate.reasons;
  nlohmann::ordered_json o;
  o["currentPercent"] = d.current_percent;
  o["nextPercent"] = d.next_percent;
  o["action"] = d.action;
  o["gate"] = std::move(gate);
  return o;
}

nlohmann::json canary_decision_reply(const CanaryStageDecision& d) {
  return nlohmann::json::parse(canary_decision_detail(d).dump());  // a sorted map re-orders every level
}

nlohmann::ordered_json upgrade_state_payload(const UpgradeStateRecord& r) {
  nlohmann::ordered_json o;
  o["upgradeId"] = r.upgrade_id;
  o["modelFamily"] = r.model_family;
  o["status"] = r.status;
  o["stage"] = r.stage;
  o["errorSummary"] = r.error_summary ? nlohmann::ordered_json(*r.error_summary) : nlohmann::ordered_json(nullptr);
  o["updatedAtMs"] = r.updated_at_ms;
  return o;
}

Result<nlohmann::ordered_json> get_upgrade_state_command(UpgradeStateRegistry& registry, AppStore& store,
                                                         std::string_view family) {
  const auto key = trim(family);
  if (key.empty()) return Err{AppError::validation(kEmptyFamily)};
  if (auto held = registry.read(key)) return upgrade_state_payload(*held);
  auto row = get_upgrade_state_row(store, std::string(key));
  if (!row) return Err{AppError::internal(row.error().message())};
  if (!*row) return nlohmann::ordered_json(nullptr);
  return upgrade_state_payload(**row);
}

Result<CanaryStageDecision> evaluate_upgrade_canary(UpgradeStateRegistry& registry, AppStore& store,
                                                    std::string_view family, std::uint32_t current_percent,
                                                    const HealthBaseline& baseline, const HealthSnapshot& current) {
  const auto key = trim(family);
  if (key.empty()) return Err{AppError::validation(kEmptyFamily)};
  auto config = load_upgrade_safety_config(store);
  if (!config) return Err{AppError::internal(config.error().message())};
  auto decision = decide_canary_stage(current_percent, evaluate_health_gate(*config, baseline, current));
  std::optional<UpgradeStateRecord> state;
  if (decision.action == "rollback") {
    std::string reasons;
    for (const auto& r : decision.gate.reasons) reasons += (reasons.empty() ? "" : ",") + r;
    state = registry.set_state(key, UpgradeStatus::CanaryFailed, "canary", std::move(reasons));
  } else {
    state = registry.set_state(key, decision.next_percent < 100 ? UpgradeStatus::CanaryRunning : UpgradeStatus::Stable,
                               "canary", std::nullopt);
  }
  if (state) {
    UpgradeEventRecord event{state->upgrade_id, state->model_family, "canary", decision.action,
                             canary_decision_detail(decision).dump(), now_ms()};
    if (auto appended = append_upgrade_event(store, event); !appended) {
      log::warn("upgrade_state", "upgrade event write failed",
                {{"model_family", state->model_family}, {"error", appended.error().message()}});
    }
  }
  return decision;
}

Result<nlohmann::ordered_json> respond_upgrade_safety_config(const Result<UpgradeSafetyConfig>& config) {
  if (!config) return Err{AppError::internal(config.error().message())};
  const auto& c = *config;
  nlohmann::ordered_json o;
  o["enabled"] = c.enabled;
  o["checkIntervalSecs"] = non_negative(c.check_interval_secs);
  o["rolloutWindowSecs"] = non_negative(c.rollout_window_secs);
  o["p95RegressRatio"] = c.p95_regress_ratio;
  o["errorRateAbs"] = c.error_rate_abs;
  o["errorRateDelta"] = c.error_rate_delta;
  o["ttftRegressRatio"] = c.ttft_regress_ratio;
  o["oomStreak"] = static_cast<std::uint32_t>(std::max(c.oom_streak, 0));
  o["queueTimeoutStreak"] = static_cast<std::uint32_t>(std::max(c.queue_timeout_streak, 0));
  o["updatedAtMs"] = non_negative(c.updated_at_ms);
  return o;
}

}  // namespace norvix
