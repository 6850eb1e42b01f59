// The autonomy and upgrade reports over a real store: turns, tuner events and
// upgrade events written by their own writers, "now" fixed to a known week.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "commands/reports.h"
#include "inference/mlx_profile_store.h"
#include "storage/app_store.h"
#include "storage/autonomy_rows.h"
#include "storage/upgrade_rows.h"
#include "support/store_queries.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::CommandStates;
using test::DispatchHarness;

// The 64-bit type matters: the instants built from these steps are around 1.8 trillion
// milliseconds, far past 32 bits.
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 24 * kHourMs;
// Monday 2026-12-14 00:00 UTC and the two Mondays before it.
constexpr std::int64_t kThisMonday = 1797206400000;
constexpr std::int64_t kLastMonday = kThisMonday - 7 * kDayMs;
constexpr std::int64_t kMondayBefore = kThisMonday - 14 * kDayMs;
// Noon on a Monday puts "now" inside a week that has barely begun, so a window counted back from
// it does not line up with whole calendar weeks.
constexpr std::int64_t kNow = kThisMonday + 12 * kHourMs;

// Rows are filled by position, and {} skips an optional member. {"llama-3", "llama",
// "degrade_applied", t, {}, "oom", {}, 1} has no trigger, error class "oom", no tps and level 1.
// Rows that need none of the optional members stop after the time.
struct Event {
  std::string model;
  std::string family;
  std::string type;
  std::int64_t at;
  std::optional<std::string> trigger = std::nullopt;
  std::optional<std::string> error_class = std::nullopt;
  std::optional<double> tps = std::nullopt;
  std::optional<std::int64_t> level = std::nullopt;
};

// The time moves from the middle of an Event to the end of the record. ASSERT_TRUE needs a void
// function and returns only from this helper: the calling test is marked failed but carries on.
void add_events(AppStore& store, const std::vector<Event>& events) {
  for (const Event& e : events) {
    AutonomyEventRecord record{e.model, e.family, e.type, e.trigger, e.error_class, e.tps, e.level, std::nullopt, e.at};
    ASSERT_TRUE(insert_autonomy_event(store, record, std::nullopt).ok());
  }
}

// Stores one finished turn, with the finish time derived from start and duration so the two always
// agree. The error text is separate from the success flag, which lets a test store a failed turn
// that has no text.
void add_turn(AppStore& store, const std::string& model, std::int64_t started, std::uint64_t duration, bool success,
              std::optional<std::string> error = std::nullopt) {
  // The counter is shared by all tests in the process, so ids run "turn-1", "turn-2" and so on
  // without repeating, even within a single store.
  static int next_id = 0;
  CompletedTurn turn;
  turn.id = "turn-" + std::to_string(++next_id);
  turn.model_id = model;
  turn.started_at_ms = static_cast<std::uint64_t>(started);
  turn.finished_at_ms = turn.started_at_ms + duration;
  turn.duration_ms = duration;
  turn.success = success;
  turn.error = std::move(error);
  ASSERT_TRUE(store.persist_usage_turns({turn}, UsageTotals{}).ok());
}

// The calls share one store and build on each other: the defaults are read first, then replaced,
// and the weekly loop at the end starts from the replaced values.
TEST(ReportsTest, WireFormsThroughTheDispatcher) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  const auto blank = harness.call("get_model_autonomy_status", {{"modelId", "  "}});
  EXPECT_FALSE(blank.ok);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(blank.value, (json{{"ValidationError", "model_id 不能为空"}}));
  // A model without events still names its family, detected from the id.
  EXPECT_EQ(harness.call("get_model_autonomy_status", {{"modelId", " Qwen2.5-7B "}}).value,
            json::parse(R"({"modelId":"Qwen2.5-7B","modelFamily":"qwen","lastRetuneAtMs":null,"lastRetuneTrigger":null,)"
                        R"("lastDegradeAtMs":null,"degradeLevel":0,"lastDegradeReason":null,"lastEventAtMs":null})"));

  // Zero weeks is raised to one rather than refused, and an empty store gives an empty family
  // array, not null.
  const auto report = harness.call("get_autonomy_weekly_report", {{"weeks", 0}});
  ASSERT_TRUE(report.ok) << report.value;
  EXPECT_EQ(report.value["weeks"], 1);
  EXPECT_EQ(report.value["families"], json::array());
  // A null family is accepted as "no filter" and comes back as null.
  const auto upgrades = harness.call("get_upgrade_report", {{"modelFamily", nullptr}});
  ASSERT_TRUE(upgrades.ok);
  EXPECT_EQ(upgrades.value["modelFamily"], nullptr);

  EXPECT_EQ(harness.call("get_upgrade_safety_config").value,
            json::parse(R"({"enabled":true,"checkIntervalSecs":3600,"rolloutWindowSecs":600,"p95RegressRatio":0.15,)"
                        R"("errorRateAbs":0.02,"errorRateDelta":0.01,"ttftRegressRatio":0.2,"oomStreak":3,)"
                        R"("queueTimeoutStreak":3,"updatedAtMs":0})"));
  // Several values are out of range on purpose: 10 seconds becomes 60, the ratio 3 becomes 1.0 and
  // a streak of 0 becomes 1. The unknown member is ignored, and the window of 700 is kept for the
  // weekly loop below.
  json payload = {{"enabled", false}, {"checkIntervalSecs", 10},  {"rolloutWindowSecs", 700}, {"p95RegressRatio", 3},
                  {"errorRateAbs", 0.5}, {"errorRateDelta", 0.2}, {"ttftRegressRatio", 0.3},  {"oomStreak", 0},
                  {"queueTimeoutStreak", 4}, {"updatedAtMs", 5}, {"unknown", "ignored"}};
  EXPECT_EQ(harness.call("set_upgrade_safety_config", {{"payload", payload}}).value, nullptr);
  const json stored = harness.call("get_upgrade_safety_config").value;
  EXPECT_EQ(stored["enabled"], false);
  EXPECT_EQ(stored["checkIntervalSecs"], 60);
  EXPECT_EQ(stored["p95RegressRatio"], 1.0);
  EXPECT_EQ(stored["oomStreak"], 1);
  // The sent time of 5 is replaced by the time of the write. That comes from a running clock here,
  // so only a lower bound can be checked.
  EXPECT_GT(stored["updatedAtMs"].get<std::int64_t>(), 5);
  // Unknown members are tolerated but missing ones are not: dropping a single field refuses the
  // whole payload.
  payload.erase("oomStreak");
  const auto missing = harness.call("set_upgrade_safety_config", {{"payload", payload}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `payload` for command `set_upgrade_safety_config`: missing field `oomStreak`");

  const auto loop = harness.call("run_weekly_ops_loop");
  ASSERT_TRUE(loop.ok);
  // With no degradations in the store the loop shortens the window by 30 seconds, from the stored
  // 700 to 670.
  EXPECT_EQ(loop.value["rolloutWindowSecs"], 670);

  // This compares text, and plain json dumps its keys sorted, so the expected string lists
  // recommendedTestLevel before riskLevel whatever order the command sent.
  EXPECT_EQ(harness.call("analyze_upgrade_impact", {{"releaseNotes", "New Scheduler and tokenizer"},
                                                    {"hardwareProfile", "m2"},
                                                    {"weeklySummary", ""}})
                .value.dump(),
            R"({"analysis":{"impact":"major","recommendedTestLevel":"full","riskLevel":"high",)"
            R"("suggestedGuardrail":["keep_auto_rollback_on","tighten_memory_and_queue_threshold"]},)"
            R"("strategy":{"allowAutoRun":true,"guardrails":["keep_auto_rollback_on",)"
            R"("tighten_memory_and_queue_threshold","require_health_gate"],"rolloutWindowSecs":900,)"
            R"("testLevel":"full"}})");
}

TEST(ReportsTest, WeekStartIsMondayMidnightUtc) {
  // Each pair is an instant and its expected week start. A Monday midnight belongs to the week it
  // opens, and one millisecond earlier to the week before. For instant 0 the Monday would be
  // -259200000, and 0 is expected instead.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {kThisMonday, kThisMonday},
      {kNow, kThisMonday},
      {kThisMonday - 1, kLastMonday},  // Sunday 23:59:59.999
      {kThisMonday + 7 * kDayMs - 1, kThisMonday},
      {kLastMonday + 3 * kDayMs + 5 * kHourMs, kLastMonday},
      {0, 0},  // Thursday 1970-01-01: its Monday lies before 1970
      {-1, 0},
      {4 * kDayMs, 4 * kDayMs},  // Monday 1970-01-05
  };
  for (const auto& [instant, monday] : cases) EXPECT_EQ(week_start_ms(instant), monday) << instant;
}

TEST(ReportsTest, TurnErrorClasses) {
  // Case is ignored, but the wording has to match: "queue full" counts as queue, while "queue is
  // full" falls to other. The word queue alone does not decide either, since "inference queue wait
  // timeout" is a timeout.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"inference queue full", "queue"},   {"Inference QUEUE FULL", "queue"},
      {"queue wait exceeded", "queue"},    {"Metal device lost", "memory"},
      {"OOM while loading", "memory"},     {"out of memory", "memory"},
      {"inference queue wait timeout", "timeout"},
      {"inference_timeout", "timeout"},    {"Inference queue is full", "other"},
      {"", "other"},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(classify_turn_error(text), reason) << text;
}

TEST(ReportsTest, WeeklyReportCountsTurnsAndEventsPerFamilyAndWeek) {
  CommandStates fixture;
  AppStore& store = *fixture.states->store;
  // The mapping places house-model under qwen, although its name does not say so. Its turn
  // therefore joins qwen-7b's in the week of kThisMonday: 2 requests, 1 error, average (100 + 300)
  // / 2 = 200.
  ASSERT_TRUE(upsert_model_family_map(store, "house-model", "qwen", 1).ok());
  add_turn(store, "qwen-7b", kThisMonday + kHourMs, 100, true);
  add_turn(store, "house-model", kThisMonday + 2 * kHourMs, 300, false, "Inference QUEUE FULL");
  // Failed, but without error text: it raises errorCount for its week and adds no reason to
  // anomalyTop, where qwen shows only "queue".
  add_turn(store, "qwen-7b", kLastMonday + kDayMs, 50, false);
  add_turn(store, "qwen-7b", kMondayBefore - kDayMs, 999, false, "timeout");  // before the window
  // A negative speed enters the average as 0, so 20 and -5 give 10.0 and not 7.5. Scheduled
  // retunes feed retuneCount and succeeded ones retuneSuccessCount. The unknown type raises no
  // counter, yet its week still gets a point full of zeros.
  add_events(store, {
                        {"llama-3", "llama", "retune_succeeded", kLastMonday + kHourMs, {}, {}, 20.0},
                        {"llama-3", "llama", "retune_succeeded", kLastMonday + 2 * kHourMs, {}, {}, -5.0},
                        {"llama-3", "llama", "retune_scheduled", kLastMonday + 3 * kHourMs, "slow"},
                        {"llama-3", "llama", "degrade_applied", kLastMonday + 4 * kHourMs, {}, "oom", {}, 1},
                        {"llama-3", "llama", "custom_type", kMondayBefore + 2 * kDayMs},
                        {"llama-3", "llama", "degrade_applied", kMondayBefore - kDayMs, {}, "old"},
                    });
  // Two weeks back from Monday noon reaches into a third calendar week: the event two days after
  // kMondayBefore counts, while those one day before it do not.
  const auto report = autonomy_weekly_report(store, 2, kNow);
  ASSERT_TRUE(report.ok());
  // Families come in name order and points from oldest to newest. Weeks without activity are left
  // out, as llama's current week is, and retuneAvgTps appears only where a retune succeeded.
  const json expected = json::parse(R"({"weeks":2,"generatedAtMs":)" + std::to_string(kNow) + R"(,"families":[
    {"modelFamily":"llama","points":[
      {"weekStartMs":)" + std::to_string(kMondayBefore) + R"(,"requestCount":0,"errorCount":0,"errorRate":0.0,
       "avgDurationMs":0.0,"retuneCount":0,"retuneSuccessCount":0,"degradeCount":0},
      {"weekStartMs":)" + std::to_string(kLastMonday) + R"(,"requestCount":0,"errorCount":0,"errorRate":0.0,
       "avgDurationMs":0.0,"retuneCount":1,"retuneSuccessCount":2,"retuneAvgTps":10.0,"degradeCount":1}],
     "anomalyTop":[{"reason":"oom","count":1}]},
    {"modelFamily":"qwen","points":[
      {"weekStartMs":)" + std::to_string(kLastMonday) + R"(,"requestCount":1,"errorCount":1,"errorRate":1.0,
       "avgDurationMs":50.0,"retuneCount":0,"retuneSuccessCount":0,"degradeCount":0},
      {"weekStartMs":)" + std::to_string(kThisMonday) + R"(,"requestCount":2,"errorCount":1,"errorRate":0.5,
       "avgDurationMs":200.0,"retuneCount":0,"retuneSuccessCount":0,"degradeCount":0}],
     "anomalyTop":[{"reason":"queue","count":1}]}]})");
  // Dumping and parsing again turns the report into plain json, whose comparison does not depend
  // on member order.
  EXPECT_EQ(json::parse(report->dump()), expected) << report->dump(1);
}

TEST(ReportsTest, WeeklyWindowAndTopFiveAnomalies) {
  CommandStates fixture;
  AppStore& store = *fixture.states->store;
  // The reasons go in unsorted, so the result cannot come from insertion order. Equal counts are
  // ordered by name, which puts f before g and lets c take the fifth place ahead of d and e.
  std::vector<Event> events;
  // Seven reasons; f and g tie at the top, a and b next, then three singles.
  for (const auto& [reason, count] : std::vector<std::pair<std::string, int>>{
           {"g", 3}, {"f", 3}, {"a", 2}, {"b", 2}, {"e", 1}, {"d", 1}, {"c", 1}}) {
    for (int i = 0; i < count; ++i) events.push_back({"mistral-7b", "mistral", "degrade_applied", kThisMonday, {}, reason});
  }
  // This event has no error class, so it can add a point to a long window but never a reason to
  // the list.
  events.push_back({"mistral-7b", "mistral", "degrade_applied", kNow - 11 * 7 * kDayMs});
  add_events(store, events);
  // The report is a temporary, so auto matters here: it copies the array out before the report is
  // destroyed.
  const auto top = autonomy_weekly_report(store, std::nullopt, kNow).value()["families"][0]["anomalyTop"];
  EXPECT_EQ(top.dump(), R"([{"reason":"f","count":3},{"reason":"g","count":3},{"reason":"a","count":2},)"
                        R"({"reason":"b","count":2},{"reason":"c","count":1}])");

  struct Window {
    std::optional<std::uint32_t> asked;
    std::uint32_t used;
    std::size_t points;  // the event eleven weeks back counts only in a long window
  };
  // No value means 4 weeks, 0 is raised to 1 and 50 is cut to 12. Only the 12-week windows reach
  // the event 77 days back and so show a second point.
  for (const Window& w : std::vector<Window>{{std::nullopt, 4, 1}, {0, 1, 1}, {12, 12, 2}, {50, 12, 2}}) {
    const auto report = autonomy_weekly_report(store, w.asked, kNow).value();
    EXPECT_EQ(report["weeks"], w.used);
    EXPECT_EQ(report["families"][0]["points"].size(), w.points) << report["weeks"];
  }
}

TEST(ReportsTest, ModelAutonomyStatusReadsTheNewestEvents) {
  CommandStates fixture;
  AppStore& store = *fixture.states->store;
  // For m-1 the newest retune event has no trigger, so "slow" has to come from the older one at
  // 300. The degradation at 400 wins over the one at 200, and m-2's later event must not leak in.
  add_events(store, {
                        {"m-1", "qwen", "retune_scheduled", 500},
                        {"m-1", "qwen", "degrade_applied", 400, {}, "oom", {}, 2},
                        {"m-1", "qwen", "retune_scheduled", 300, "slow"},
                        {"m-1", "qwen", "degrade_applied", 200, {}, "metal", {}, 5},
                        {"m-2", "qwen", "degrade_applied", 900, {}, "other model", {}, 9},
                        {"m-3", "qwen", "degrade_applied", 100, {}, "pushed out", {}, 7},
                    });
  // The profile's tuning time of 777 is expected as lastRetuneAtMs in place of the event time 500.
  // It does not affect lastEventAtMs, which stays at 500.
  MlxModelProfileStored profile;
  profile.tuning_run_meta = MlxTuningRunMeta{};
  profile.tuning_run_meta->tuned_at_ms = 777;
  ASSERT_TRUE(save_mlx_model_profile(store, "m-1", profile).ok());
  // Only the 32 newest events are read: m-3's degradation sits behind them.
  std::vector<Event> newer;
  // The times run from 1000 to 1031, making m-3's degradation its 33rd newest event. These rows
  // are also newer than all of m-1's, whose status is still complete below, so the limit of 32
  // applies to each model separately.
  for (int i = 0; i < 32; ++i) newer.push_back({"m-3", "qwen", "retune_succeeded", 1000 + i});
  add_events(store, newer);

  const auto m1 = model_autonomy_status(store, "m-1");
  ASSERT_TRUE(m1.ok());
  // The family is "other" although the stored events say "qwen": it is not taken from the event
  // rows.
  EXPECT_EQ(m1->dump(), R"({"modelId":"m-1","modelFamily":"other","lastRetuneAtMs":777,"lastRetuneTrigger":"slow",)"
                        R"("lastDegradeAtMs":400,"degradeLevel":2,"lastDegradeReason":"oom","lastEventAtMs":500})");
  const auto m3 = model_autonomy_status(store, "m-3");
  ASSERT_TRUE(m3.ok());
  // Without a degradation in reach the time is null, but the level is still the number 0.
  EXPECT_EQ((*m3)["lastDegradeAtMs"], nullptr);
  EXPECT_EQ((*m3)["degradeLevel"], 0);
  EXPECT_EQ((*m3)["lastEventAtMs"], 1031);

  // Negative levels and times read as 0.
  add_events(store, {{"m-4", "qwen", "degrade_applied", -50, {}, "oom", {}, -3}});
  // A degradation at time -50 reads as 0, not null, which keeps it distinct from having none, as
  // m-3 shows above.
  const auto m4 = model_autonomy_status(store, "m-4");
  ASSERT_TRUE(m4.ok());
  EXPECT_EQ((*m4)["lastDegradeAtMs"], 0);
  EXPECT_EQ((*m4)["degradeLevel"], 0);
  EXPECT_EQ((*m4)["lastEventAtMs"], 0);
}

TEST(ReportsTest, UpgradeReportFiltersAndLimits) {
  CommandStates fixture;
  AppStore& store = *fixture.states->store;
  // One statement writes 2001 rows, one more than the largest answer allowed. Even numbers are
  // llama (1000 rows) and odd ones qwen (1001), and created_at_ms equals the row number, so the
  // order by time is unambiguous.
  exec_sql(store,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2001) "
           "INSERT INTO upgrade_event (upgrade_id, model_family, phase, status, detail_json, created_at_ms) "
           "SELECT 'upg_' || i, CASE WHEN i % 2 = 0 THEN 'llama' ELSE 'qwen' END, 'canary', 'ok', NULL, i FROM n");
  // The time 5000 makes this the newest row and brings llama to 1001.
  ASSERT_TRUE(append_upgrade_event(store, {"upg_last", "llama", "detector", "detected", "{\"a\":1}", 5000}).ok());
  struct Case {
    std::optional<std::string> family;
    std::optional<std::uint32_t> limit;
    json filter;
    std::size_t events;
  };
  // Families are trimmed and lowercased, and a blank one means no filter. Without a limit 200
  // events come back, 0 is raised to 1, and 5000 is cut to 2000. Llama's 1001 rows fit under that
  // cap, and an unknown family gives an empty list without an error.
  const std::vector<Case> cases = {
      {"  LLAMA ", 3, "llama", 3}, {"  ", 3, nullptr, 3},        {std::nullopt, std::nullopt, nullptr, 200},
      {"qwen", 0, "qwen", 1},      {std::nullopt, 5000, nullptr, 2000}, {"llama", 5000, "llama", 1001},
      {"gemma", 10, "gemma", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family.value_or("(none)") + " " + std::to_string(c.limit.value_or(0)));
    const auto report = upgrade_report(store, c.family, c.limit, kNow).value();
    EXPECT_EQ(report["modelFamily"], c.filter);
    ASSERT_EQ(report["events"].size(), c.events);
    // Without a filter both families are mixed, so there is no single name to compare with.
    if (c.filter.is_null()) continue;
    for (const auto& event : report["events"]) EXPECT_EQ(event["modelFamily"], c.filter);
  }
  const auto newest = upgrade_report(store, "llama", 2, kNow).value()["events"];
  // The detail stays a string holding JSON text, with its quotes escaped, and is not unfolded into
  // an object.
  EXPECT_EQ(newest[0].dump(), R"({"upgradeId":"upg_last","modelFamily":"llama","phase":"detector",)"
                              R"("status":"detected","detailJson":"{\"a\":1}","createdAtMs":5000})");
  // Newest first: upg_2001 is later but odd, hence qwen, so the filter leaves upg_2000 as second.
  EXPECT_EQ(newest[1]["upgradeId"], "upg_2000");
}

// The set command's payload as the bridge delivers it: an object with the ten
// members or an array of the ten values; what it stored is read back.
TEST(ReportsTest, SafetyConfigPayloadForms) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  // In the array form position stands for the name, in the same order as the object's members:
  // index 1 is checkIntervalSecs, 3 is p95RegressRatio and 7 is oomStreak.
  const json ten = json::parse("[true, 120, 600, 0.1, 0.02, 0.01, 0.2, 3, 4, 9]");
  const json object = json::parse(
      R"({"enabled":true,"checkIntervalSecs":120,"rolloutWindowSecs":600,"p95RegressRatio":0.1,"errorRateAbs":0.02,)"
      R"("errorRateDelta":0.01,"ttftRegressRatio":0.2,"oomStreak":3,"queueTimeoutStreak":4,"updatedAtMs":9,"x":1})");
  // Changes one position in a copy, so ten itself stays valid for the cases that follow.
  const auto with = [&](std::size_t i, json value) {
    json changed = ten;
    changed[i] = std::move(value);
    return changed;
  };
  struct Case {
    std::string name;
    json payload;
    std::string refusal;  // empty: stored
  };
  // 4294967296 is 2^32, the first value that does not fit in 32 unsigned bits. Wrong types inside
  // the array are reported under the member's name, while a payload that is neither object nor
  // array gets a message without one.
  const std::vector<Case> cases = {
      {"array", ten, ""},
      {"object with an unknown member", object, ""},
      {"nine values", json(std::vector<json>(ten.begin(), ten.end() - 1)), "invalid length 9, expected 10 elements"},
      {"a negative interval", with(1, -120), "`checkIntervalSecs`: invalid type"},
      {"a streak past 32 bits", with(7, 4294967296ULL), "`oomStreak`: invalid type"},
      {"a text ratio", with(3, "0.1"), "`p95RegressRatio`: invalid type"},
      {"a text", "on", "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store lives on through all the cases, so a refusal is judged against what was stored
    // just before it, not against the defaults.
    const json before = harness.call("get_upgrade_safety_config").value;
    const auto answer = harness.call("set_upgrade_safety_config", {{"payload", c.payload}});
    const json stored = harness.call("get_upgrade_safety_config").value;
    if (c.refusal.empty()) {
      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value, nullptr);
      EXPECT_GT(stored.at("updatedAtMs").get<std::int64_t>(), 9);
      json compared = stored;
      // The write time differs on every run, so it is checked on its own above and removed before
      // the exact comparison.
      compared.erase("updatedAtMs");
      EXPECT_EQ(compared, json::parse(R"({"enabled":true,"checkIntervalSecs":120,"rolloutWindowSecs":600,)"
                                      R"("p95RegressRatio":0.1,"errorRateAbs":0.02,"errorRateDelta":0.01,)"
                                      R"("ttftRegressRatio":0.2,"oomStreak":3,"queueTimeoutStreak":4})"));
    } else {
      ASSERT_FALSE(answer.ok);
      const std::string prefix = "invalid args `payload` for command `set_upgrade_safety_config`: " + c.refusal;
      // Only the start of the message is fixed; the reader may add more detail after it.
      EXPECT_TRUE(answer.value.get<std::string>().starts_with(prefix)) << answer.value;
      EXPECT_EQ(stored, before) << "nothing stored";
    }
  }
  // A member sent twice in the document text is refused by the reader.
  const auto repeated = read_upgrade_safety_config_payload(R"({"oomStreak":1,"oomStreak":2})");
  ASSERT_FALSE(repeated.ok());
  EXPECT_TRUE(repeated.error().starts_with("duplicate key `oomStreak`")) << repeated.error();
}

TEST(ReportsTest, SafetyConfigIsBroughtIntoRange) {
  CommandStates fixture;
  AppStore& store = *fixture.states->store;
  struct Case {
    UpgradeSafetyConfig given;
    UpgradeSafetyConfig stored;
  };
  // Rows follow the config's member order. The first hits the upper bound of 1.0 for the ratios
  // and the lower bounds of 60 seconds and 1. The second shows that the lower bounds differ: 0.01,
  // 0.001, 0.0 and 0.01 for the four ratios. The third is in range and changes only its time,
  // which becomes kNow in every row.
  const std::vector<Case> cases = {
      {{true, 10, 0, 3, 2, 5, 9, 0, 0, 1}, {true, 60, 60, 1.0, 1.0, 1.0, 1.0, 1, 1, kNow}},
      {{false, 60, 61, 0, 0, -1, 0, 1, 2, -4}, {false, 60, 61, 0.01, 0.001, 0.0, 0.01, 1, 2, kNow}},
      {{true, 7200, 900, 0.3, 0.05, 0.02, 0.4, 5, 6, 0}, {true, 7200, 900, 0.3, 0.05, 0.02, 0.4, 5, 6, kNow}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set_upgrade_safety_config(store, c.given, kNow).ok());
    EXPECT_EQ(load_upgrade_safety_config(store).value(), c.stored);
  }
  // The trigger aborts updates but not inserts, so it relies on a config row being there already,
  // which the loop above ensures.
  exec_sql(store,
           "CREATE TRIGGER refuse_config BEFORE UPDATE ON upgrade_safety_config "
           "BEGIN SELECT RAISE(ABORT, 'config refused'); END");
  // Both the values and the time differ from the last stored config, so even a partly applied
  // write would show in the final comparison.
  const auto refused = set_upgrade_safety_config(store, cases[0].given, kNow + 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Internal);
  EXPECT_NE(refused.error().message().find("config refused"), std::string::npos);
  EXPECT_EQ(load_upgrade_safety_config(store).value(), cases.back().stored);
}

TEST(ReportsTest, WeeklyOpsLoopFollowsLastWeeksDegradations) {
  struct Case {
    int degrades;
    std::int64_t window;
    double p95;
    std::int64_t window_after;
    double p95_after;
  };
  // Up to 1 degradation shortens the window by 30 and adds 0.01 to the ratio, 2 to 7 change
  // nothing, and 8 or more add 120 and take off 0.02. Results stay within 120 to 3600 and 0.05 to
  // 0.30: 130 - 30 = 100 becomes 120, and 3500 + 120 = 3620 becomes 3600.
  const std::vector<Case> cases = {
      {0, 130, 0.295, 120, 0.30}, {1, 100, 0.1, 120, 0.11},   {2, 700, 0.2, 700, 0.2},  {7, 700, 0.2, 700, 0.2},
      {8, 700, 0.2, 820, 0.18},   {10, 3500, 0.06, 3600, 0.05}, {10, 5000, 0.3, 3600, 0.28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrades);
    // Each case needs its own store, or the degradations of earlier cases would add to its count.
    CommandStates fixture;
    AppStore& store = *fixture.states->store;
    UpgradeSafetyConfig config;
    config.rollout_window_secs = c.window;
    config.p95_regress_ratio = c.p95;
    ASSERT_TRUE(save_upgrade_safety_config(store, config).ok());
    std::vector<Event> events;
    for (int i = 0; i < c.degrades; ++i) events.push_back({"m", "qwen", "degrade_applied", kNow - 6 * kDayMs});
    // Older degradations and other event types do not count.
    for (int i = 0; i < 9; ++i) events.push_back({"m", "qwen", "degrade_applied", kNow - 8 * kDayMs});
    // Nine rows are enough to pass the threshold of eight on their own. If this batch or the older
    // one were counted, the first case would end at 130 + 120 = 250 instead of 120.
    for (int i = 0; i < 9; ++i) events.push_back({"m", "qwen", "retune_scheduled", kNow - kDayMs});
    add_events(store, events);
    const auto adjusted = run_weekly_ops_loop(store, kNow);
    ASSERT_TRUE(adjusted.ok());
    EXPECT_EQ(adjusted->rollout_window_secs, c.window_after);
    // Adding or subtracting hundredths is not exact in binary, hence the comparison with a small
    // tolerance.
    EXPECT_DOUBLE_EQ(adjusted->p95_regress_ratio, c.p95_after);
    EXPECT_EQ(adjusted->updated_at_ms, kNow);
    // The returned config must be the one that was saved, including its new time.
    EXPECT_EQ(load_upgrade_safety_config(store).value(), *adjusted);
  }
}

TEST(ReportsTest, UpgradeImpactRules) {
  struct Case {
    std::string notes, hardware, summary;
    std::string impact, risk, level;
    std::uint64_t window;
  };
  // The scheduler in the notes or memory in the hardware text makes the impact major; a tokenizer
  // or cache mention makes it moderate. Major wins when both occur, as in the first row, and case
  // is ignored. The level then sets the window: full 900, canary 600, smoke 300.
  const std::vector<Case> cases = {
      {"New Scheduler; faster Tokenizer", "", "", "major", "high", "full", 900},
      {"faster tokenizer", "", "", "moderate", "medium", "canary", 600},
      {"bug fixes", "M2 Max, 96GB unified MEMORY", "", "major", "high", "full", 900},
      {"bug fixes", "", "kv CACHE hits up", "moderate", "medium", "canary", 600},
      {"bug fixes", "m2", "quiet week", "minor", "low", "smoke", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes + "|" + c.hardware + "|" + c.summary);
    const json answer = analyze_upgrade_impact(c.notes, c.hardware, c.summary);
    EXPECT_EQ(answer["analysis"]["impact"], c.impact);
    EXPECT_EQ(answer["analysis"]["riskLevel"], c.risk);
    EXPECT_EQ(answer["analysis"]["recommendedTestLevel"], c.level);
    EXPECT_EQ(answer["strategy"]["testLevel"], c.level);
    EXPECT_EQ(answer["strategy"]["rolloutWindowSecs"], c.window);
    const json& guardrails = answer["strategy"]["guardrails"];
    // The strategy repeats the suggested guardrails and appends require_health_gate, so it is one
    // longer and that entry comes last.
    EXPECT_EQ(guardrails.size(), answer["analysis"]["suggestedGuardrail"].size() + 1);
    EXPECT_EQ(guardrails.front(), "keep_auto_rollback_on");
    EXPECT_EQ(guardrails.back(), "require_health_gate");
  }
}

}  // namespace
}  // namespace norvix::commands
