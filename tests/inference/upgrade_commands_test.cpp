/*
 * Drives a model family through upgrade preflight, canary decisions and rollback against a store
 * in a temporary folder. Preflight and canary steps leave a state in the registry and an event in
 * the store, and the tests compare both with the returned result. Rollback takes a stored snapshot
 * and puts it into the profile table and the profile cache. Replies are compared as whole JSON
 * strings, so key order counts. Store failures are provoked by dropping a table, which comes last
 * in a test because the later steps would miss it.
 */
#include "inference/upgrade_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "inference/mlx_profile.h"

#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

// Each test gets its own folder, store and registry. The profile cache is not part of the fixture
// and outlives it.
class UpgradeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_app_store(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    store_ = std::move(opened).value();
  }
  test::TempDir dir_;
  std::shared_ptr<AppStore> store_;
  // The registry is built before SetUp opens the store, so the callback captures this and reads
  // store_ when called; a copy taken here would stay null. Being declared last, the registry is
  // also destroyed before the store.
  UpgradeStateRegistry registry_{[this] { return store_; }};
};

TEST_F(UpgradeCommandsTest, CanaryStagesGateAndStates) {
  // Defaults: p95 +15 %, ttft +20 %, error rate above 0.02 and baseline + 0.01, streaks of 3.
  const HealthBaseline base{80, 50, 0.01};  // 80 × 1.15 and 50 × 1.2 round to exactly 92 and 60
  struct Case {
    const char* name;
    std::uint32_t percent;
    // The values are p95 latency, ttft, error rate and then the two streaks. With the baseline
    // above, 92 and 60 sit exactly on the limits and pass, while 93 and 61 fail. An error rate of
    // 0.03 exceeds both 0.02 and 0.01 + 0.01. Streaks of 2 pass and 3 fail.
    HealthSnapshot current;
    std::uint32_t next;
    const char* action;
    const char* status;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"0 promotes to 10", 0, {80, 50, 0.0, 0, 0}, 10, "promote", "CANARY_RUNNING", std::nullopt},
      {"50 promotes to 100", 50, {80, 50, 0.0, 0, 0}, 100, "promote", "STABLE", std::nullopt},
      {"100 is stable", 100, {80, 50, 0.0, 0, 0}, 100, "stable", "STABLE", std::nullopt},
      {"between stages goes to the next one", 30, {80, 50, 0.0, 0, 0}, 50, "promote", "CANARY_RUNNING", std::nullopt},
      {"equality boundaries pass (ratios strict, error rate strict)", 10,
       {92, 60, 0.02, 2, 2}, 25, "promote", "CANARY_RUNNING", std::nullopt},
      {"streaks count at equality", 25, {80, 50, 0.0, 3, 3}, 25, "rollback", "CANARY_FAILED",
       "oom_streak_exceeded,queue_timeout_streak_exceeded"},
      {"every reason, in order", 10, {93, 61, 0.03, 0, 0}, 10, "rollback", "CANARY_FAILED",
       "p95_latency_regressed,ttft_regressed,error_rate_regressed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The family is passed with blanks and a capital but read back as "qwen", so the key is
    // normalised on the way in.
    const auto d = evaluate_upgrade_canary(registry_, *store_, " Qwen ", tc.percent, base, tc.current);
    ASSERT_TRUE(d.ok());
    // A rollback keeps the current percentage as the next one, for example 25 to 25; a promotion
    // moves to the next stage, for example 30 to 50.
    EXPECT_EQ(d->next_percent, tc.next);
    EXPECT_EQ(d->action, tc.action);
    EXPECT_EQ(d->gate.passed, !tc.error.has_value());
    const auto state = registry_.read("qwen").value();
    EXPECT_EQ(state.status, tc.status);
    EXPECT_EQ(state.stage, "canary");
    EXPECT_EQ(state.error_summary, tc.error);
    // Events come newest first, so a limit of 1 picks this case's event from those earlier cases
    // left under the same family. Its status is the action, not the state's status.
    const auto event = list_upgrade_events(*store_, std::string("qwen"), 1).value().at(0);
    EXPECT_EQ(event.phase, "canary");
    EXPECT_EQ(event.status, tc.action);
    EXPECT_EQ(event.upgrade_id, state.upgrade_id);
  }
  // A zero baseline switches the two ratio checks off.
  const auto d = evaluate_upgrade_canary(registry_, *store_, "qwen", 10, {0, 0, 0}, {1e9, 1e9, 0, 0, 0}).value();
  EXPECT_EQ(d.action, "promote");

  // Two blanks trim to nothing and count as an empty family.
  EXPECT_EQ(evaluate_upgrade_canary(registry_, *store_, "  ", 10, base, {}).error().message(), "model_family 不能为空");
}

TEST_F(UpgradeCommandsTest, ReplyShapes) {
  // A failed gate at 10 percent stays at 10 and asks for a rollback.
  const auto d = decide_canary_stage(10, {false, {"ttft_regressed"}});
  // Both texts carry the same data: the detail starts with currentPercent, while the reply has its
  // keys in alphabetical order.
  EXPECT_EQ(canary_decision_detail(d).dump(),
            R"({"currentPercent":10,"nextPercent":10,"action":"rollback","gate":{"passed":false,"reasons":["ttft_regressed"]}})");
  EXPECT_EQ(canary_decision_reply(d).dump(),
            R"({"action":"rollback","currentPercent":10,"gate":{"passed":false,"reasons":["ttft_regressed"]},"nextPercent":10})");

  // Nothing has been saved yet, so the defaults come back with updatedAtMs 0.
  EXPECT_EQ(respond_upgrade_safety_config(load_upgrade_safety_config(*store_)).value().dump(),
            R"({"enabled":true,"checkIntervalSecs":3600,"rolloutWindowSecs":600,"p95RegressRatio":0.15,)"
            R"("errorRateAbs":0.02,"errorRateDelta":0.01,"ttftRegressRatio":0.2,"oomStreak":3,"queueTimeoutStreak":3,)"
            R"("updatedAtMs":0})");
  exec_sql(*store_, "DROP TABLE upgrade_safety_config");
  const auto failed = respond_upgrade_safety_config(load_upgrade_safety_config(*store_));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Internal);
  // Only the prefix is compared, because the rest of the message is left open.
  EXPECT_TRUE(failed.error().message().starts_with("get upgrade_safety_config"));
}

TEST_F(UpgradeCommandsTest, StateQueryPrefersTheRegistryThenTheRow) {
  // An unknown family is a successful answer of JSON null, not an error.
  EXPECT_TRUE(get_upgrade_state_command(registry_, *store_, "glm").value().is_null());
  // Writes the row directly to the store, so the registry knows nothing of "glm" and the query has
  // to fall back to the row.
  ASSERT_TRUE(upsert_upgrade_state_row(*store_, {"upg_row", "glm", "STABLE", "canary", std::nullopt, 7}).ok());
  EXPECT_EQ(get_upgrade_state_command(registry_, *store_, " glm ").value().dump(),
            R"({"upgradeId":"upg_row","modelFamily":"glm","status":"STABLE","stage":"canary","errorSummary":null,"updatedAtMs":7})");
  // Now the registry holds a state for the same family, and its id is returned instead of the
  // row's.
  registry_.insert_restored({"upg_mem", "glm", "SAFE_MODE", "rollback", "lkg_missing", 9});
  EXPECT_EQ(get_upgrade_state_command(registry_, *store_, "GLM").value()["upgradeId"], "upg_mem");
  EXPECT_EQ(get_upgrade_state_command(registry_, *store_, "").error().kind(), AppError::Kind::ValidationError);
}

TEST_F(UpgradeCommandsTest, PreflightChecksStatesAndIds) {
  const auto script = dir_ / "mlx_ipc_chat.py";
  test::write_file(script, "");
  // The fields are whether the import worked, its detail text, the mlx version and the mlx_lm
  // version.
  const PreflightRuntimeFacts ready{true, "python3 → import mlx_lm ok", "0.32.4", "0.32.2"};
  struct Case {
    const char* name;
    std::string family;  // as given; the state is read under "case-<n>"
    std::optional<std::string> model_path;
    PreflightRuntimeFacts facts;
    bool detect;
    // The order is script, import, versions; a fourth check on the model path appears only when
    // one is given.
    std::vector<bool> passed;
    const char* status;
    std::optional<std::string> error;
    const char* id;  // nullptr: the id of a new detection
  };
  // Must be in place before the loop: preflight overwrites the status and stage of this state but
  // keeps its id.
  registry_.insert_restored({"upg_kept", "case-4", "STABLE", "canary", std::nullopt, 1});
  const Case cases[] = {
      {"no state, no detection: upg_manual, three checks", "case-1", std::nullopt, ready, false, {true, true, true},
       "PREFLIGHT_RUNNING", std::nullopt, "upg_manual"},
      {"a modelPath that does not exist fails the report", "case-2", (dir_ / "absent").string(), ready, false,
       {true, true, true, false}, "CANARY_FAILED", "preflight_failed", "upg_manual"},
      {"an existing modelPath passes", "case-3", script.string(), ready, false, {true, true, true, true},
       "PREFLIGHT_RUNNING", std::nullopt, "upg_manual"},
      {"the family's current id is kept", " CASE-4 ", std::nullopt, ready, false, {true, true, true},
       "PREFLIGHT_RUNNING", std::nullopt, "upg_kept"},
      {"no import and a missing version", "case-5", std::nullopt, {false, "no mlx_lm", "0.32.4", std::nullopt}, false,
       {true, false, false}, "CANARY_FAILED", "preflight_failed", "upg_manual"},
      {"a detection names the upgrade", "case-6", std::nullopt, ready, true, {true, true, true}, "PREFLIGHT_RUNNING",
       std::nullopt, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A null store means no detection runs, so the upgrade id comes from the current state or
    // becomes "upg_manual". The callbacks supply the stack text and the runtime facts, so no
    // interpreter is needed.
    PreflightInputs inputs{tc.detect ? store_ : nullptr, [] { return std::string("app:1.0.6|mlx:new|mlx_lm:new"); },
                           [&] { return tc.facts; }, script.string()};
    const auto outcome = trigger_upgrade_preflight(registry_, *store_, tc.family, tc.model_path, inputs).value();
    const auto key = normalize_family_key(tc.family).value();
    std::vector<bool> passed;
    for (const auto& c : outcome.report.checks) passed.push_back(c.passed);
    EXPECT_EQ(passed, tc.passed);
    // The report passes exactly when no single check failed.
    EXPECT_EQ(outcome.report.passed, std::find(passed.begin(), passed.end(), false) == passed.end());
    const auto state = registry_.read(key).value();
    EXPECT_EQ(state.status, tc.status);
    EXPECT_EQ(state.stage, "preflight");
    EXPECT_EQ(state.error_summary, tc.error);
    if (tc.id) {
      EXPECT_EQ(outcome.upgrade_id, tc.id);
    } else {
      EXPECT_NE(outcome.upgrade_id, "upg_manual");
      // Newest first, index 0 is the preflight event and index 1 the detector event recorded
      // before it.
      EXPECT_EQ(list_upgrade_events(*store_, key, 2).value().at(1).phase, "detector");
    }
    EXPECT_EQ(state.upgrade_id, outcome.upgrade_id);
    const auto event = list_upgrade_events(*store_, key, 1).value().at(0);
    EXPECT_EQ(event.phase, "preflight");
    EXPECT_EQ(event.status, outcome.report.passed ? "passed" : "failed");
    EXPECT_EQ(event.detail_json, preflight_report_detail(outcome.report).dump());
  }
  // With no store there is no detection, so the stack text callback can stay empty.
  const auto last = trigger_upgrade_preflight(registry_, *store_, "case-5", std::nullopt,
                                              {nullptr, {}, [] { return PreflightRuntimeFacts{false, "h", std::nullopt, "1"}; },
                                               (dir_ / "gone.py").string()})
                        .value();
  // Object keys are alphabetical, but the checks keep their running order. The version text shows
  // a missing value as None and a present one as Some with quotes. One piece uses the delimiter x
  // because its text contains a closing parenthesis followed by a quote, which would end a plain
  // raw string.
  EXPECT_EQ(preflight_reply(last).dump(),
            R"({"report":{"checks":[{"detail":"mlx_ipc_chat.py missing","name":"mlx_script_exists","passed":false},)"
            R"({"detail":"h","name":"python_import_mlx_lm","passed":false},)"
            R"x({"detail":"mlx=None, mlx_lm=Some(\"1\")","name":"stack_versions_present","passed":false}],"passed":false},)x"
            R"("upgradeId":"upg_manual"})");
  EXPECT_EQ(trigger_upgrade_preflight(registry_, *store_, " ", std::nullopt, {}).error().message(), "model_family 不能为空");
}

TEST_F(UpgradeCommandsTest, RollbackRestoresTheSnapshotOfThisModel) {
  const auto model_a = dir_ / "a.bin";
  const auto model_b = dir_ / "b.bin";
  test::write_file(model_a, "aaa");
  test::write_file(model_b, "bbbbb");
  const auto hash_a = model_fingerprint(model_a.string()).value();
  // Writes snapshot rows directly, so hash, active flag and creation time can be combined freely.
  const auto snapshot = [&](const std::string& hash, int kv, int active, int created) {
    exec_sql(*store_, "INSERT INTO lkg_snapshot (model_family, model_hash, profile_json, active, created_at_ms) VALUES "
                      "('qwen', '" + hash + "', '{\"maxKvSize\":" + std::to_string(kv) + "}', " +
                          std::to_string(active) + ", " + std::to_string(created) + ")");
  };
  snapshot(hash_a, 1024, 0, 100);
  snapshot(hash_a, 2048, 0, 200);  // the newest of model a, no longer active
  snapshot("other-model", 4096, 1, 300);
  const std::map<std::string, std::filesystem::path> paths = {{"rb-a", model_a}, {"rb-b", model_b}};
  // "rb-c" is not in the map, so it yields nullopt, which stands for a model without a local path.
  const ModelPathLookup lookup = [&](std::string_view id) -> std::optional<std::string> {
    auto it = paths.find(std::string(id));
    return it == paths.end() ? std::nullopt : std::optional<std::string>(it->second.string());
  };
  struct Case {
    const char* name;
    const char* family;
    const char* model;
    std::optional<std::uint32_t> max_kv;  // nullopt: nothing restored
  };
  // For "rb-a" the hash matches the rows 1024 and 2048; the newer wins although it is inactive,
  // and although the active row of another model is newer still. "rb-b" has a hash but no row, so
  // it falls back to the active 4096.
  const Case cases[] = {
      {"a snapshot of this model beats a newer active one of another", "qwen", "rb-a", 2048},
      {"a model without a snapshot of its own takes the active one", " Qwen ", "rb-b", 4096},
      {"a model without a local path takes the active one", "qwen", "rb-c", 4096},
      {"no snapshot at all", "glm", "rb-a", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cache is process-wide, so an entry left from an earlier run of the same model could
    // satisfy the lookup below without a restore.
    remove_cached_mlx_profile(tc.model);
    const auto restored = trigger_upgrade_rollback(registry_, *store_, tc.family, tc.model, lookup);
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    // Finding no snapshot is a successful false; only the state tells of it, with SAFE_MODE and
    // "lkg_missing".
    EXPECT_EQ(*restored, tc.max_kv.has_value());
    const auto state = registry_.read(tc.family).value();
    EXPECT_EQ(state.stage, "rollback");
    if (tc.max_kv) {
      EXPECT_EQ(state.status, "ROLLBACK_DONE");
      EXPECT_EQ(state.error_summary, std::nullopt);
      // The stored profile is written anew rather than copied: the snapshot has only maxKvSize,
      // and the row gains deepThinkingEnabled.
      EXPECT_EQ(query_text(*store_, std::string("SELECT profile_json FROM mlx_model_profile WHERE model_id = '") +
                                        tc.model + "'"),
                "{\"maxKvSize\":" + std::to_string(*tc.max_kv) + ",\"deepThinkingEnabled\":false}");
      // The cache must agree with the row just checked.
      EXPECT_EQ(lookup_cached_mlx_profile(tc.model).value().max_kv_size, tc.max_kv);
    } else {
      EXPECT_EQ(state.status, "SAFE_MODE");
      EXPECT_EQ(state.error_summary, "lkg_missing");
    }
  }
  EXPECT_EQ(trigger_upgrade_rollback(registry_, *store_, "qwen", " ", lookup).error().message(),
            "model_family 与 model_id 不能为空");
  // A store failure is the error; the state moved to AUTO_ROLLBACK stays.
  exec_sql(*store_, "DROP TABLE lkg_snapshot");
  const auto failed = trigger_upgrade_rollback(registry_, *store_, "qwen", "rb-a", lookup);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Internal);
  // "rb-a" has a local path, so the lookup by hash comes first and is the step that meets the
  // dropped table.
  EXPECT_TRUE(failed.error().message().starts_with("get lkg snapshot by model hash")) << failed.error().message();
  EXPECT_EQ(registry_.read("qwen")->status, "AUTO_ROLLBACK");
}

}  // namespace
}  // namespace norvix
