// The dispatcher: name matching, taking arguments, answer forms, lanes and
// the answered-once rule, on a real lane thread and pool.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log_setup.h"
#include "base/metal_pool.h"
#include "commands/catalogue.h"
#include "commands/cells_guard.h"
#include "commands/command_body.h"
#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "inference/mlx_profile.h"
#include "inference/resident_worker.h"
#include "support/temp_dir.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::Answer;
using test::CellsGuard;
using test::CommandStates;
using test::DispatchHarness;

// Runs commands through a dispatcher and pins which names it takes, what it answers and on which
// thread. Most tests build a DispatchHarness, walk a table of cases and compare the ok flag and
// the value; its call() blocks until the first answer, so the cases of one table run one after
// another. The test for dropped jobs builds its own Dispatcher, with lanes that run nothing.
// missing_key() spells the refusal for an absent argument, in which the command and the key both
// appear twice.
std::string missing_key(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command " +
         std::string(command) + " missing required key " + std::string(key);
}

TEST(DispatcherTest, MatchesWholeNamesByteForByte) {
  DispatchHarness harness;
  struct Case {
    std::string name;
    bool handled;
  };
  // The near misses are what matter here: a prefix of a known name, another letter case, a leading
  // or trailing space and the empty name are all declined, so a lookup that trims or folds case
  // would fail.
  const std::vector<Case> cases = {
      {"get_models", true}, {"get_model_detail", true}, {"get_model", false}, {"Greet", false},
      {"greet ", false},    {" greet", false},          {"", false},          {"greet", true},
  };
  for (const Case& c : cases) {
    // The same object carries both `name` and `modelId`, so one set of arguments can go to each
    // name in the table. A declined name gives a null record.
    auto record = harness.send(c.name, json{{"name", "x"}, {"modelId", "m"}});
    EXPECT_EQ(record != nullptr, c.handled) << c.name;
    // Waits for an answer without looking at its ok flag: this test is about matching names, not
    // about whether the command succeeds.
    if (record) record->wait();
  }
}

TEST(DispatcherTest, GreetAnswersTheGreetingAndIgnoresExtraMembers) {
  DispatchHarness harness;
  struct Case {
    json args;
    std::string expected;
  };
  // An empty name is still a value, not a missing key. Quotes, line breaks and markup come back as
  // they were sent, with no escaping.
  const std::vector<Case> cases = {
      {{{"name", "Ada"}}, "Hello, Ada! 欢迎使用 Norvix。"},
      {{{"name", ""}}, "Hello, ! 欢迎使用 Norvix。"},
      {{{"name", "李"}, {"locale", "zh"}, {"extra", {1, 2}}}, "Hello, 李! 欢迎使用 Norvix。"},
      {{{"name", "\"quoted\"\n</script>"}}, "Hello, \"quoted\"\n</script>! 欢迎使用 Norvix。"},
  };
  for (const Case& c : cases) {
    const Answer answer = harness.call("greet", c.args);
    EXPECT_TRUE(answer.ok) << c.args;
    EXPECT_EQ(answer.value, json(c.expected)) << c.args;
  }
}

// Argument failures are always plain strings, whatever the command's own form.
TEST(DispatcherTest, RefusesArgumentsThatCannotBeTaken) {
  DispatchHarness harness;
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  const std::string enabled = "invalid args `enabled` for command `set_mlx_resident_worker_enabled`: ";
  const std::string kv = "invalid args `kvBits` for command `set_mlx_ipc_prefs`: ";
  const std::string lines = "invalid args `maxLines` for command `get_app_log_tail`: ";
  // "invalid type" stands for the wrong kind of JSON value, "invalid value" for an integer outside
  // the range. For a u32, 4294967296 is one past the largest value and gets the second form, while
  // 4.0 gets the first although it is whole. Keys match by exact case, so `sessionid` leaves
  // `sessionId` missing. In a list the refusal names the bad element, here the integer `2`, not
  // the whole array.
  const std::vector<Case> cases = {
      {"get_chat_session", json::object(), missing_key("get_chat_session", "sessionId")},
      {"get_chat_session", {{"sessionid", "s"}}, missing_key("get_chat_session", "sessionId")},
      {"greet", json::object(), missing_key("greet", "name")},
      {"search_models", {{"query", nullptr}}, "invalid args `query` for command `search_models`: "
                                             "invalid type: null, expected a string"},
      {"greet", {{"name", 5}}, "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
      {"set_mlx_resident_worker_enabled", {{"enabled", "true"}},
       enabled + "invalid type: string \"true\", expected a boolean"},
      {"set_mlx_resident_worker_enabled", {{"enabled", 1}}, enabled + "invalid type: integer `1`, expected a boolean"},
      {"set_mlx_ipc_prefs", {{"kvBits", -1}}, kv + "invalid value: integer `-1`, expected u32"},
      {"set_mlx_ipc_prefs", {{"kvBits", 1.5}}, kv + "invalid type: floating point `1.5`, expected u32"},
      {"set_mlx_ipc_prefs", {{"kvBits", 4.0}}, kv + "invalid type: floating point `4.0`, expected u32"},
      {"set_mlx_ipc_prefs", {{"kvBits", 4294967296ULL}}, kv + "invalid value: integer `4294967296`, expected u32"},
      {"set_mlx_ipc_prefs", {{"kvBits", "4"}}, kv + "invalid type: string \"4\", expected u32"},
      {"get_app_log_tail", {{"maxLines", -5}}, lines + "invalid value: integer `-5`, expected u64"},
      {"get_app_log_tail", {{"maxLines", 2.5}}, lines + "invalid type: floating point `2.5`, expected u64"},
      {"set_mlx_metal_memory_pool_fraction", {{"fraction", "0.5"}},
       "invalid args `fraction` for command `set_mlx_metal_memory_pool_fraction`: "
       "invalid type: string \"0.5\", expected f64"},
      {"search_hf_models", {{"query", "q"}, {"tags", {"a", 2}}},
       "invalid args `tags` for command `search_hf_models`: invalid type: integer `2`, expected a string"},
      {"run_perf_chat_load", {{"config", "port=1"}},
       "invalid args `config` for command `run_perf_chat_load`: invalid type: string \"port=1\", expected a map"},
      {"save_chat_session", {{"id", "a"}, {"modelId", "m"}, {"messages", json::object()}},
       "invalid args `messages` for command `save_chat_session`: invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    // A refused argument is an answer, not a declined call. Were the name unknown, call() would
    // return the text "declined" and the comparison below would fail.
    const Answer answer = harness.call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.value, json(c.expected)) << c.command << " " << c.args;
  }
}

// Values at their limits reach the bodies of built commands.
TEST(DispatcherTest, ValuesAtTheirLimitsReachTheBody) {
  // Declared before the harness and so destroyed after it: the harness joins both lanes in its
  // destructor, and no job is left running when these states go.
  CommandStates fixture;
  CellsGuard cells;
  DispatchHarness harness(fixture.states);
  struct Case {
    std::string command;
    json args;
    std::function<void(const json& answer)> check;
  };
  // The limits are those of u32, and the body may narrow them further: 4294967295 weeks come back
  // as 12, and a fraction of 1, sent as an integer, is held as 0.98. Zero and null differ:
  // kvGroupSize 0 is kept as 0, while a null quantizedKvStart becomes nullopt.
  const std::vector<Case> cases = {
      {"get_upgrade_report", json::object(), [](const json& a) { EXPECT_EQ(a["modelFamily"], nullptr); }},
      {"get_upgrade_report", {{"modelFamily", nullptr}, {"limit", nullptr}},
       [](const json& a) { EXPECT_EQ(a["events"], json::array()); }},
      {"get_autonomy_weekly_report", {{"weeks", 4294967295ULL}}, [](const json& a) { EXPECT_EQ(a["weeks"], 12); }},
      {"set_mlx_ipc_prefs", {{"kvBits", 4294967295ULL}, {"kvGroupSize", 0}, {"quantizedKvStart", nullptr}},
       [](const json&) { EXPECT_EQ(read_global_mlx_ipc_prefs(), (MlxIpcPrefs{4294967295U, 0, std::nullopt})); }},
      {"set_mlx_metal_memory_pool_fraction", {{"fraction", 1}},
       [](const json&) { EXPECT_EQ(metal_memory_pool_fraction(), 0.98); }},
      {"set_mlx_metal_memory_pool_fraction", {{"fraction", 0.75}},
       [](const json&) { EXPECT_EQ(metal_memory_pool_fraction(), 0.75); }},
      {"set_mlx_resident_worker_enabled", {{"enabled", false}}, [](const json&) { EXPECT_FALSE(resident_worker_enabled()); }},
      {"evaluate_upgrade_canary",
       {{"modelFamily", "limits"}, {"currentPercent", 4294967295ULL},
        {"baseline", {{"p95LatencyMs", 0}, {"ttftMs", 0}, {"errorRate", 0}}},
        {"current", {{"p95LatencyMs", 1e308}, {"ttftMs", 0}, {"errorRate", 0}, {"oomStreak", 0},
                     {"queueTimeoutStreak", 4294967295ULL}}}},
       [](const json& a) {
         // The largest u32 comes back unchanged, with no wrap to a negative number.
         EXPECT_EQ(a["currentPercent"], 4294967295ULL);
         // Exactly one reason is expected, although the p95 latency goes from 0 in the baseline to
         // 1e308; a latency reason in the list would fail this.
         EXPECT_EQ(a["gate"]["reasons"], json::array({"queue_timeout_streak_exceeded"}));
       }},
  };
  for (const Case& c : cases) {
    // The checks are lambdas that don't know their own case, so the trace is what names the
    // command and arguments when one fails.
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const Answer answer = harness.call(c.command, c.args);
    EXPECT_TRUE(answer.ok) << answer.value;
    // Runs after the answer has arrived, so a setter's body is done before the check reads the
    // cell from the test thread.
    c.check(answer.value);
  }
}

TEST(DispatcherTest, BytesPayloadFailsAtTheFirstValueParameter) {
  DispatchHarness harness;
  commands::CommandCall call;
  call.body = std::vector<std::uint8_t>{1, 2, 3};
  // send_call() takes the call by value and sets the name and the answer on its copy, so the same
  // bytes can be sent again below under another name.
  const Answer answer = harness.send_call("greet", call)->wait();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, json("command greet expected a value for key name but the IPC call used a bytes payload"));

  // Without value parameters there is nothing to read from the bytes.
  const Answer no_values = harness.send_call("get_mlx_bootstrap_status", call)->wait();
  EXPECT_TRUE(no_values.ok);
  EXPECT_TRUE(no_values.value["phase"].is_string()) << no_values.value;
}

TEST(DispatcherTest, SyncCommandsRunOnTheLaneAndAsyncOnesOnThePool) {
  DispatchHarness harness;
  struct Case {
    std::string command;
    json args;
  };
  const std::vector<Case> cases = {
      {"get_mlx_ipc_prefs", json::object()},
      {"get_chat_session", {{"sessionId", "s"}}},
      {"greet", {{"name", "n"}}},
      {"get_cluster_status", json::object()},
  };
  for (const Case& c : cases) {
    // The expected lane comes from the catalogue, so the test follows a command whose `sync` flag
    // changes. The result is used unchecked: names added to the table must be in the catalogue.
    const bool sync = find_command(c.command)->sync;
    const Answer answer = harness.call(c.command, c.args);
    // Rules out a job run inline in dispatch(), which would block the caller.
    EXPECT_NE(answer.thread, std::this_thread::get_id()) << c.command;
    // Compares two booleans, so it fails both when a sync command leaves the lane and when an
    // async one lands on it.
    EXPECT_EQ(answer.thread == harness.lane_thread(), sync) << c.command;
  }
}

TEST(DispatcherTest, SyncCommandsAreAnsweredInArrivalOrderOncePerCall) {
  CellsGuard cells;
  DispatchHarness harness;
  std::vector<std::shared_ptr<test::CallRecord>> records;
  // Even rounds write kvBits and odd rounds read the preferences, which gives ten calls of each
  // kind, interleaved, without waiting for any answer in between.
  for (int i = 0; i < 20; ++i) {
    records.push_back(i % 2 ? harness.send("get_mlx_ipc_prefs") : harness.send("set_mlx_ipc_prefs", json{{"kvBits", i}}));
  }
  // Joins the lanes before counting. Without it a second answer could arrive after its count was
  // taken and go unseen.
  harness.drain();
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]->count(), 1u) << i;
    if (i > 0) {
      // The numbers come from one counter shared by the harness's calls, so rising numbers mean
      // the answers arrived in the order of sending. wait() reads a shared future and may be
      // called twice on the same record, as happens here for neighbours.
      EXPECT_LT(records[i - 1]->wait().sequence, records[i]->wait().sequence) << i;
    }
  }
}

TEST(DispatcherTest, EveryCallIsAnsweredOnceEvenWhenItsJobIsDropped) {
  auto answers = std::make_shared<std::vector<json>>();
  // Two ways to lose a job: the sync lane takes it and destroys it without running it, and the
  // pool throws instead of taking it. Neither starts a thread, so the vector of answers needs no
  // lock.
  Dispatcher dispatcher(std::make_shared<AppStates>(), {}, [](std::function<void()>) {},
                        [](std::function<void()>) { throw std::runtime_error("pool stopped"); });
  for (const std::string name : {"get_mlx_ipc_prefs", "greet"}) {
    CommandCall call;
    call.name = name;
    call.body = json{{"name", "n"}};
    call.answer = [answers](bool ok, json value) {
      EXPECT_FALSE(ok);
      answers->push_back(std::move(value));
    };
    // True means the name was known, not that the job ran; the failure reaches the caller through
    // the answer, and the exception must not leave dispatch().
    EXPECT_TRUE(dispatcher.dispatch(std::move(call)));
  }
  ASSERT_EQ(answers->size(), 2u);
  // Both answers use the command's own error form: plain text for get_mlx_ipc_prefs, an object
  // with an `Internal` member for greet.
  EXPECT_EQ((*answers)[0], json("command get_mlx_ipc_prefs was dropped before it answered"));
  EXPECT_EQ((*answers)[1], DispatchHarness::internal("command greet was dropped before it answered"));
}

TEST(DispatcherTest, LogsNameAndOutcomeNeverArguments) {
  test::TempDir dir;
  const auto log_path = dir / "commands.log";
  {
    log::LogOutput out;
    out.console = nullptr;
    out.file = log_path;
    out.filter = *log::LogFilter::parse("debug");
    // Declared before the states and the harness, so it outlives them in this block and the jobs
    // still have logging. The file is read after the block has ended the guard.
    std::optional<log::LogGuard> guard = log::install_logging(out);
    ASSERT_TRUE(guard);
    CommandStates fixture;
    DispatchHarness harness(fixture.states);
    // The three calls produce the three outcomes looked for below: a usable family succeeds, a
    // blank one is an error of the command, and text for a boolean is refused as an argument.
    harness.call("get_upgrade_state", {{"modelFamily", "secret-session-7f3a"}});
    harness.call("get_upgrade_state", {{"modelFamily", " "}, {"extra", "secret-extra-40d1"}});
    harness.call("set_mlx_resident_worker_enabled", {{"enabled", "secret-flag-91c2"}});
    harness.drain();
  }
  const std::string lines = test::read_file(log_path);
  EXPECT_NE(lines.find("get_upgrade_state"), std::string::npos);
  for (const char* outcome : {"ok", "error", "arguments refused"}) {
    EXPECT_NE(lines.find("\"outcome\":\"" + std::string(outcome) + "\""), std::string::npos) << outcome << "\n" << lines;
  }
  // The flag is the subtle one: a refusal's answer quotes the text it received, so logging that
  // answer would leak the argument.
  for (const char* secret : {"secret-session-7f3a", "secret-extra-40d1", "secret-flag-91c2"}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace norvix::commands
