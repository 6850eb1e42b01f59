/*
 * Checks the reads and writes of upgrade state, upgrade events, safety settings and autonomy
 * events against an app store opened in a temporary directory. The fixture opens a store per test,
 * so no test sees another's rows. Rows go in through the store functions where those can express
 * them; raw SQL plants NULL, negative or mistyped values and counts what was stored. The reads
 * then show how such values, blank family names and odd limits are handled.
 */
#include "storage/upgrade_rows.h"

#include <gtest/gtest.h>

#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

class UpgradeRowsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can dereference store_
  // without checking it.
  void SetUp() override {
    auto opened = open_app_store(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    store_ = std::move(opened).value();
  }
  // The ASSERT returns from this helper alone; the calling test goes on with the event missing.
  void event(const std::string& family, std::int64_t at, const std::string& phase = "canary") {
    ASSERT_TRUE(append_upgrade_event(*store_, {"upg_1", family, phase, "ok", std::nullopt, at}).ok());
  }

  // Members are destroyed in reverse order, so this reference to the store is dropped before the
  // directory object goes.
  test::TempDir dir_;
  std::shared_ptr<AppStore> store_;
};

TEST_F(UpgradeRowsTest, StateRowUpsertsByFamilyAndRefusesBlankFamily) {
  UpgradeStateRecord r{"upg_a", "qwen", "CANARY_RUNNING", "canary_10", std::nullopt, 5};
  ASSERT_TRUE(upsert_upgrade_state_row(*store_, r).ok());
  r.status = "STABLE";
  r.error_summary = "none";
  r.updated_at_ms = 9;
  ASSERT_TRUE(upsert_upgrade_state_row(*store_, r).ok());
  EXPECT_EQ(query_int(*store_, "SELECT COUNT(*) FROM upgrade_state"), 1);
  // The padded name finds the row stored as "qwen", so the lookup trims the family.
  EXPECT_EQ(get_upgrade_state_row(*store_, "  qwen ")->value(), r);
  // An unknown family is a successful result holding nullopt, not an error.
  EXPECT_EQ(*get_upgrade_state_row(*store_, "llama"), std::nullopt);

  // Raw SQL plants a negative time, which must read as 0.
  exec_sql(*store_, "UPDATE upgrade_state SET updated_at_ms = -4, error_summary = NULL");
  const auto read = get_upgrade_state_row(*store_, "qwen")->value();
  EXPECT_EQ(read.updated_at_ms, 0u);
  EXPECT_EQ(read.error_summary, std::nullopt);

  auto blank = get_upgrade_state_row(*store_, " \t");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "get upgrade_state: model_family must be non-empty");
}

TEST_F(UpgradeRowsTest, EventListsOrderFilterAndLimitAtLeastOne) {
  event("qwen", 10);
  event("qwen", 30);
  event("qwen", 30, "detector");  // same time: the later id comes first
  event("glm", 20);

  // A limit of 10 exceeds the four rows, so this shows the full order: detector at 30, canary at
  // 30, glm at 20, qwen at 10.
  const auto all = list_upgrade_events(*store_, std::nullopt, 10).value();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].phase, "detector");
  EXPECT_EQ(all[1].created_at_ms, 30);
  EXPECT_EQ(all[2].model_family, "glm");

  // The limit counts rows after the family filter: of three qwen rows the newest two are returned.
  const auto qwen = list_upgrade_events(*store_, std::string(" qwen "), 2).value();
  ASSERT_EQ(qwen.size(), 2u);
  EXPECT_EQ(qwen[0].phase, "detector");
  // Both limits are raised to 1. Passed straight to SQLite, 0 would give no rows and -3 would mean
  // no limit.
  for (std::int64_t limit : {0, -3}) EXPECT_EQ(list_upgrade_events(*store_, std::nullopt, limit)->size(), 1u);

  // nullopt asks for all families, but an empty string is refused.
  auto blank = list_upgrade_events(*store_, std::string(""), 5);
  ASSERT_FALSE(blank.ok());
  EXPECT_NE(blank.error().message().find("model_family must be non-empty"), std::string::npos);
}

TEST_F(UpgradeRowsTest, LatestDetectionIsFoundBehindManyNewerEvents) {
  ASSERT_TRUE(append_upgrade_event(*store_, {"upg_1", "default", "detector", "detected", R"({"fingerprint":"a"})", 1}).ok());
  ASSERT_TRUE(append_upgrade_event(*store_, {"upg_2", "default", "detector", "detected", R"({"fingerprint":"b"})", 2}).ok());
  // These sixty events, at times 100 to 159, are all newer than both detections, so a lookup that
  // scanned just a page of recent events would miss them.
  for (int i = 0; i < 60; ++i) event("default", 100 + i);
  // This is the newest detector event of all, but of another family, so it must not be picked for
  // "default".
  event("other", 1000, "detector");
  EXPECT_EQ(latest_detection_detail(*store_, "default").value(), R"({"fingerprint":"b"})");
  EXPECT_EQ(latest_detection_detail(*store_, "glm").value(), std::nullopt);
}

TEST_F(UpgradeRowsTest, SafetyConfigDefaultsFloorsAndRoundTrip) {
  EXPECT_EQ(load_upgrade_safety_config(*store_).value(), UpgradeSafetyConfig{});

  // The schema's NOT NULL columns are dropped here so that NULL and mistyped
  // values (older or hand-edited files) can be read back.
  exec_sql(*store_, "DROP TABLE upgrade_safety_config");
  exec_sql(*store_,
           "CREATE TABLE upgrade_safety_config (id INTEGER PRIMARY KEY, enabled, check_interval_secs, "
           "rollout_window_secs, p95_regress_ratio, error_rate_abs, error_rate_delta, ttft_regress_ratio, "
           "oom_streak, queue_timeout_streak, updated_at_ms)");
  EXPECT_FALSE(load_upgrade_safety_config(*store_).ok());  // no row

  struct Case {
    const char* values;  // the ten columns after id
    UpgradeSafetyConfig want;
  };
  const UpgradeSafetyConfig d{};
  // Copies the defaults and applies the edit, so an expectation names just the fields that should
  // differ.
  auto with = [&](auto&& edit) {
    auto c = d;
    edit(c);
    return c;
  };
  // In the first case interval 5 rises to 30, streak 0 rises to 1 and the NULL ratio takes its
  // default. In the second, 'x' gives the default window, -7 becomes 1 and time -5 becomes 0. In
  // the third, 42 is the one usable value.
  const Case cases[] = {
      {"1, 5, 600, NULL, 0.02, 0.01, 0.2, 0, 3, 0", with([](auto& c) { c.check_interval_secs = 30; c.oom_streak = 1; })},
      {"0, 3600, 'x', 1, 0.5, 0.01, 0.2, 3, -7, -5",
       with([](auto& c) { c.enabled = false; c.p95_regress_ratio = 1.0; c.error_rate_abs = 0.5; c.queue_timeout_streak = 1; })},
      {"NULL, NULL, NULL, 'abc', NULL, NULL, NULL, 'y', NULL, 42", with([](auto& c) { c.updated_at_ms = 42; })},
  };
  for (const auto& tc : cases) {
    exec_sql(*store_, std::string("INSERT OR REPLACE INTO upgrade_safety_config VALUES (1, ") + tc.values + ")");
    EXPECT_EQ(load_upgrade_safety_config(*store_).value(), tc.want) << tc.values;
  }

  // Values are written as given; floors apply on reading.
  const auto saved = with([](auto& c) { c.enabled = false; c.rollout_window_secs = 12; c.ttft_regress_ratio = 0.4; c.updated_at_ms = 77; });
  ASSERT_TRUE(save_upgrade_safety_config(*store_, saved).ok());
  EXPECT_EQ(query_int(*store_, "SELECT rollout_window_secs FROM upgrade_safety_config"), 12);
  EXPECT_EQ(load_upgrade_safety_config(*store_).value(), with([&](auto& c) {
              c = saved;
              c.rollout_window_secs = 30;
            }));
}

TEST_F(UpgradeRowsTest, AutonomyEventsSinceReadUnreadableNumbersAsAbsent) {
  exec_sql(*store_,
           "INSERT INTO autonomy_event (model_id, model_family, event_type, trigger_reason, error_class, "
           "best_generation_tps, degrade_level, details_json, created_at_ms) VALUES "
           "('m1', 'qwen', 'retune_scheduled', 'model_loaded', NULL, 12.5, 2, '{}', 100), "
           "('m2', 'glm', 'degrade_applied', NULL, 'oom', 'fast', 'deep', NULL, 200), "
           "('m3', 'glm', 'old', NULL, NULL, NULL, NULL, NULL, 50)");
  // The start time is inclusive: the row at exactly 100 is returned, the one at 50 is not, and the
  // newest comes first.
  const auto rows = list_autonomy_events_since(*store_, 100).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].model_id, "m2");
  // Text in a numeric column reads as absent without losing the row; its error_class still
  // arrives.
  EXPECT_EQ(rows[0].best_generation_tps, std::nullopt);
  EXPECT_EQ(rows[0].degrade_level, std::nullopt);
  EXPECT_EQ(rows[0].error_class, "oom");
  EXPECT_EQ(rows[1].best_generation_tps, 12.5);
  EXPECT_EQ(rows[1].degrade_level, 2);
  EXPECT_EQ(rows[1].trigger_reason, "model_loaded");
}

}  // namespace
}  // namespace norvix
