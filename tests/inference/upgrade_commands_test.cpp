#include "inference/upgrade_commands.h"

#include <gtest/gtest.h>

#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

class UpgradeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_app_store(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    store_ = std::move(opened).value();
  }
  test::TempDir dir_;
  std::shared_ptr<AppStore> store_;
  UpgradeStateRegistry registry_{[this] { return store_; }};
};

TEST_F(UpgradeCommandsTest, CanaryStagesGateAndStates) {
  // Defaults: p95 +15 %, ttft +20 %, error rate above 0.02 and baseline + 0.01, streaks of 3.
  const HealthBaseline base{80, 50, 0.01};  // 80 × 1.15 and 50 × 1.2 round to exactly 92 and 60
  struct Case {
    const char* name;
    std::uint32_t percent;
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
    const auto d = evaluate_upgrade_canary(registry_, *store_, " Qwen ", tc.percent, base, tc.current);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->next_percent, tc.next);
    EXPECT_EQ(d->action, tc.action);
    EXPECT_EQ(d->gate.passed, !tc.error.has_value());
    const auto state = registry_.read("qwen").value();
    EXPECT_EQ(state.status, tc.status);
    EXPECT_EQ(state.stage, "canary");
    EXPECT_EQ(state.error_summary, tc.error);
    const auto event = list_upgrade_events(*store_, std::string("qwen"), 1).value().at(0);
    EXPECT_EQ(event.phase, "canary");
    EXPECT_EQ(event.status, tc.action);
    EXPECT_EQ(event.upgrade_id, state.upgrade_id);
  }
  // A zero baseline switches the two ratio checks off.
  const auto d = evaluate_upgrade_canary(registry_, *store_, "qwen", 10, {0, 0, 0}, {1e9, 1e9, 0, 0, 0}).value();
  EXPECT_EQ(d.action, "promote");

  EXPECT_EQ(evaluate_upgrade_canary(registry_, *store_, "  ", 10, base, {}).error().message(), "model_family 不能为空");
}

TEST_F(UpgradeCommandsTest, ReplyShapes) {
  const auto d = decide_canary_stage(10, {false, {"ttft_regressed"}});
  EXPECT_EQ(canary_decision_detail(d).dump(),
            R"({"currentPercent":10,"nextPercent":10,"action":"rollback","gate":{"passed":false,"reasons":["ttft_regressed"]}})");
  EXPECT_EQ(canary_decision_reply(d).dump(),
            R"({"action":"rollback","currentPercent":10,"gate":{"passed":false,"reasons":["ttft_regressed"]},"nextPercent":10})");

  EXPECT_EQ(respond_upgrade_safety_config(load_upgrade_safety_config(*store_)).value().dump(),
            R"({"enabled":true,"checkIntervalSecs":3600,"rolloutWindowSecs":600,"p95RegressRatio":0.15,)"
            R"("errorRateAbs":0.02,"errorRateDelta":0.01,"ttftRegressRatio":0.2,"oomStreak":3,"queueTimeoutStreak":3,)"
            R"("updatedAtMs":0})");
  exec_sql(*store_, "DROP TABLE upgrade_safety_config");
  const auto failed = respond_upgrade_safety_config(load_upgrade_safety_config(*store_));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Internal);
  EXPECT_TRUE(failed.error().message().starts_with("get upgrade_safety_config"));
}

TEST_F(UpgradeCommandsTest, StateQueryPrefersTheRegistryThenTheRow) {
  EXPECT_TRUE(get_upgrade_state_command(registry_, *store_, "glm").value().is_null());
  ASSERT_TRUE(upsert_upgrade_state_row(*store_, {"upg_row", "glm", "STABLE", "canary", std::nullopt, 7}).ok());
  EXPECT_EQ(get_upgrade_state_command(registry_, *store_, " glm ").value().dump(),
            R"({"upgradeId":"upg_row","modelFamily":"glm","status":"STABLE","stage":"canary","errorSummary":null,"updatedAtMs":7})");
  registry_.insert_restored({"upg_mem", "glm", "SAFE_MODE", "rollback", "lkg_missing", 9});
  EXPECT_EQ(get_upgrade_state_command(registry_, *store_, "GLM").value()["upgradeId"], "upg_mem");
  EXPECT_EQ(get_upgrade_state_command(registry_, *store_, "").error().kind(), AppError::Kind::ValidationError);
}

}  // namespace
}  // namespace norvix
