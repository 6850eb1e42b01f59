// The program's stop gates every worker exchange by the work that starts it,
// whatever that work is: work begun before the stop's signal runs on through
// the grace (its exchanges, those started after the signal included, end
// with their answers, and the stop waits for them), while work asked for
// after the signal is refused with the stop's text before any worker starts.
// The fault-injecting fake workers hold each exchange until the test lets it
// go; the stop is taken back after each case (resume_program).
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/chat_fixture.h"
#include "engine/live_verifier.h"
#include "engine/mlx_auto_tune.h"
#include "engine/preheat_commands.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "inference/worker_exchanges.h"
#include "performance/chat_load.h"
#include "server/program_stop.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"
#include "support/worker_hold.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::ChannelDispatcher;

// What a starter made of its run: every part of it answered, or the first
// failure's text.
struct Outcome {
  bool ok = false;
  std::string text;
};

Outcome of_call(const std::shared_ptr<test::ChannelCall>& call) { return {call->ok, call->value.dump()}; }

class ProgramStopGate : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("VESMAR_MODEL_PATH", std::nullopt)
        .set("FAKE_HOLD_DIR", hold_.dir());
    set_resident_worker_switch(true);
    resolve_python_interpreter();
    test::write_file(model_, "{}");
    fixture_.states->preheat = std::make_shared<PreheatState>(fixture_.dir.path() / "preheat-usage");
    fixture_.load("org/fake", model_dir());
  }
  void TearDown() override { shutdown_resident_worker(); }

  std::string model_dir() const { return (fixture_.dir.path() / "fake").string(); }

  test::WorkerHold hold_;
  test::ScopedEnv env_;
  test::ChatStates fixture_;
  std::filesystem::path model_ = fixture_.dir.path() / "fake/config.json";
};

TEST_F(ProgramStopGate, WorkBegunBeforeTheSignalRunsOnAndWorkAskedForAfterItStartsNothing) {
  ChannelDispatcher dispatcher(fixture_.states);
  auto& engines = *fixture_.states->models->engines;
  auto& store = *fixture_.states->store;
  const auto chat_args = [](const std::string& content) {
    return json{{"messages", json::array({json{{"role", "user"}, {"content", content}}})}, {"modelId", "org/fake"}};
  };
  struct Starter {
    const char* name;
    // The fake's content for the starter's exchanges: "hold " for the
    // resident worker, "hold:" for a per-request worker; the tag follows.
    const char* hold;
    std::function<Outcome(const std::string& tag)> run;
  };
  const Starter kStarters[] = {
      {"desktop chat", "hold ",
       [&](const std::string&) { return of_call(dispatcher.call("chat_completion", chat_args("hi"))); }},
      // A batch's hold comes from its first prompt.
      {"batch_completions", "",
       [&](const std::string& tag) {
         const auto call = dispatcher.call(
             "batch_completions", {{"requests", {json{{"id", "a"}, {"prompt", "hold " + tag}, {"model_id", "org/fake"}},
                                                 json{{"id", "b"}, {"prompt", "two"}, {"model_id", "org/fake"}}}}});
         if (!call->ok) return of_call(call);
         for (const json& item : call->value["responses"])
           if (item["success"] != true) return Outcome{false, item.dump()};
         return Outcome{true, call->value.dump()};
       }},
      {"preheat", "hold ",
       [&](const std::string&) { return of_call(dispatcher.call("preheat_model", {{"modelId", "org/fake"}})); }},
      // Two requests one after the other: the second starts its exchange
      // after the signal when the first was held across it.
      {"load test", "hold ",
       [&](const std::string&) {
         ChatLoadConfig config;
         config.total_requests = 2;
         config.max_tokens = 8;
         config.user_prompt = "hi";
         config.model_path = model_dir();
         const auto report = run_chat_load(config, run_chat_request_through_routers, {});
         for (const auto& sample : report.samples)
           if (!sample.ok) return Outcome{false, sample.error.value_or("failed")};
         return Outcome{report.successful_requests == 2, std::to_string(report.successful_requests) + " answered"};
       }},
      {"a model load's test inference", "hold ",
       [&](const std::string&) {
         VerifyRequest request;
         request.model_id = "org/fake";
         request.model_path = model_dir();
         auto answer = make_live_verifier()->generate(request, std::chrono::steady_clock::now() + std::chrono::minutes(2));
         return answer ? Outcome{true, answer->text} : Outcome{false, answer.error().text};
       }},
      {"auto-tune", "hold:",
       [&](const std::string&) {
         MlxAutoTuneDeps deps;
         deps.pause = std::chrono::milliseconds(0);
         deps.threads_honoured = [] { return false; };  // one candidate
         deps.probe_versions = [] { return MlxStackVersions{}; };
         auto report = run_mlx_auto_tune(store, engines, {"org/fake", model_dir()}, std::move(deps));
         return report ? Outcome{true, "tuned"} : Outcome{false, report.error()};
       }},
  };
  int n = 0;
  for (const auto& starter : kStarters) {
    for (const bool before : {true, false}) {
      SCOPED_TRACE(std::string(starter.name) + (before ? ", begun before the signal" : ", asked for after it"));
      const std::string tag = "t" + std::to_string(n++);
      const auto starts = fixture_.dir.path() / ("starts-" + tag);
      // No worker runs at the start of a case: any that runs later was started by it.
      shutdown_resident_worker();
      env_.set("FAKE_START_LOG", starts.string())
          .set("FAKE_WORKER_CONTENT", *starter.hold ? std::optional(starter.hold + tag) : std::nullopt);
      if (before) {
        auto run = std::async(std::launch::async, [&] { return starter.run(tag); });
        ASSERT_GT(hold_.wait_held(tag), 0) << "the run never reached its worker";
        ASSERT_TRUE(begin_program_stop());
        auto stop = std::async(std::launch::async, [] { return stop_work_within_budget(); });
        hold_.release(tag);
        const auto outcome = run.get();
        EXPECT_TRUE(outcome.ok) << outcome.text;
        EXPECT_EQ(stop.get(), 0u);
      } else {
        // Nothing of this case may hold, whatever it starts.
        hold_.release(tag);
        ASSERT_TRUE(begin_program_stop());
        const auto outcome = starter.run(tag);
        EXPECT_FALSE(outcome.ok) << outcome.text;
        EXPECT_NE(outcome.text.find("the program is stopping"), std::string::npos) << outcome.text;
        EXPECT_EQ(test::read_file(starts), "") << "a worker started for work asked for after the stop";
        EXPECT_EQ(stop_work_within_budget(), 0u);
      }
      ASSERT_TRUE(resume_program());
    }
  }
}

}  // namespace
}  // namespace norvix::commands
