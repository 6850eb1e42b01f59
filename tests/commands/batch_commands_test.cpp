// Batch completions through the real dispatcher against the fault-injecting
// fake workers: the merged road in one batch exchange (and its failure), a
// prompt over the limits sending the run to the per-request road without
// leaving failed turns, the per-request road's cap and answer order, and the
// statistics of the last run.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_log_capture.h"
#include "commands/batch_commands.h"
#include "commands/chat_fixture.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "inference/worker_exchanges.h"
#include "server/program_stop.h"
#include "support/eventually.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"
#include "support/worker_hold.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::ChannelDispatcher;
using test::ChatStates;

const json kZeroStats = {{"avg_latency_ms", 0.0},  {"failed_requests", 0},   {"successful_requests", 0},
                         {"throughput_tokens_per_sec", 0.0}, {"total_duration_ms", 0}, {"total_requests", 0}};

json request(const std::string& id, const std::string& prompt, const std::optional<std::string>& model) {
  json r = {{"id", id}, {"prompt", prompt}};
  if (model) r["model_id"] = *model;
  return r;
}

TEST(BatchCommandsTest, ParallelCapComesFromTheEnvironmentWithinOneToFour) {
  test::ScopedEnv env;
  const struct {
    std::optional<std::string> value;
    std::uint32_t cap;
  } cases[] = {{std::nullopt, 1}, {"0", 1}, {"many", 1}, {" 3", 1}, {"3", 3}, {"4", 4}, {"10", 4}, {"-2", 1}};
  for (const auto& c : cases) {
    env.set("VESMAR_BATCH_MAX_PARALLEL", c.value);
    EXPECT_EQ(batch_max_parallel(), c.cap) << c.value.value_or("unset");
  }
}

// The fake workers on both roads; the resident one is switched on.
class BatchFakeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("VESMAR_MODEL_PATH", std::nullopt)
        .set("VESMAR_BATCH_MAX_PARALLEL", std::nullopt)
        .set("FAKE_HOLD_DIR", hold_.dir());
    set_resident_worker_switch(true);
    resolve_python_interpreter();
    test::write_file(fixture_.dir.path() / "fake/config.json", "{}");
    fixture_.load("org/fake", (fixture_.dir.path() / "fake").string());
  }
  void TearDown() override { shutdown_resident_worker(); }

  test::WorkerHold hold_;
  test::ScopedEnv env_;
  ChatStates fixture_;
};

TEST_F(BatchFakeWorkerTest, OneModelGoesInOneBatchExchangeAndItsFailureFailsEveryItem) {
  ChannelDispatcher dispatcher(fixture_.states);
  EXPECT_EQ(dispatcher.call("get_batch_stats", json::object())->value, kZeroStats);

  const json same_model = {request("a", "one", "org/fake"), request("b", "two", " org/fake"),
                           request("c", "three", "org/fake ")};
  auto merged = dispatcher.call("batch_completions", {{"requests", same_model}});
  ASSERT_TRUE(merged->ok) << merged->value;
  const json& items = merged->value["responses"];
  ASSERT_EQ(items.size(), 3u);
  const char* texts[] = {"echo:a:one", "echo:b:two", "echo:c:three"};  // rows of one batch_generate line
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i]["text"], texts[i]);
    EXPECT_EQ(items[i]["success"], true);
    EXPECT_EQ(items[i]["duration_ms"], items[0]["duration_ms"]);
  }
  const json stats = merged->value["stats"];
  EXPECT_EQ(stats["successful_requests"], 3);
  EXPECT_EQ(dispatcher.call("get_batch_stats", json::object())->value, stats);

  // The first prompt's words fail the whole exchange: every item carries the
  // same error, so all three were in it.
  const json failing = {request("a", "batch_bare_error", "org/fake"), request("b", "two", "org/fake"),
                        request("c", "three", "org/fake")};
  auto failed = dispatcher.call("batch_completions", {{"requests", failing}});
  ASSERT_TRUE(failed->ok) << failed->value;
  const json& failed_items = failed->value["responses"];
  ASSERT_EQ(failed_items.size(), 3u);
  for (const json& item : failed_items) {
    EXPECT_EQ(item["success"], false);
    EXPECT_EQ(item["text"], "");
    EXPECT_EQ(item["error"], "ipc_error|unknown");
    EXPECT_EQ(item["tokens_generated"], 0);
    EXPECT_EQ(item["duration_ms"], failed_items[0]["duration_ms"]);
    EXPECT_LE(item["duration_ms"].get<std::uint64_t>(), failed->value["stats"]["total_duration_ms"].get<std::uint64_t>());
  }
  EXPECT_EQ(failed->value["stats"]["failed_requests"], 3);
  EXPECT_EQ(failed->value["stats"]["throughput_tokens_per_sec"], 0.0);

  // An empty run answers zeros and keeps the last run's statistics.
  auto empty = dispatcher.call("batch_completions", {{"requests", json::array()}});
  EXPECT_EQ(empty->value, json({{"responses", json::array()}, {"stats", kZeroStats}}));
  EXPECT_EQ(dispatcher.call("get_batch_stats", json::object())->value, failed->value["stats"]);

  const auto usage = fixture_.usage();
  EXPECT_TRUE(usage.active_turns.empty());
  ASSERT_EQ(usage.recent_turns.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(usage.recent_turns[i].error, "ipc_error|unknown");
  for (std::size_t i = 3; i < 6; ++i) EXPECT_TRUE(usage.recent_turns[i].success);
}

TEST_F(BatchFakeWorkerTest, APromptOverTheLimitsTakesTheRunPerRequestWithoutFailedTurns) {
  ChannelDispatcher dispatcher(fixture_.states);
  const std::string oversized(54'525'953, 'w');  // one byte past the weighted limit
  const json requests = {request("a", "first", "org/fake"), request("big", oversized, "org/fake"),
                         request("c", "third", "org/fake")};
  auto call = dispatcher.call("batch_completions", {{"requests", requests}});
  ASSERT_TRUE(call->ok) << call->value;
  const json& items = call->value["responses"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["text"], "echo:first");  // the resident worker's single generate
  EXPECT_EQ(items[2]["text"], "echo:third");
  EXPECT_EQ(items[1]["success"], false);
  EXPECT_EQ(items[1]["error"],
            "参数错误: Prompt too large (weighted ~52 MiB > limit ~52 MiB). Shorten the conversation or reduce "
            "attachments. / 上下文过大（加权约 52 MiB，上限约 52 MiB），请缩短对话或减少附件。");
  const auto usage = fixture_.usage();
  EXPECT_TRUE(usage.active_turns.empty());
  ASSERT_EQ(usage.recent_turns.size(), 2u);  // the two prompts that ran, nothing else
  for (const auto& turn : usage.recent_turns) EXPECT_TRUE(turn.success) << turn.error.value_or("");
}

// The merged road writes the worker's statistics of the batch once, as JSON
// text, and writes nothing when the worker gave none.
TEST_F(BatchFakeWorkerTest, TheWorkersBatchStatisticsAreLoggedWithTheMergedRun) {
  ChannelDispatcher dispatcher(fixture_.states);
  const struct {
    const char* first_prompt;
    std::vector<std::string> stats;  // the batch_stats field of each event
  } cases[] = {
      {"one", {R"({"calls":1,"generation_tokens":4,"prompt_tokens":2})"}},
      {"batch_no_stats", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_prompt);
    test::AppLogCapture log;
    const json requests = {request("a", c.first_prompt, "org/fake"), request("b", "two", "org/fake")};
    auto call = dispatcher.call("batch_completions", {{"requests", requests}});
    ASSERT_TRUE(call->ok) << call->value;
    ASSERT_EQ(call->value["responses"][0]["success"], true) << call->value;
    std::vector<std::string> stats;
    for (const json& line : test::AppLogCapture::of_target(log.take(), "mlx_resident")) {
      if (line["fields"]["message"] == "batch_completions mlx batch_stats") {
        stats.push_back(line["fields"]["batch_stats"].get<std::string>());
      }
    }
    EXPECT_EQ(stats, c.stats);
  }
}

// Mixed models run per request: never more than two workers at once with a
// cap of two, a prompt without model failing alone, answers in request order
// although later prompts finish first.
// A merged run whose worker shows progress (a long generation) outlasts the
// read time-out (here 1 s); one still in progress when the wall clock (here
// 5 s) runs out fails every item then, and the next run is served at once.
TEST_F(BatchFakeWorkerTest, ProgressOutlastsTheReadTimeOutButNotTheWallClock) {
  env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000").set("VESMAR_CHAT_TIMEOUT_SECS", "5");
  ChannelDispatcher dispatcher(fixture_.states);
  auto run = [&](const std::string& first) {
    auto call = dispatcher.call("batch_completions",
                                {{"requests", {request("a", first, "org/fake"), request("b", "two", "org/fake")}}});
    EXPECT_TRUE(call->ok) << call->value;
    return call->value["responses"];
  };
  const auto long_answer = run("work 2.5");
  ASSERT_EQ(long_answer.size(), 2u);
  EXPECT_EQ(long_answer[0]["text"], "echo:a:work 2.5") << long_answer[0];
  EXPECT_EQ(long_answer[1]["text"], "echo:b:two") << long_answer[1];

  for (const json& item : run("work 60")) {
    EXPECT_EQ(item["success"], false);
    EXPECT_EQ(item["error"], "ipc_read_timeout|caller deadline passed");
  }
  const auto next = run("one");
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0]["text"], "echo:a:one") << next[0];
}

// The merged run's wait for a worker busy with other requests (its slot held
// here) takes the program's stop as its cancellation: the stop ends it at
// once, long before the run's wall clock (the chat time-out, 900 s), and
// nothing starts after it.
TEST_F(BatchFakeWorkerTest, TheProgramsStopEndsAMergedRunWaitingForABusyWorker) {
  ChannelDispatcher dispatcher(fixture_.states);
  ASSERT_TRUE(dispatcher.call("batch_completions", {{"requests", {request("a", "one", "org/fake")}}})->ok);
  auto busy = lock_resident_slot(std::chrono::seconds(60));
  ASSERT_TRUE(busy.has_value());
  auto run = std::async(std::launch::async, [&] {
    return dispatcher.call("batch_completions",
                           {{"requests", {request("a", "one", "org/fake"), request("b", "two", "org/fake")}}});
  });
  ASSERT_TRUE(test::eventually([] { return resident_slot_waiters() == 1; })) << "the run never waited for the slot";
  stop_worker_exchanges({.grace = std::chrono::milliseconds(5000), .child_grace = std::chrono::milliseconds(1000)});
  // The test's own wait is long; the slot is let go after it either way, so a run that hung ends too.
  const bool ended = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  busy.reset();
  const auto answer = run.get();
  EXPECT_TRUE(resume_worker_exchanges());
  ASSERT_TRUE(ended) << "the stop did not end the run's wait for the busy worker";
  ASSERT_TRUE(answer->ok) << answer->value;
  for (const json& item : answer->value["responses"]) {
    EXPECT_EQ(item["success"], false) << item;
    EXPECT_NE(item["error"].get<std::string>().find("the program is stopping"), std::string::npos) << item;
  }
}

// A run begun before the program's stop is work the stop's grace waits for:
// its prompts still waiting when the stop begins (behind a held prompt on the
// per-request road, or for the busy resident worker on the merged road) start
// their exchanges as usual, a per-request child included, and the run answers
// every prompt; the stop's wait returns once the run has ended. A run or a
// desktop chat asked for after the stop began starts no worker.
TEST_F(BatchFakeWorkerTest, ARunBegunBeforeTheProgramsStopCompletesWithinItsGrace) {
  struct Case {
    const char* name;
    bool per_request;
  };
  constexpr Case kCases[] = {{"per-request road, a prompt queued behind a held one", true},
                             {"merged road, the run waiting for the busy worker", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto starts = fixture_.dir.path() / (std::string(c.per_request ? "per" : "merged") + "-starts");
    env_.set("FAKE_START_LOG", starts.string())
        .set("VESMAR_MLX_RESIDENT", c.per_request ? std::optional<std::string>("0") : std::nullopt);
    ChannelDispatcher dispatcher(fixture_.states);
    if (!c.per_request) {
      ASSERT_TRUE(dispatcher.call("batch_completions", {{"requests", {request("w", "warm", "org/fake")}}})->ok);
    }
    auto busy = c.per_request ? std::optional<ResidentSlotGuard>() : lock_resident_slot(std::chrono::seconds(60));
    auto run = std::async(std::launch::async, [&] {
      return dispatcher.call("batch_completions",
                             {{"requests", {request("a", c.per_request ? "hold:a" : "one", "org/fake"),
                                            request("b", "two", "org/fake")}}});
    });
    if (c.per_request) {
      ASSERT_GT(hold_.wait_held("a"), 0);
    } else {
      ASSERT_TRUE(test::eventually([] { return resident_slot_waiters() == 1; })) << "the run never waited";
    }
    ASSERT_TRUE(begin_program_stop());
    const auto workers_at_stop = test::read_file(starts);

    const auto late = dispatcher.call("batch_completions", {{"requests", {request("c", "three", "org/fake")}}});
    ASSERT_TRUE(late->ok) << late->value;
    for (const json& item : late->value["responses"]) {
      EXPECT_EQ(item["success"], false) << item;
      EXPECT_NE(item["error"].get<std::string>().find("the program is stopping"), std::string::npos) << item;
    }
    const auto chat = dispatcher.call(
        "chat_completion", {{"messages", json::array({json{{"role", "user"}, {"content", "hi"}}})}, {"modelId", "org/fake"}});
    EXPECT_FALSE(chat->ok);
    EXPECT_NE(chat->value.dump().find("the program is stopping"), std::string::npos) << chat->value;
    EXPECT_EQ(test::read_file(starts), workers_at_stop) << "a worker started for work asked for after the stop";

    auto stop = std::async(std::launch::async, [] { return stop_work_within_budget(); });
    if (c.per_request) {
      hold_.release("a");
    } else {
      busy.reset();
    }
    const auto answer = run.get();
    EXPECT_EQ(stop.get(), 0u);
    EXPECT_TRUE(resume_program());
    ASSERT_TRUE(answer->ok) << answer->value;
    const json& items = answer->value["responses"];
    ASSERT_EQ(items.size(), 2u);
    for (const json& item : items) EXPECT_EQ(item["success"], true) << item;
    EXPECT_EQ(items[1]["text"], c.per_request ? "echo:two" : "echo:b:two");
    if (c.per_request) {
      // The queued prompt's own child started after the stop began.
      EXPECT_NE(test::read_file(starts).size(), workers_at_stop.size());
    }
  }
}

TEST_F(BatchFakeWorkerTest, MixedModelsRunPerRequestUnderTheCapInRequestOrder) {
  env_.set("VESMAR_MLX_RESIDENT", "0").set("VESMAR_BATCH_MAX_PARALLEL", "2");
  ChannelDispatcher dispatcher(fixture_.states);
  const json requests = {request("a", "hold:a", "org/m1"), request("b", "hold:b", "org/m2"),
                         request("c", "hold:c", "org/m1"), request("d", "no model", "  "),
                         request("e", "hold:e", "org/m2")};
  auto run = std::async(std::launch::async,
                        [&] { return dispatcher.call("batch_completions", {{"requests", requests}}); });
  ASSERT_GT(hold_.wait_held("a"), 0);
  ASSERT_GT(hold_.wait_held("b"), 0);
  EXPECT_FALSE(hold_.held("c") || hold_.held("e"));
  hold_.release("b");
  ASSERT_GT(hold_.wait_held("c"), 0);
  EXPECT_FALSE(hold_.held("e"));
  hold_.release("c");
  ASSERT_GT(hold_.wait_held("e"), 0);  // d failed at once without a worker
  hold_.release("e");
  hold_.release("a");
  auto call = run.get();
  ASSERT_TRUE(call->ok) << call->value;
  const json& items = call->value["responses"];
  ASSERT_EQ(items.size(), 5u);
  const char* ids[] = {"a", "b", "c", "d", "e"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i]["request_id"], ids[i]);
    if (i == 3) continue;
    EXPECT_EQ(items[i]["text"], std::string("echo:hold:") + ids[i]);
    EXPECT_EQ(items[i]["success"], true);
    EXPECT_EQ(items[i]["tokens_generated"], 3);
  }
  EXPECT_EQ(items[3]["success"], false);
  EXPECT_EQ(items[3]["error"], "未指定模型：请在侧栏选中模型后再运行批处理，或为每条请求填写 model_id");
  EXPECT_EQ(items[3]["tokens_generated"], 0);
  EXPECT_EQ(call->value["stats"]["successful_requests"], 4);
  EXPECT_EQ(call->value["stats"]["failed_requests"], 1);
  EXPECT_EQ(fixture_.usage().recent_turns.size(), 4u);
}

}  // namespace
}  // namespace norvix::commands
