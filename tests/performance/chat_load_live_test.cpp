// The load-test command on real MLX with the tiny model, streamed and
// blocking through the chat routers in this process, and over HTTP against
// our own server; a model path that does not exist gives failed samples.
#include <gtest/gtest.h>

#include <thread>

#include "inference/resident_worker.h"
#include "performance/chat_load.h"
#include "performance/perf_commands.h"
#include "support/chat_harness.h"
#include "storage/app_store.h"
#include "support/mlx_fixture.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

nlohmann::json config(std::string model, bool stream, std::uint64_t total) {
  return {{"concurrency", 2},   {"totalRequests", total}, {"warmup", 1},          {"maxTokens", 8},
          {"userPrompt", "say"}, {"modelPath", model},    {"useStream", stream}, {"generation", {{"temperature", 0}}}};
}

class LiveChatLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::worker_resources_dir() / "mlx_ipc_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", std::nullopt)
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("VESMAR_MODEL_PATH", std::nullopt)
        .set("VESMAR_ACTIVATION_KV_SLACK_MB", "512")
        .set("HF_HUB_OFFLINE", "1")
        .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9");
  }
  void TearDown() override { shutdown_resident_worker(); }

  test::ScopedEnv env_;
};

TEST_F(LiveChatLoad, StreamedAndBlockingRunsThroughTheRouters) {
  for (const bool stream : {true, false}) {
    auto r = run_perf_chat_load(config(test::tiny_model_dir().string(), stream, 3), nullptr);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const auto& report = *r;
    EXPECT_EQ(report["successfulRequests"], 3) << report.dump();
    EXPECT_GT(report["totalOutputBytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(report["peakInFlight"].get<std::uint64_t>() >= 1, true);
    EXPECT_EQ(report["firstTokenMsAvg"].is_null(), !stream) << stream;
    EXPECT_EQ(report["totalCompletionTokensEst"].get<std::uint64_t>() > 0, stream) << stream;
  }
}

TEST_F(LiveChatLoad, MissingModelGivesFailedSamplesNotAFailedRun) {
  auto r = run_perf_chat_load(config("/nonexistent/model", true, 2), nullptr);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ((*r)["failedRequests"], 2);
  EXPECT_EQ((*r)["totalOutputBytes"], 0);
  EXPECT_GT((*r)["totalInputBytes"].get<std::uint64_t>(), 0u);
  for (const auto& s : (*r)["samples"]) EXPECT_FALSE(s["error"].get<std::string>().empty());
}

// The runner an outside client would be: one HTTP request per chat.
ChatRequestRunner http_runner(std::uint16_t port, std::string key) {
  return [port, key](const IpcChatInput& input, bool stream) {
    const auto reply = test::post_chat(port, key, test::chat_body(input.messages.at(0).content, stream));
    if (reply.status != 200) return ChatRequestOutcome::failure("HTTP " + std::to_string(reply.status));
    return ChatRequestOutcome::success(reply.body.size());
  };
}

TEST(HttpChatLoad, ConcurrentBlockingRequestsToOurServerAllAnswer) {
  test::ChatServer server({}, test::tiny_model_dir());
  auto c = parse_chat_load_config(config("", false, 8));
  ASSERT_TRUE(c.ok());
  c->concurrency = 4;
  const auto report = run_chat_load(*c, http_runner(server.port(), server.key()), {});
  EXPECT_EQ(report.successful_requests, 8u);
  EXPECT_LE(report.peak_in_flight, 4u);
}

// The server with the tuner on, under load at concurrency 8: every request is
// answered and exactly one retune runs (the benchmark on real MLX), leaving a
// tuned profile.
TEST(HttpChatLoad, TunerRetunesOnceUnderLoad) {
  test::ChatServer server({{"NORVIX_HARNESS_TUNER", "1"}}, test::tiny_model_dir());
  auto c = parse_chat_load_config(config("", false, 16));
  ASSERT_TRUE(c.ok());
  c->concurrency = 8;
  c->warmup = 0;
  const auto report = run_chat_load(*c, http_runner(server.port(), server.key()), {});
  EXPECT_EQ(report.successful_requests, 16u);

  auto store = open_app_store(server.harness().data_dir());
  ASSERT_TRUE(store.ok());
  const auto events = [&](const char* type) {
    return query_int(**store, std::string("SELECT COUNT(*) FROM autonomy_event WHERE event_type = '") + type + "'");
  };
  // The retune runs in the background: wait for its outcome (a few minutes at most).
  for (int i = 0; i < 1200 && events("retune_succeeded") + events("retune_failed") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(events("retune_scheduled"), 1);
  ASSERT_EQ(events("retune_succeeded"), 1) << server.harness().log();
  EXPECT_EQ(query_int(**store, "SELECT COUNT(*) FROM mlx_model_profile WHERE model_id = 'org/tiny' AND "
                               "profile_json LIKE '%tuningRunMeta%'"),
            1);
  EXPECT_EQ(query_int(**store, "SELECT COUNT(*) FROM lkg_snapshot WHERE active = 1"), 1);
}

}  // namespace
}  // namespace norvix
