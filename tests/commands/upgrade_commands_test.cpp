// The upgrade-safety commands through the dispatcher on real states: the
// preflight over the real worker script and test interpreter (faults only
// from the environment), the canary over the stored thresholds, and the
// rollback a failed canary leads to.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "inference/python_interpreter.h"
#include "inference/upgrade_registry.h"
#include "support/mlx_fixture.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::Answer;
using test::CommandStates;
using test::DispatchHarness;

// Exercises the upgrade commands end to end: a request goes in through the dispatcher, and the
// answer is then compared with the state and newest event stored for the same model family.
// Preflight outcomes are steered through environment variables, canary outcomes through the health
// numbers sent, and rollback outcomes through a row seeded in the store. Interpreter lookups are
// cached for the process, so a test that changes the environment must reset those caches before
// its next call. A rollback is tried only after a canary has failed, because it continues that
// upgrade's id.
json validation(const std::string& message) { return json{{"ValidationError", message}}; }

class UpgradeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::worker_resources_dir() / "mlx_ipc_chat.py").string());
    // An interpreter resolved by an earlier test would otherwise hide the variables just set.
    reset_python_runtime_caches();
  }
  // Clears what was resolved under this test's environment so that the next test does not inherit
  // it.
  void TearDown() override { reset_python_runtime_caches(); }

  // Answers null for a family with no stored state, which the refusal test relies on. The check is
  // an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  json state_of(const std::string& family) {
    const Answer answer = harness_.call("get_upgrade_state", {{"modelFamily", family}});
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }
  // The family's newest event.
  json last_event(const std::string& family) {
    // A limit of 1 leaves just the newest event. The family must already have one, as at(0) throws
    // on an empty array.
    const Answer answer = harness_.call("get_upgrade_report", {{"modelFamily", family}, {"limit", 1}});
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value["events"].at(0);
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  CommandStates fixture_;
  // Built from fixture_.states, so it has to stay declared after fixture_: members are initialised
  // in declaration order.
  DispatchHarness harness_{fixture_.states};
};

struct CheckExpectation {
  std::string name;
  bool passed;
  // A function rather than a fixed text, because the interpreter path, the versions and the
  // temporary paths are known only at run time.
  std::function<void(const std::string& detail)> detail;
};

TEST_F(UpgradeCommandsTest, PreflightChecksTheRealRuntime) {
  const std::string model = (dir_ / "model.safetensors").string();
  test::write_file(model, "weights");
  const std::string missing = (dir_ / "absent").string();
  const auto found = [](const std::string& d) { EXPECT_EQ(d, "mlx_ipc_chat.py found"); };
  const auto interpreter = [](const std::string& d) { EXPECT_EQ(d, test::test_python()); };
  // Matches the shape and not the numbers, which depend on the installed packages. The opening
  // Some(" is what tells a found version from mlx=None.
  const auto versions = [](const std::string& d) {
    EXPECT_TRUE(d.starts_with("mlx=Some(\"")) << d;
    EXPECT_NE(d.find(", mlx_lm=Some(\""), std::string::npos) << d;
  };
  const std::vector<CheckExpectation> three = {{"mlx_script_exists", true, found},
                                               {"python_import_mlx_lm", true, interpreter},
                                               {"stack_versions_present", true, versions}};
  struct Case {
    std::string family;
    // Holds three different requests: nullopt omits the member, a JSON null sends it as null, and
    // a string sends a path. The first two must give the same three checks, while a path adds a
    // fourth.
    std::optional<json> model_path;  // nullopt: the member is left out
    std::vector<CheckExpectation> checks;
  };
  const std::vector<Case> cases = {
      {" Pass-Plain ", std::nullopt, three},
      {"pass-null", nullptr, three},
      {"pass-model", model,
       {{"mlx_script_exists", true, found}, {"python_import_mlx_lm", true, interpreter},
        {"stack_versions_present", true, versions},
        {"model_path_exists", true, [&](const std::string& d) { EXPECT_EQ(d, model); }}}},
      {"fail-model", missing,
       {{"mlx_script_exists", true, found}, {"python_import_mlx_lm", true, interpreter},
        {"stack_versions_present", true, versions},
        {"model_path_exists", false, [&](const std::string& d) { EXPECT_EQ(d, missing); }}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    json args = {{"modelFamily", c.family}};
    if (c.model_path) args["modelPath"] = *c.model_path;
    const Answer answer = harness_.call("trigger_upgrade_preflight", args);
    ASSERT_TRUE(answer.ok) << answer.value;
    // Without the desktop's general store there is no detection: the manual id.
    EXPECT_EQ(answer.value["upgradeId"], "upg_manual");
    const json& checks = answer.value["report"]["checks"];
    // The loop below pairs checks by index, so a different count has to stop the test first. The
    // order of the checks is therefore part of what is tested.
    ASSERT_EQ(checks.size(), c.checks.size()) << answer.value;
    // The expected verdict is derived from the rows: for fail-model three checks pass and the
    // fourth does not, so all ends false and the report, state and event must all show a failure.
    bool all = true;
    for (std::size_t i = 0; i < c.checks.size(); ++i) {
      EXPECT_EQ(checks[i]["name"], c.checks[i].name);
      EXPECT_EQ(checks[i]["passed"], c.checks[i].passed) << checks[i];
      c.checks[i].detail(checks[i]["detail"].get<std::string>());
      all = all && c.checks[i].passed;
    }
    EXPECT_EQ(answer.value["report"]["passed"], all);

    // The state is read with the family as typed and the event with its normalized key, so both
    // spellings have to lead to the same records.
    const std::string key = normalize_family_key(c.family).value();
    const json state = state_of(c.family);
    EXPECT_EQ(state["modelFamily"], key);
    EXPECT_EQ(state["upgradeId"], "upg_manual");
    EXPECT_EQ(state["stage"], "preflight");
    // The two records use different words for one outcome. A pass leaves the state at
    // PREFLIGHT_RUNNING while the event says passed; a failure is stored as CANARY_FAILED although
    // the stage is still preflight.
    EXPECT_EQ(state["status"], all ? "PREFLIGHT_RUNNING" : "CANARY_FAILED");
    EXPECT_EQ(state["errorSummary"], all ? json(nullptr) : json("preflight_failed"));
    const json event = last_event(key);
    EXPECT_EQ(event["phase"], "preflight");
    EXPECT_EQ(event["status"], all ? "passed" : "failed");
    // The event keeps the report as text inside a JSON string, so it is parsed before comparing
    // and key order does not matter.
    EXPECT_EQ(json::parse(event["detailJson"].get<std::string>()), answer.value["report"]);
  }
  EXPECT_EQ(harness_.call("trigger_upgrade_preflight", {{"modelFamily", "  "}}).value,
            validation("model_family 不能为空"));
}

// Faults come from the environment only: a worker script that is not there,
// an interpreter that is not there (and nothing else to fall back on).
TEST_F(UpgradeCommandsTest, PreflightFailsOnAMissingScriptOrInterpreter) {
  // No file is created at this path. It keeps the real script's name because the check's detail
  // reports the file name alone.
  env_.set("VESMAR_MLX_SCRIPT", (dir_ / "mlx_ipc_chat.py").string());
  reset_python_runtime_caches();
  Answer answer = harness_.call("trigger_upgrade_preflight", {{"modelFamily", "no-script"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["report"]["passed"], false);
  EXPECT_EQ(answer.value["report"]["checks"][0],
            (json{{"name", "mlx_script_exists"}, {"passed", false}, {"detail", "mlx_ipc_chat.py missing"}}));
  // A missing script does not cut the preflight short: the interpreter check still runs and
  // passes.
  EXPECT_EQ(answer.value["report"]["checks"][1]["passed"], true);
  EXPECT_EQ(state_of("no-script")["errorSummary"], "preflight_failed");

  const std::string python = (dir_ / "python3").string();
  // Neither the named interpreter nor the PATH folder exists. The script variable still points at
  // the missing file from the first half, so the assertions below look at the second and third
  // checks and not at the overall verdict's cause.
  env_.set("VESMAR_PYTHON", python).set("PATH", "/nonexistent");
  reset_python_runtime_caches();
  // /usr/bin/python3.x may import mlx_lm on some machines; then it is chosen.
  if (resolve_python_interpreter().mlx_lm_import_ok) GTEST_SKIP() << "a system interpreter imports mlx_lm here";
  answer = harness_.call("trigger_upgrade_preflight", {{"modelFamily", "no-python"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // With nothing usable found, the detail still names the configured path, which tells the user
  // what was tried.
  EXPECT_EQ(answer.value["report"]["checks"][1],
            (json{{"name", "python_import_mlx_lm"}, {"passed", false}, {"detail", python}}));
  // Without a working interpreter no versions can be read, so both are None and this check fails
  // along with the import.
  EXPECT_EQ(answer.value["report"]["checks"][2],
            (json{{"name", "stack_versions_present"}, {"passed", false}, {"detail", "mlx=None, mlx_lm=None"}}));
  EXPECT_EQ(last_event("no-python")["status"], "failed");
  EXPECT_EQ(state_of("no-python")["status"], "CANARY_FAILED");
}

// Builds a record usable as baseline or as current snapshot. The streaks default to zero, so a row
// that leaves them out cannot fail on the streak limit of 3.
json health(double p95, double ttft, double error_rate, std::uint32_t oom = 0, std::uint32_t queue = 0) {
  return {{"p95LatencyMs", p95}, {"ttftMs", ttft}, {"errorRate", error_rate}, {"oomStreak", oom},
          {"queueTimeoutStreak", queue}};
}

TEST_F(UpgradeCommandsTest, CanaryPromotesThroughTheStagesOrAsksForARollback) {
  // The baseline reads three members; extra ones are ignored.
  const json baseline = health(100, 40, 0.01);
  struct Case {
    // The step is taken from this argument and not from the stored state: the rows jump from 100
    // back to 25 for the same family, and the answer must follow.
    std::uint32_t percent;
    json current;
    std::uint32_t next;
    std::string action;
    std::string status;
    std::vector<std::string> reasons;
  };
  // Default thresholds: p95 +15 %, ttft +20 %, error rate above 0.02 and the baseline's + 0.01, streaks of 3.
  const std::vector<Case> cases = {
      {0, health(110, 44, 0.01), 10, "promote", "CANARY_RUNNING", {}},
      {10, health(114, 47, 0.02, 2, 2), 25, "promote", "CANARY_RUNNING", {}},
      {50, health(100, 40, 0.0), 100, "promote", "STABLE", {}},
      {100, health(100, 40, 0.0), 100, "stable", "STABLE", {}},
      {25, health(116, 49, 0.01), 25, "rollback", "CANARY_FAILED", {"p95_latency_regressed", "ttft_regressed"}},
      {25, health(100, 40, 0.05, 3, 2), 25, "rollback", "CANARY_FAILED", {"error_rate_regressed", "oom_streak_exceeded"}},
  };
  // Against the baseline the limits are 115 ms, 48 ms and 0.02. The second row stays within them
  // with 114, 47, 0.02 and streaks of 2. The fifth fails with 116 and 49, and the sixth with a
  // rate of 0.05 and an out-of-memory streak that reaches 3, while its queue streak of 2 still
  // passes. A rollback keeps the percent where it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + " " + c.current.dump());
    const Answer answer = harness_.call(
        "evaluate_upgrade_canary",
        {{"modelFamily", "Qwen"}, {"currentPercent", c.percent}, {"baseline", baseline}, {"current", c.current}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["currentPercent"], c.percent);
    EXPECT_EQ(answer.value["nextPercent"], c.next);
    EXPECT_EQ(answer.value["action"], c.action);
    EXPECT_EQ(answer.value["gate"], (json{{"passed", c.reasons.empty()}, {"reasons", c.reasons}}));
    // The stored summary is the reasons joined by commas without spaces, in the gate's order, as
    // in p95_latency_regressed,ttft_regressed.
    std::string summary;
    for (const std::string& reason : c.reasons) summary += (summary.empty() ? "" : ",") + reason;
    // The canary was sent Qwen and is read back as qwen, so the family's letter case must not
    // split its records.
    const json state = state_of("qwen");
    EXPECT_EQ(state["status"], c.status);
    EXPECT_EQ(state["stage"], "canary");
    EXPECT_EQ(state["errorSummary"], c.reasons.empty() ? json(nullptr) : json(summary));
    const json event = last_event("qwen");
    EXPECT_EQ(event["phase"], "canary");
    EXPECT_EQ(event["status"], c.action);
    EXPECT_EQ(event["upgradeId"], state["upgradeId"]);
  }
  // The reply's keys are in alphabetical order at every level.
  const Answer failed = harness_.call(
      "evaluate_upgrade_canary",
      {{"modelFamily", "qwen"}, {"currentPercent", 10}, {"baseline", baseline}, {"current", health(200, 40, 0)}});
  EXPECT_EQ(failed.value.dump(),
            R"({"action":"rollback","currentPercent":10,"gate":{"passed":false,"reasons":["p95_latency_regressed"]},)"
            R"("nextPercent":10})");

  // The gate reads the stored thresholds: a looser p95 ratio lets the same snapshot through.
  json thresholds = harness_.call("get_upgrade_safety_config").value;
  // A ratio of 1.0 raises the limit to 100 + 100 = 200, so the 200 ms refused above now sits
  // exactly on it and passes. The whole configuration is sent back with this one member changed,
  // which keeps the other limits as they were.
  thresholds["p95RegressRatio"] = 1.0;
  ASSERT_TRUE(harness_.call("set_upgrade_safety_config", {{"payload", thresholds}}).ok);
  const Answer looser = harness_.call(
      "evaluate_upgrade_canary",
      {{"modelFamily", "qwen"}, {"currentPercent", 10}, {"baseline", baseline}, {"current", health(200, 40, 0)}});
  EXPECT_EQ(looser.value["action"], "promote");
}

// A value exactly at its limit passes and the smallest step over it fails,
// also where the limit rounds below its decimal value in floating point
// (100 x 1.15, 12 x 1.2, 0.06 + 0.01).
TEST_F(UpgradeCommandsTest, CanaryLimitsHoldExactlyAtTheBoundary) {
  struct Case {
    json baseline;
    json current;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {health(100, 40, 0.01), health(115, 40, 0.01), {}},
      {health(100, 40, 0.01), health(115.01, 40, 0.01), {"p95_latency_regressed"}},
      {health(100, 12, 0.01), health(100, 14.4, 0.01), {}},
      {health(100, 12, 0.01), health(100, 14.41, 0.01), {"ttft_regressed"}},
      {health(100, 40, 0.06), health(100, 40, 0.07), {}},
      {health(100, 40, 0.06), health(100, 40, 0.0701), {"error_rate_regressed"}},
      {health(100, 40, 0.0), health(100, 40, 0.02), {}},
  };
  // In doubles 100 x 1.15 is slightly below 115, so a bare greater-than would refuse the first
  // row. The slack that prevents this must stay far smaller than the steps tested, the finest
  // being 0.07 to 0.0701. In the last row 0.02 is over the baseline's 0 + 0.01 but not over 0.02,
  // and passes because both must be exceeded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseline.dump() + " -> " + c.current.dump());
    const Answer answer = harness_.call(
        "evaluate_upgrade_canary",
        {{"modelFamily", "qwen"}, {"currentPercent", 10}, {"baseline", c.baseline}, {"current", c.current}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["gate"], (json{{"passed", c.reasons.empty()}, {"reasons", c.reasons}}));
    EXPECT_EQ(answer.value["action"], c.reasons.empty() ? "promote" : "rollback");
  }
}

TEST_F(UpgradeCommandsTest, CanaryRefusesHealthRecordsItCannotRead) {
  // Arguments that cannot be read are answered as a plain string naming the argument, unlike the
  // ValidationError object given for a blank family.
  const auto refusal = [&](const std::string& key, const std::string& reason) {
    return json("invalid args `" + key + "` for command `evaluate_upgrade_canary`: " + reason);
  };
  json no_ttft = health(1, 1, 0);
  no_ttft.erase("ttftMs");
  json negative_streak = health(1, 1, 0);
  negative_streak["oomStreak"] = -1;
  json text_rate = health(1, 1, 0);
  text_rate["errorRate"] = "0.1";
  // Used twice: refused as the current snapshot, where streaks are required, and accepted as a
  // baseline further down.
  json streakless = health(1, 1, 0);
  streakless.erase("queueTimeoutStreak");
  struct Case {
    json baseline;
    json current;
    json expected;
  };
  const std::vector<Case> cases = {
      {no_ttft, health(1, 1, 0), refusal("baseline", "missing field `ttftMs`")},
      {text_rate, health(1, 1, 0), refusal("baseline", "invalid type: string \"0.1\", expected f64")},
      {health(1, 1, 0), negative_streak, refusal("current", "invalid value: integer `-1`, expected u32")},
      {health(1, 1, 0), streakless, refusal("current", "missing field `queueTimeoutStreak`")},
      {json::array(), health(1, 1, 0), refusal("baseline", "invalid type: sequence, expected a map")},
  };
  // One family serves all the rows, so a single look at its state and events afterwards covers
  // every refusal.
  const auto call = [&](const json& baseline, const json& current) {
    return harness_.call("evaluate_upgrade_canary",
                         {{"modelFamily", "refusals"}, {"currentPercent", 0}, {"baseline", baseline}, {"current", current}});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseline.dump() + " " + c.current.dump());
    const Answer answer = call(c.baseline, c.current);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.expected);
  }
  // A refused record moves no state and writes no event.
  EXPECT_EQ(state_of("refusals"), nullptr);
  // Has to come before the accepted call below, which evaluates a canary for this same family.
  EXPECT_EQ(harness_.call("get_upgrade_report", {{"modelFamily", "refusals"}}).value["events"], json::array());
  // A baseline needs no streaks.
  const Answer accepted = call(streakless, health(1, 1, 0));
  EXPECT_TRUE(accepted.ok) << accepted.value;
  EXPECT_EQ(accepted.value["action"], "promote");
  // Both records are readable here, so the blank family is the one thing left to refuse.
  EXPECT_EQ(harness_.call("evaluate_upgrade_canary", {{"modelFamily", " "}, {"currentPercent", 0},
                                                      {"baseline", health(1, 1, 0)}, {"current", health(1, 1, 0)}})
                .value,
            validation("model_family 不能为空"));
}

// A failed canary is followed by the rollback: the family's last-known-good
// profile is written for the model, or, without one, the family is in safe mode.
TEST_F(UpgradeCommandsTest, AFailedCanaryRollsBackToTheLastKnownGoodProfile) {
  // Only llama gets an active snapshot. The gemma case depends on the table holding none for it.
  exec_sql(*fixture_.states->store,
           "INSERT INTO lkg_snapshot (model_family, model_hash, profile_json, active, created_at_ms) VALUES "
           "('llama', 'h', '{\"maxKvSize\":2048}', 1, 1)");
  struct Case {
    std::string family;
    bool restored;
    std::string status;
    // JSON rather than a string, so that a row can expect null when the rollback leaves no error.
    json error_summary;
  };
  const std::vector<Case> cases = {
      {"llama", true, "ROLLBACK_DONE", nullptr},
      {"gemma", false, "SAFE_MODE", "lkg_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    // The latencies and error rate equal the baseline's, so the queue streak of 5, past the limit
    // of 3, is the sole cause of this failure.
    const Answer canary = harness_.call("evaluate_upgrade_canary", {{"modelFamily", c.family},
                                                                    {"currentPercent", 25},
                                                                    {"baseline", health(100, 40, 0)},
                                                                    {"current", health(100, 40, 0, 0, 5)}});
    ASSERT_EQ(canary.value["action"], "rollback") << canary.value;
    // Read before the rollback, which rewrites the state this id comes from; the comparison below
    // needs the earlier value.
    const std::string upgrade_id = state_of(c.family)["upgradeId"];
    const std::string model = "org/" + c.family + "-7b";
    const Answer rollback = harness_.call("trigger_upgrade_rollback", {{"modelFamily", c.family}, {"modelId", model}});
    ASSERT_TRUE(rollback.ok) << rollback.value;
    // The answer is true when a profile was restored and false when the family went to safe mode.
    // Having nothing to restore is not a command failure, so ok holds in both cases.
    EXPECT_EQ(rollback.value, c.restored);
    const json state = state_of(c.family);
    EXPECT_EQ(state["status"], c.status);
    EXPECT_EQ(state["stage"], "rollback");
    EXPECT_EQ(state["errorSummary"], c.error_summary);
    EXPECT_EQ(state["upgradeId"], upgrade_id);  // the same upgrade, rolled back
    // Shows whether the rollback reached the model itself: 2048 can be traced to the seeded
    // snapshot, and null means no profile was written for gemma's model.
    const Answer profile = harness_.call("get_mlx_model_profile", {{"modelId", model}});
    ASSERT_TRUE(profile.ok) << profile.value;
    if (c.restored) {
      EXPECT_EQ(profile.value["maxKvSize"], 2048) << profile.value;
    } else {
      EXPECT_EQ(profile.value, nullptr);
    }
  }
}

}  // namespace
}  // namespace norvix::commands
