// The desktop chat commands through the real dispatcher: refusals before any
// inference, a failing worker (the fault-injecting fake), and the tiny model
// on real MLX answering whole, streamed, and in one merged batch.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/chat_fixture.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "inference/route_metrics.h"
#include "support/member_names.h"
#include "support/mlx_fixture.h"
#include "support/worker_hold.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::ChannelDispatcher;
using test::ChatStates;
using test::page_message;
using test::TunerScope;

constexpr const char* kTinyAnswer = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11";
const json kChannel = {{"__channel", 7}};

json with_channel(json args) {
  args["channel"] = kChannel;
  return args;
}

TEST(ChatCommandsTest, RefusedRequestsSendNothingOpenNoTurnAndCallNoTuner) {
  ChatStates fixture;
  fixture.load("org/tiny", fixture.dir.path().string());  // a text-only model by its id
  ChannelDispatcher dispatcher(fixture.states);
  TunerScope tuner;
  json too_many = json::array();
  for (int i = 0; i < 129; ++i) too_many.push_back(page_message("m"));
  const json image = {{"kind", "image"}, {"mime", "image/png"}, {"data", "QUJD"}};
  const json with_image = json::array({json{{"role", "user"}, {"content", "look"}, {"files", json::array({image})}}});
  struct Case {
    const char* name;
    json args;
    json answer;
  };
  const std::vector<Case> cases = {
      {"129 messages", {{"messages", too_many}, {"modelId", nullptr}},
       {{"InvalidArgument",
         "Too many messages (129 > 128). Start a new chat or clear history. / 消息条数过多（129 > 128），请新建会话或清空历史。"}}},
      {"an image for a text-only model", {{"messages", with_image}, {"modelId", "org/tiny"}},
       {{"InvalidArgument", "model_capability_mismatch: model 'org/tiny' does not support image/audio/video input"}}},
      {"a message without content", {{"messages", json::array({json{{"role", "user"}}})}},
       "invalid args `messages` for command `{command}`: missing field `content`"},
  };
  for (const std::string command : {"chat_completion", "chat_completion_stream"}) {
    for (const Case& c : cases) {
      const bool stream = command == "chat_completion_stream";
      auto call = dispatcher.call(command, stream ? with_channel(c.args) : c.args);
      json expected = c.answer;
      if (expected.is_string()) {
        std::string text = expected.get<std::string>();
        text.replace(text.find("{command}"), 9, command);
        expected = text;
      }
      EXPECT_FALSE(call->ok) << command << ": " << c.name;
      EXPECT_EQ(call->value, expected) << command << ": " << c.name;
      EXPECT_TRUE(call->messages.empty()) << command << ": " << c.name;
    }
  }
  const auto usage = fixture.usage();
  EXPECT_TRUE(usage.active_turns.empty());
  EXPECT_TRUE(usage.recent_turns.empty());
  EXPECT_TRUE(tuner.tuner->calls().empty());
}

// Chats go to the scripted per-request worker only.
void use_per_request_fake_worker(test::ScopedEnv& env) {
  env.set("VESMAR_PYTHON", test::test_python())
      .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
      .set("VESMAR_MLX_RESIDENT", "0")
      .set("VESMAR_MODEL_PATH", std::nullopt);
  resolve_python_interpreter();
}

// Chats go to the scripted workers, the resident one unless `resident` is off;
// the read time-out is 1 s.
void use_fake_workers(test::ScopedEnv& env, bool resident) {
  env.set("VESMAR_PYTHON", test::test_python())
      .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
      .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
      .set("VESMAR_MLX_RESIDENT", resident ? std::optional<std::string>() : std::optional<std::string>("0"))
      .set("VESMAR_MODEL_PATH", std::nullopt)
      .set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000");
  set_resident_worker_switch(true);
  resolve_python_interpreter();
}

// The folder a model was loaded from decides whether it takes pictures: a
// vision folder outside the models library, loaded under a text-only id,
// answers a chat with an image on both commands.
TEST(ChatCommandsTest, AVisionFolderLoadedByPathTakesPictures) {
  ChatStates fixture;
  test::ScopedEnv env;
  use_per_request_fake_worker(env);
  const auto folder = fixture.dir.path() / "elsewhere" / "pictures";
  test::write_file(folder / "config.json", R"({"model_type": "qwen2_vl", "vision_config": {"depth": 2}})");
  fixture.load("org/tiny", folder.string());
  ChannelDispatcher dispatcher(fixture.states);
  const json image = {{"kind", "image"}, {"mime", "image/png"}, {"data", "QUJD"}};
  const json args = {
      {"messages", json::array({json{{"role", "user"}, {"content", "look"}, {"files", json::array({image})}}})},
      {"modelId", "org/tiny"}};
  for (const std::string command : {"chat_completion", "chat_completion_stream"}) {
    const bool stream = command == "chat_completion_stream";
    auto call = dispatcher.call(command, stream ? with_channel(args) : args);
    EXPECT_EQ(call->value.dump().find("model_capability_mismatch"), std::string::npos) << command << call->value;
    EXPECT_TRUE(call->ok) << command << ": " << call->value;
  }
}

// The per-request worker answers ok:false: both commands answer Inference with
// its "code|message" text, close their turn as failed and tell the tuner once.
TEST(ChatCommandsTest, WorkerFailureFailsTheTurnAndReachesTheTunerOnce) {
  ChatStates fixture;
  test::ScopedEnv env;
  use_per_request_fake_worker(env);
  const std::string model_dir = (fixture.dir.path() / "broken").string();
  test::write_file(fixture.dir.path() / "broken/config.json", "{}");
  fixture.load("org/broken", model_dir);
  ChannelDispatcher dispatcher(fixture.states);
  constexpr const char* kError = "ipc_error|failed on purpose";
  const json args = {{"messages", json::array({page_message("error:ipc_error")})}, {"modelId", "org/broken"}};

  for (const std::string command : {"chat_completion", "chat_completion_stream"}) {
    SCOPED_TRACE(command);
    TunerScope tuner;
    const bool stream = command == "chat_completion_stream";
    auto call = dispatcher.call(command, stream ? with_channel(args) : args);
    EXPECT_FALSE(call->ok);
    EXPECT_EQ(call->value, json({{"Inference", kError}}));
    if (stream) {
      ASSERT_GE(call->messages.size(), 2u);
      EXPECT_EQ(call->sent_before_answer, call->messages.size());
      // The worker's failure line reaches the page as an error event, then the
      // stream's closing event ends it.
      const auto& error_line = call->messages[call->messages.size() - 2];
      EXPECT_EQ(error_line, json({{"done", false}, {"error", "failed on purpose"}, {"errorCode", "ipc_error"}}));
      json closing = call->messages.back();
      ASSERT_TRUE(closing.contains("durationMs") && closing.contains("maxTokens")) << closing;
      closing.erase("durationMs");
      closing.erase("maxTokens");
      EXPECT_EQ(closing, json({{"done", true}, {"error", kError}, {"errorCode", "ipc_error"}}));
      // The event's members reach the page in their declared order.
      EXPECT_EQ(test::member_names(call->sent.back()),
                (std::vector<std::string>{"done", "error", "errorCode", "durationMs", "maxTokens"}));
    } else {
      EXPECT_TRUE(call->messages.empty());
    }
    const auto usage = fixture.usage();
    EXPECT_TRUE(usage.active_turns.empty());
    ASSERT_FALSE(usage.recent_turns.empty());
    EXPECT_FALSE(usage.recent_turns.front().success);
    EXPECT_EQ(usage.recent_turns.front().error, kError);
    EXPECT_EQ(usage.recent_turns.front().model_id, "org/broken");
    EXPECT_EQ(tuner.tuner->calls(), std::vector<std::string>{"failure|org/broken|" + model_dir + "|" + kError});
  }
}

// The stream's hard time-out starts once the resident worker holds the model:
// a load that takes most of it still leaves the whole time to the answer, so
// the worker that was loaded answers and no per-request child starts.
TEST(ChatCommandsTest, SlowModelLoadDoesNotEatTheStreamsHardTimeOut) {
  ChatStates fixture;
  test::WorkerHold hold;
  test::ScopedEnv env;
  env.set("VESMAR_PYTHON", test::test_python())
      .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
      .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
      .set("VESMAR_MLX_RESIDENT", std::nullopt)
      .set("VESMAR_MODEL_PATH", std::nullopt)
      .set("VESMAR_STREAM_HARD_TIMEOUT_MS", "5000")
      .set("FAKE_HOLD_DIR", hold.dir());
  set_resident_worker_switch(true);
  resolve_python_interpreter();
  const auto model_dir = fixture.dir.path() / "holdload-model";  // the fake worker holds its load
  test::write_file(model_dir / "config.json", "{}");
  fixture.load("org/slow", model_dir.string());
  ChannelDispatcher dispatcher(fixture.states);
  auto& metrics = mlx_route_metrics();
  const auto streamed_before = metrics.resident_stream_ok.load();
  const auto fallbacks_before = metrics.resident_to_subprocess_fallbacks.load();

  // The load takes 4 s of the 5; the answer then takes 2 s more.
  auto released = std::async(std::launch::async, [&] {
    if (hold.wait_held("load") == 0) return false;
    std::this_thread::sleep_for(std::chrono::seconds(4));
    hold.release("load");
    return true;
  });
  auto call = dispatcher.call(
      "chat_completion_stream", with_channel({{"messages", json::array({page_message("late 2")})}, {"modelId", "org/slow"}}));
  EXPECT_TRUE(released.get());
  EXPECT_TRUE(call->ok) << call->value;
  std::string text;
  for (const json& event : call->messages) text += event.value("delta", "");
  EXPECT_EQ(text, "echo:late 2");
  EXPECT_EQ(metrics.resident_stream_ok.load(), streamed_before + 1);
  EXPECT_EQ(metrics.resident_to_subprocess_fallbacks.load(), fallbacks_before);
  shutdown_resident_worker();
}

// The desktop chat on both roads: an answer whose worker shows progress
// outlasts the read time-out (here 1 s), streamed and not; a whole answer
// still in progress when the wall clock (here 5 s) runs out fails then, and
// the next chat is served at once.
TEST(ChatCommandsTest, ProgressOutlastsTheReadTimeOutButNotTheWallClock) {
  for (const bool resident : {true, false}) {
    SCOPED_TRACE(resident ? "resident" : "per-request");
    ChatStates fixture;
    test::ScopedEnv env;
    use_fake_workers(env, resident);
    env.set("VESMAR_CHAT_TIMEOUT_SECS", "5");
    const auto model_dir = fixture.dir.path() / "model";
    test::write_file(model_dir / "config.json", "{}");
    fixture.load("org/long", model_dir.string());
    ChannelDispatcher dispatcher(fixture.states);
    // Per-request children take "verb:seconds", the resident worker "verb seconds".
    const std::string work = resident ? "work " : "work:";
    auto args = [](const std::string& content) {
      return json{{"messages", json::array({page_message(content)})}, {"modelId", "org/long"}};
    };

    for (const std::string command : {"chat_completion", "chat_completion_stream"}) {
      SCOPED_TRACE(command);
      const bool stream = command == "chat_completion_stream";
      auto call = dispatcher.call(command, stream ? with_channel(args(work + "2.5")) : args(work + "2.5"));
      ASSERT_TRUE(call->ok) << call->value;
      std::string text = stream ? "" : call->value.get<std::string>();
      for (const json& event : call->messages) text += event.value("delta", "");
      EXPECT_EQ(text, "echo:" + work + "2.5");
    }
    auto late = dispatcher.call("chat_completion", args(work + "60"));
    EXPECT_FALSE(late->ok);
    EXPECT_EQ(late->value, json({{"Inference", "ipc_read_timeout|caller deadline passed"}}));
    auto next = dispatcher.call("chat_completion", args("route next"));
    ASSERT_TRUE(next->ok) << next->value;
    EXPECT_EQ(next->value, std::string(resident ? "resident:" : "per-request:") + "route next");
    shutdown_resident_worker();
  }
}

// The desktop chat, streamed and not, and batch_completions queue for the
// resident worker's slot within their own bounds, never the read time-out
// (here 1 s): behind a stream that shows progress for three read time-outs
// each is answered once that stream has ended. Behind a holder that stays,
// each fails when its own bound runs out: the wall clock (here 2 s) of a chat
// and a batch, the hard time-out (5 s) of a stream; no per-request child runs
// past it.
TEST(ChatCommandsTest, AQueuedChatWaitsForTheSlotWithinItsOwnBound) {
  ChatStates fixture;
  test::ScopedEnv env;
  use_fake_workers(env, true);
  env.set("VESMAR_BATCH_MAX_PARALLEL", std::nullopt)
      .set("VESMAR_CHAT_TIMEOUT_SECS", "30")
      .set("VESMAR_STREAM_HARD_TIMEOUT_MS", "30000");
  const auto model_dir = fixture.dir.path() / "model";
  test::write_file(model_dir / "config.json", "{}");
  fixture.load("org/queued", model_dir.string());
  ASSERT_TRUE(ensure_resident_worker(model_dir.string(), norvix::test::test_slot_wait()).ok());
  auto chat_args = [](const std::string& content) {
    return json{{"messages", json::array({page_message(content)})}, {"modelId", "org/queued"}};
  };
  auto batch_args = [](const std::string& prompt) {
    return json{{"requests", json::array({{{"id", "a"}, {"prompt", prompt}, {"model_id", "org/queued"}}})}};
  };
  // Each caller on a dispatcher of its own, so none waits for another's thread.
  struct Road {
    const char* command;
    json args;
  };
  const std::vector<Road> roads = {{"chat_completion", chat_args("route q")},
                                   {"chat_completion_stream", with_channel(chat_args("route q"))},
                                   {"batch_completions", batch_args("route q")}};
  auto send_all = [&] {
    std::vector<std::future<std::shared_ptr<test::ChannelCall>>> calls;
    for (const auto& road : roads) {
      calls.push_back(std::async(std::launch::async, [&fixture, &road] {
        ChannelDispatcher own(fixture.states);
        return own.call(road.command, road.args);
      }));
    }
    return calls;
  };
  auto streamed_text = [](const test::ChannelCall& call) {
    std::string text;
    for (const json& event : call.messages) text += event.value("delta", "");
    return text;
  };
  const auto subprocess_before = mlx_route_metrics().subprocess_blocking_calls.load() +
                                 mlx_route_metrics().subprocess_stream_calls.load();

  {
    SCOPED_TRACE("behind a stream");
    ChannelDispatcher ahead_dispatcher(fixture.states);
    auto ahead = std::async(std::launch::async, [&] {
      return ahead_dispatcher.call("chat_completion_stream", with_channel(chat_args("work 3")));
    });
    for (int i = 0; i < 1000 && !resident_slot_busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(resident_slot_busy()) << "the stream never took the slot";
    auto calls = send_all();
    const auto stream = ahead.get();
    EXPECT_TRUE(stream->ok) << stream->value;
    EXPECT_EQ(streamed_text(*stream), "echo:work 3");
    const auto chat = calls[0].get(), streamed = calls[1].get(), batch = calls[2].get();
    ASSERT_TRUE(chat->ok) << chat->value;
    EXPECT_EQ(chat->value, "resident:route q");
    ASSERT_TRUE(streamed->ok) << streamed->value;
    EXPECT_EQ(streamed_text(*streamed), "resident:route q");
    ASSERT_TRUE(batch->ok) << batch->value;
    EXPECT_EQ(batch->value["responses"][0]["text"], "echo:a:route q") << batch->value;
  }
  {
    SCOPED_TRACE("behind a holder that stays");
    env.set("VESMAR_CHAT_TIMEOUT_SECS", "2").set("VESMAR_STREAM_HARD_TIMEOUT_MS", "5000");
    auto held = lock_resident_slot(std::chrono::seconds(60));
    ASSERT_TRUE(held);
    auto calls = send_all();
    const auto chat = calls[0].get(), streamed = calls[1].get(), batch = calls[2].get();
    held.reset();
    EXPECT_FALSE(chat->ok);
    EXPECT_EQ(chat->value, json({{"Inference", "ipc_read_timeout|caller deadline passed"}}));
    EXPECT_FALSE(streamed->ok);
    EXPECT_EQ(streamed->value, json({{"Inference", "stream_timeout|resident stream exceeded 5000ms"}}));
    ASSERT_FALSE(streamed->messages.empty());
    EXPECT_EQ(streamed->messages.back().value("errorCode", ""), "stream_timeout");
    ASSERT_TRUE(batch->ok) << batch->value;
    EXPECT_EQ(batch->value["responses"][0]["success"], false);
    EXPECT_EQ(batch->value["responses"][0]["error"], "ipc_read_timeout|caller deadline passed");
  }
  EXPECT_EQ(mlx_route_metrics().subprocess_blocking_calls.load() + mlx_route_metrics().subprocess_stream_calls.load(),
            subprocess_before)
      << "a per-request child ran instead of waiting";
  ChannelDispatcher dispatcher(fixture.states);
  auto next = dispatcher.call("chat_completion", chat_args("route next"));
  ASSERT_TRUE(next->ok) << next->value;
  EXPECT_EQ(next->value, "resident:route next");
  shutdown_resident_worker();
}

// On the desktop chat's per-request road, streamed and not, a child that has
// written its whole answer and then takes long to exit (far past the read
// time-out of 1 s) has its answer delivered, the stream closing with its
// done event, and the child is reaped.
TEST(ChatCommandsTest, AnAnswerWholeBeforeASlowExitIsDelivered) {
  ChatStates fixture;
  test::ScopedEnv env;
  use_fake_workers(env, false);
  const auto pid_file = fixture.dir.path() / "worker-pid";
  env.set("FAKE_WORKER_PID_FILE", pid_file.string());
  const auto model_dir = fixture.dir.path() / "model";
  test::write_file(model_dir / "config.json", "{}");
  fixture.load("org/slow-exit", model_dir.string());
  ChannelDispatcher dispatcher(fixture.states);
  const json args = {{"messages", json::array({page_message("linger:60")})}, {"modelId", "org/slow-exit"}};
  for (const std::string command : {"chat_completion", "chat_completion_stream"}) {
    SCOPED_TRACE(command);
    const bool stream = command == "chat_completion_stream";
    std::filesystem::remove(pid_file);
    auto call = dispatcher.call(command, stream ? with_channel(args) : args);
    ASSERT_TRUE(call->ok) << call->value;
    std::string text = stream ? "" : call->value.get<std::string>();
    for (const json& event : call->messages) text += event.value("delta", "");
    EXPECT_EQ(text, "echo:linger:60");
    if (stream) {
      ASSERT_FALSE(call->messages.empty());
      EXPECT_EQ(call->messages.back().value("done", false), true);
      EXPECT_FALSE(call->messages.back().contains("error")) << call->messages.back();
    }
    EXPECT_TRUE(test::WorkerHold::wait_gone(std::stoi(test::read_file(pid_file)))) << "the child was not reaped";
  }
}

// One resident worker with the tiny model serves every test of the suite.
class LiveChatCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new test::ScopedEnv;
    env_->set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::worker_resources_dir() / "mlx_ipc_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", std::nullopt)
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("VESMAR_MAX_TOKENS", std::nullopt)
        .set("VESMAR_MODEL_PATH", std::nullopt)
        .set("VESMAR_BATCH_MAX_PARALLEL", std::nullopt)
        .set("HF_HUB_OFFLINE", "1")
        .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9");
    set_resident_worker_switch(true);
    model_ = new std::string(test::tiny_model_dir().string());
    const auto ready = ensure_resident_worker(*model_, norvix::test::test_slot_wait());
    ASSERT_TRUE(ready.ok()) << ready.error();
  }
  static void TearDownTestSuite() {
    shutdown_resident_worker();
    delete env_;
    delete model_;
  }
  void SetUp() override { fixture_.load("org/tiny", *model_); }

  static test::ScopedEnv* env_;
  static std::string* model_;
  ChatStates fixture_;
};
test::ScopedEnv* LiveChatCommandsTest::env_ = nullptr;
std::string* LiveChatCommandsTest::model_ = nullptr;

TEST_F(LiveChatCommandsTest, ChatCompletionAnswersTheModelsTextAndClosesASuccessfulTurn) {
  ChannelDispatcher dispatcher(fixture_.states);
  TunerScope tuner;
  auto call = dispatcher.call("chat_completion", {{"messages", json::array({page_message("say the words")})}, {"modelId", "org/tiny"}});
  ASSERT_TRUE(call->ok) << call->value;
  EXPECT_EQ(call->value, kTinyAnswer);
  const auto usage = fixture_.usage();
  EXPECT_TRUE(usage.active_turns.empty());
  ASSERT_EQ(usage.recent_turns.size(), 1u);
  EXPECT_TRUE(usage.recent_turns[0].success);
  EXPECT_EQ(usage.recent_turns[0].model_id, "org/tiny");
  EXPECT_EQ(usage.recent_turns[0].max_tokens, 8192u);
  EXPECT_EQ(tuner.tuner->calls(), std::vector<std::string>{"success|org/tiny|" + *model_});
}

TEST_F(LiveChatCommandsTest, StreamSendsDeltasThenOneClosingEventThenAnswersNull) {
  ChannelDispatcher dispatcher(fixture_.states);
  auto call = dispatcher.call(
      "chat_completion_stream",
      with_channel({{"messages", json::array({page_message("say the words")})}, {"modelId", "org/tiny"}, {"thinkingMode", "quick"},
                    {"traceId", "  page-trace  "}}));
  ASSERT_TRUE(call->ok) << call->value;
  EXPECT_EQ(call->value, nullptr);
  EXPECT_EQ(call->sent_before_answer, call->messages.size());
  ASSERT_GE(call->messages.size(), 2u);
  std::string text;
  for (std::size_t i = 0; i + 1 < call->messages.size(); ++i) {
    const json& delta = call->messages[i];
    EXPECT_EQ(delta.size(), 2u) << delta;
    EXPECT_EQ(delta["done"], false) << delta;
    text += delta["delta"].get<std::string>();
  }
  EXPECT_EQ(text, kTinyAnswer);
  const json& closing = call->messages.back();
  EXPECT_EQ(closing["done"], true);
  EXPECT_FALSE(closing.contains("delta"));
  EXPECT_FALSE(closing.contains("error"));
  EXPECT_EQ(closing["maxTokens"], 384);  // the quick mode's cap
  EXPECT_EQ(closing["finishReason"], "stop");
  for (const char* key : {"promptTokensEst", "completionTokensEst", "totalTokensEst", "firstTokenMs", "durationMs"}) {
    EXPECT_TRUE(closing.contains(key)) << key;
  }
  EXPECT_EQ(closing["totalTokensEst"].get<std::uint32_t>(),
            closing["promptTokensEst"].get<std::uint32_t>() + closing["completionTokensEst"].get<std::uint32_t>());
  const auto usage = fixture_.usage();
  ASSERT_EQ(usage.recent_turns.size(), 1u);
  EXPECT_TRUE(usage.recent_turns[0].success);
  EXPECT_EQ(usage.recent_turns[0].max_tokens, 384u);
}

// Three prompts naming the loaded model: one batch exchange with the worker
// already holding it, no per-prompt generation, answers in request order.
TEST_F(LiveChatCommandsTest, BatchOfTheLoadedModelGoesInOneMergedExchange) {
  ChannelDispatcher dispatcher(fixture_.states);
  TunerScope tuner;
  const auto pid = resident_worker_pid();
  const auto blocking_before = mlx_route_metrics().resident_blocking_ok.load();
  const auto subprocess_before = mlx_route_metrics().subprocess_blocking_calls.load();
  const json requests = {
      {{"id", "a"}, {"prompt", "say the words"}, {"model_id", "org/tiny"}},
      {{"id", "b"}, {"prompt", "say the words"}, {"model_id", " org/tiny "}, {"temperature", 0.0}},
      {"c", "say the words", "org/tiny"},
  };
  auto call = dispatcher.call("batch_completions", {{"requests", requests}});
  ASSERT_TRUE(call->ok) << call->value;
  const json& responses = call->value["responses"];
  ASSERT_EQ(responses.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(responses[i]["request_id"], std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(responses[i]["text"], kTinyAnswer);
    EXPECT_EQ(responses[i]["success"], true);
    EXPECT_FALSE(responses[i].contains("error"));
    EXPECT_EQ(responses[i]["tokens_generated"], 10);  // 37 characters
    EXPECT_GE(responses[i]["duration_ms"].get<std::uint64_t>(), 1u);
  }
  EXPECT_EQ(responses[0]["duration_ms"], responses[2]["duration_ms"]);
  const json& stats = call->value["stats"];
  EXPECT_EQ(stats["total_requests"], 3);
  EXPECT_EQ(stats["successful_requests"], 3);
  EXPECT_EQ(stats["failed_requests"], 0);
  EXPECT_EQ(resident_worker_pid(), pid);
  EXPECT_EQ(mlx_route_metrics().resident_blocking_ok.load(), blocking_before);
  EXPECT_EQ(mlx_route_metrics().subprocess_blocking_calls.load(), subprocess_before);
  EXPECT_TRUE(tuner.tuner->calls().empty());  // the merged road tells no tuner
  const auto usage = fixture_.usage();
  EXPECT_TRUE(usage.active_turns.empty());
  ASSERT_EQ(usage.recent_turns.size(), 3u);
  for (const auto& turn : usage.recent_turns) EXPECT_TRUE(turn.success);

  auto stats_call = dispatcher.call("get_batch_stats", json::object());
  EXPECT_EQ(stats_call->value, stats);
}

}  // namespace
}  // namespace norvix::commands
