/*
 * Carries out three steps of guarding an upgrade (preflight, staged canary and rollback) and turns
 * their results into JSON. The commands share two places: the registry holds the current state of
 * a model family, and the store keeps events, snapshots, profiles and the safety settings.
 * Preflight and canary each move the registry state and then append an event under the upgrade id
 * of that state, while rollback changes the state and the model's stored profile. The decision
 * helpers, from the health gate to the stage choice, touch neither place, so they depend on their
 * arguments alone.
 */
#include "inference/upgrade_commands.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/log.h"
#include "base/text.h"
#include "inference/mlx_profile.h"
#include "inference/mlx_profile_store.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

constexpr const char* kEmptyFamily = "model_family 不能为空";
constexpr const char* kManualUpgradeId = "upg_manual";

// Clamps before the cast, because a plain cast would turn -1 into 18446744073709551615.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// An optional value as the checks write it: Some("x") or None.
std::string optional_text(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}

bool path_exists(const std::string& path) {
  // The error_code overload makes a failed lookup, such as a denied directory, count as "not
  // there" instead of throwing out of the preflight.
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// Events are a record beside the state, so a failed write is only logged and the calling command
// carries on with its result.
void append_event_or_warn(AppStore& store, const UpgradeEventRecord& event) {
  if (auto appended = append_upgrade_event(store, event); !appended) {
    log::warn("upgrade_state", "upgrade event write failed",
              {{"model_family", event.model_family}, {"error", appended.error().message()}});
  }
}

PreflightReport run_preflight_checks(const std::optional<std::string>& model_path, const PreflightInputs& inputs) {
  PreflightReport report;
  const bool script = path_exists(inputs.chat_script);
  report.checks.push_back(
      {"mlx_script_exists", script, script ? "mlx_ipc_chat.py found" : "mlx_ipc_chat.py missing"});
  // The callback is optional; without it the runtime checks below are judged on
  // default-constructed facts.
  const auto facts = inputs.runtime ? inputs.runtime() : PreflightRuntimeFacts{};
  report.checks.push_back({"python_import_mlx_lm", facts.mlx_lm_import_ok, facts.python_hint});
  // Passes only when both versions are known; with one missing the detail still shows which, as in
  // mlx=Some("1.0"), mlx_lm=None.
  report.checks.push_back({"stack_versions_present", facts.mlx_version && facts.mlx_lm_version,
                           "mlx=" + optional_text(facts.mlx_version) + ", mlx_lm=" + optional_text(facts.mlx_lm_version)});
  // Without a model path the check is left out rather than failed, so a preflight of the stack
  // alone can still pass.
  if (model_path) report.checks.push_back({"model_path_exists", path_exists(*model_path), *model_path});
  report.passed = std::all_of(report.checks.begin(), report.checks.end(), [](const auto& c) { return c.passed; });
  return report;
}

// The snapshot a rollback restores: the newest of this model (by the
// fingerprint of its path), else the family's active one.
Result<std::optional<LkgSnapshotRecord>> rollback_snapshot(AppStore& store, const std::string& family,
                                                           std::string_view model_id, const ModelPathLookup& model_path) {
  const auto path = model_path ? model_path(model_id) : std::nullopt;
  const auto hash = path ? model_fingerprint(*path) : std::nullopt;
  // With no lookup, no path or no fingerprint there is nothing to match a model by, and the search
  // goes straight to the family's active snapshot. A store error ends the search instead of
  // falling through, so a failed query is not mistaken for "no snapshot of this model".
  if (hash) {
    auto same_model = get_lkg_snapshot_by_model_hash(store, family, *hash);
    if (!same_model) return Err{AppError::internal(same_model.error().message())};
    if (*same_model) return same_model;
  }
  auto active = get_active_lkg_snapshot(store, family);
  if (!active) return Err{AppError::internal(active.error().message())};
  if (*active) {
    log::warn("upgrade_state", "rollback restores the active snapshot of the family: its profile comes from another model",
              {{"model_family", family}, {"model_id", std::string(model_id)}, {"snapshot_id", std::to_string((*active)->id)}});
  }
  // May be an empty optional, which is not an error: the rollback then ends in SafeMode.
  return active;
}

// The thresholds are decimal figures: a value exactly at its limit passes even
// when the limit, computed as a product or a sum, rounds a few units in the
// last place below it (100 x 1.15 gives 114.99999999999999).
bool above_limit(double value, double limit) {
  // The margin grows with the limit: at 115 it is about 0.0000000000001, enough to absorb rounding
  // but far below a real difference, so 115 passes and 115.001 does not.
  return value > limit + std::abs(limit) * 4 * std::numeric_limits<double>::epsilon();
}

}  // namespace

HealthGateDecision evaluate_health_gate(const UpgradeSafetyConfig& c, const HealthBaseline& b, const HealthSnapshot& s) {
  HealthGateDecision gate;
  // A baseline of 0 gives no ratio to compare with, so the latency checks are skipped then. With a
  // baseline of 200 ms and a ratio of 0.15 the limit is 230 ms: 230 passes, 231 adds the reason.
  if (b.p95_latency_ms > 0 && above_limit(s.p95_latency_ms, b.p95_latency_ms * (1 + c.p95_regress_ratio)))
    gate.reasons.emplace_back("p95_latency_regressed");
  if (b.ttft_ms > 0 && above_limit(s.ttft_ms, b.ttft_ms * (1 + c.ttft_regress_ratio)))
    gate.reasons.emplace_back("ttft_regressed");
  // Both limits must be exceeded. With an absolute limit of 0.02, a delta of 0.01 and a baseline
  // of 0.03, a rate of 0.035 is above 0.02 but not above 0.04, so it passes.
  if (above_limit(s.error_rate, c.error_rate_abs) && above_limit(s.error_rate, b.error_rate + c.error_rate_delta))
    gate.reasons.emplace_back("error_rate_regressed");
  // Unlike the limits above, reaching a streak limit is already a failure: with a limit of 3, the
  // third in a row trips it.
  if (static_cast<std::int64_t>(s.oom_streak) >= c.oom_streak) gate.reasons.emplace_back("oom_streak_exceeded");
  if (static_cast<std::int64_t>(s.queue_timeout_streak) >= c.queue_timeout_streak)
    gate.reasons.emplace_back("queue_timeout_streak_exceeded");
  gate.passed = gate.reasons.empty();
  return gate;
}

CanaryStageDecision decide_canary_stage(std::uint32_t current_percent, HealthGateDecision gate) {
  // Starts out as a rollback that keeps the percentage, which is the answer for a failed gate. The
  // gate has been moved into the decision, so the test below must read d.gate and not the
  // parameter.
  CanaryStageDecision d{current_percent, current_percent, "rollback", std::move(gate)};
  if (!d.gate.passed) return d;
  // 100 stands when no stage is larger than the current one. The loop takes the first larger
  // stage, so it relies on kCanaryStages being in ascending order: with stages 10, 50, 100 a
  // current 10 moves to 50.
  d.next_percent = 100;
  for (auto stage : kCanaryStages) {
    if (stage > current_percent) {
      d.next_percent = stage;
      break;
    }
  }
  // No larger step left means "stable": at 100 the next percentage is 100 again.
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
  // The round trip through text gives sorted keys, here action, currentPercent, gate, nextPercent,
  // whereas the stored event detail keeps the insertion order.
  return nlohmann::json::parse(canary_decision_detail(d).dump());  // a sorted map re-orders every level
}

nlohmann::ordered_json upgrade_state_payload(const UpgradeStateRecord& r) {
  nlohmann::ordered_json o;
  o["upgradeId"] = r.upgrade_id;
  o["modelFamily"] = r.model_family;
  o["status"] = r.status;
  o["stage"] = r.stage;
  // The key is present even without an error, with null as its value.
  o["errorSummary"] = r.error_summary ? nlohmann::ordered_json(*r.error_summary) : nlohmann::ordered_json(nullptr);
  o["updatedAtMs"] = r.updated_at_ms;
  return o;
}

nlohmann::ordered_json preflight_report_detail(const PreflightReport& report) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const auto& c : report.checks) {
    nlohmann::ordered_json o;
    o["name"] = c.name;
    o["passed"] = c.passed;
    o["detail"] = c.detail;
    checks.push_back(std::move(o));
  }
  nlohmann::ordered_json o;
  o["passed"] = report.passed;
  o["checks"] = std::move(checks);
  return o;
}

nlohmann::json preflight_reply(const PreflightOutcome& outcome) {
  return nlohmann::json{{"report", nlohmann::json::parse(preflight_report_detail(outcome.report).dump())},
                        {"upgradeId", outcome.upgrade_id}};
}

Result<PreflightOutcome> trigger_upgrade_preflight(UpgradeStateRegistry& registry, AppStore& store,
                                                   std::string_view family,
                                                   const std::optional<std::string>& model_path,
                                                   const PreflightInputs& inputs) {
  const auto key = trim(family);
  if (key.empty()) return Err{AppError::validation(kEmptyFamily)};
  // Runs before the state is read, so that the read below sees whatever the detector leaves in the
  // registry. Its result is dropped: the preflight goes on either way.
  if (inputs.detection_store && inputs.fingerprint) {
    (void)run_upgrade_detector_check(registry, *inputs.detection_store, key, inputs.fingerprint());
  }
  const auto current = registry.read(key);
  PreflightOutcome outcome;
  // A family without a held state gets the fixed manual id, and the same id then ties the state
  // changes and the event of this run together.
  outcome.upgrade_id = current ? current->upgrade_id : std::string(kManualUpgradeId);
  (void)registry.set_state(key, UpgradeStatus::PreflightRunning, "preflight", std::nullopt, outcome.upgrade_id);
  outcome.report = run_preflight_checks(model_path, inputs);
  const auto normalized = normalize_family_key(key).value_or(std::string(key));
  append_event_or_warn(store, {outcome.upgrade_id, normalized, "preflight", outcome.report.passed ? "passed" : "failed",
                               preflight_report_detail(outcome.report).dump(), now_ms()});
  // Failed checks are still a successful call: the caller has to look at the report, since the
  // error result is kept for an empty family.
  if (!outcome.report.passed) {
    (void)registry.set_state(key, UpgradeStatus::CanaryFailed, "preflight", "preflight_failed", outcome.upgrade_id);
  }
  return outcome;
}

Result<bool> trigger_upgrade_rollback(UpgradeStateRegistry& registry, AppStore& store, std::string_view family,
                                      std::string_view model_id, const ModelPathLookup& model_path) {
  const std::string key(trim(family));
  const std::string id(trim(model_id));
  if (key.empty() || id.empty()) return Err{AppError::validation("model_family 与 model_id 不能为空")};
  (void)registry.set_state(key, UpgradeStatus::AutoRollback, "rollback", std::nullopt);
  // Snapshots are stored under the normalised family, as states are.
  auto snapshot = rollback_snapshot(store, normalize_family_key(key).value_or(key), id, model_path);
  if (!snapshot) return Err{std::move(snapshot).error()};
  if (*snapshot) {
    // The snapshot text is parsed and written out again, so the stored row and the cached copy
    // come from the same parsed profile.
    const auto profile = parse_mlx_model_profile_or_empty((*snapshot)->profile_json);
    auto json = mlx_model_profile_to_json(profile);
    if (!json) return Err{AppError::internal(json.error())};
    if (auto written = upsert_mlx_model_profile(store, id, *json); !written) {
      return Err{AppError::internal(written.error())};
    }
    // Cached only after the store accepted the row; a failed write returns above and leaves the
    // cache as it was. The profile goes under the requested model id even when the snapshot was
    // the family's active one.
    cache_mlx_model_profile(id, profile);
  }
  // The outer result is known to be good here, so this asks the inner optional whether a snapshot
  // was found. False is returned to the caller as a normal value, with the state set to SafeMode
  // and "lkg_missing".
  const bool restored = snapshot->has_value();
  (void)registry.set_state(key, restored ? UpgradeStatus::RollbackDone : UpgradeStatus::SafeMode, "rollback",
                           restored ? std::nullopt : std::optional<std::string>("lkg_missing"));
  return restored;
}

Result<nlohmann::ordered_json> get_upgrade_state_command(UpgradeStateRegistry& registry, AppStore& store,
                                                         std::string_view family) {
  const auto key = trim(family);
  if (key.empty()) return Err{AppError::validation(kEmptyFamily)};
  // The registry is asked first and the store only when it holds nothing; a family unknown to both
  // yields JSON null, not an error.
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
  // Loaded before any state change, so unreadable settings end the call with the family's state
  // untouched.
  auto config = load_upgrade_safety_config(store);
  if (!config) return Err{AppError::internal(config.error().message())};
  auto decision = decide_canary_stage(current_percent, evaluate_health_gate(*config, baseline, current));
  std::optional<UpgradeStateRecord> state;
  if (decision.action == "rollback") {
    std::string reasons;
    // Joins without a leading comma, for example "ttft_regressed,oom_streak_exceeded".
    for (const auto& r : decision.gate.reasons) reasons += (reasons.empty() ? "" : ",") + r;
    state = registry.set_state(key, UpgradeStatus::CanaryFailed, "canary", std::move(reasons));
  } else {
    // The state follows the next percentage, not the action: a step from 50 to 100 is a "promote"
    // yet already sets Stable.
    state = registry.set_state(key, decision.next_percent < 100 ? UpgradeStatus::CanaryRunning : UpgradeStatus::Stable,
                               "canary", std::nullopt);
  }
  // The event takes its upgrade id and family from the record the registry returned, so without a
  // record none is written; the decision is returned regardless.
  if (state) {
    append_event_or_warn(store, {state->upgrade_id, state->model_family, "canary", decision.action,
                                 canary_decision_detail(decision).dump(), now_ms()});
  }
  return decision;
}

Result<nlohmann::ordered_json> respond_upgrade_safety_config(const Result<UpgradeSafetyConfig>& config) {
  if (!config) return Err{AppError::internal(config.error().message())};
  const auto& c = *config;
  nlohmann::ordered_json o;
  o["enabled"] = c.enabled;
  // Negative stored numbers are shown as 0, since the reply carries the intervals, streaks and
  // time as unsigned values; the ratios and rates pass through unchanged.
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
