// A new user's first hour through the commands the window sends, on the real
// worker scripts and the tiny generated model (attention head size 32), with
// the KV-cache preferences a first start fills in (4 bits, group size 64,
// quantized from the first token): the model loads, chats, preheats and runs
// the load test; the model's own MLX settings reach preheat and the load test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/cells_guard.h"
#include "commands/chat_fixture.h"
#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "downloads/manifest.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "storage/models_library.h"
#include "support/mlx_fixture.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTinyAnswer = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11";

class FirstStartLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::worker_resources_dir() / "mlx_ipc_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", std::nullopt)
        .set("VESMAR_MODEL_PATH", std::nullopt)
        .set("VESMAR_MAX_TOKENS", std::nullopt)
        .set("HF_HUB_OFFLINE", "1")
        .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9")
        // The tiny model needs little room; the default runtime slack would
        // not fit beside the other tests on a small machine.
        .set("VESMAR_ACTIVATION_KV_SLACK_MB", "512");
    set_resident_worker_switch(true);
    resolve_python_interpreter();
    // The library holds the tiny model as a finished download.
    const fs::path root = states_.home.home() / "library";
    previous_root_ = models_library_root();
    replace_models_library_root(root);
    const fs::path dest = root / "org__tiny";
    fs::create_directories(dest);
    std::vector<ManifestArtifact> artifacts;
    for (const auto& e : fs::directory_iterator(test::tiny_model_dir())) {
      if (!e.is_regular_file()) continue;
      fs::copy_file(e.path(), dest / e.path().filename());
      artifacts.push_back({e.path().filename().string(), e.file_size()});
    }
    ASSERT_TRUE(write_download_manifest(dest, artifacts).ok());
    ASSERT_TRUE(seal_download_manifest(dest).ok());
    path_ = fs::canonical(dest).string();
  }
  void TearDown() override {
    shutdown_resident_worker();
    replace_models_library_root(previous_root_);
  }

  // What the page sends at a first start on a machine below 48 GiB: the
  // hardware KV defaults and the default memory-pool fraction.
  static void first_start(test::DispatchHarness& window) {
    ASSERT_TRUE(window.call("set_mlx_ipc_prefs", {{"kvBits", 4}, {"kvGroupSize", 64}, {"quantizedKvStart", 0}}).ok);
    ASSERT_TRUE(window.call("set_mlx_metal_memory_pool_fraction", {{"fraction", 0.9}}).ok);
  }

  json load_test_config(bool stream) const {
    return {{"concurrency", 1}, {"totalRequests", 3},   {"warmup", 0},         {"maxTokens", 32},
            {"userPrompt", "say the words"}, {"modelPath", path_}, {"useStream", stream},
            {"generation", json::object()}};
  }

  test::CellsGuard cells_;
  test::ScopedEnv env_;
  test::CommandStates states_;
  std::string path_;
  fs::path previous_root_;
};

TEST_F(FirstStartLiveTest, TheTinyModelLoadsChatsPreheatsAndRunsTheLoadTestWithTheFirstStartDefaults) {
  test::DispatchHarness window(states_.states);
  first_start(window);

  // The worker uses group size 32 for the 32-wide heads and the answer says so.
  const auto loaded = window.call("load_model", {{"modelId", "org/tiny"}, {"locale", "en"}});
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value["verified"], true);
  const std::string details =
      "The KV-cache group size 64 does not fit this model's attention head size 32 (MLX needs 32, 64 or 128 dividing "
      "it); group size 32 is used instead.";
  EXPECT_EQ(loaded.value["details"], details);
  EXPECT_TRUE(loaded.value["message"].get<std::string>().ends_with(" " + details)) << loaded.value;

  const auto chat =
      window.call("chat_completion", {{"messages", json::array({test::page_message("say the words")})}, {"modelId", "org/tiny"}});
  ASSERT_TRUE(chat.ok) << chat.value;
  EXPECT_EQ(chat.value, kTinyAnswer);

  const auto preheated = window.call("preheat_model", {{"modelId", "org/tiny"}});
  ASSERT_TRUE(preheated.ok) << preheated.value;
  EXPECT_EQ(window.call("get_preheat_status", {{"modelId", "org/tiny"}}).value["status"], "completed");

  for (const bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streamed" : "blocking");
    const auto report = window.call("run_perf_chat_load", {{"config", load_test_config(stream)}});
    ASSERT_TRUE(report.ok) << report.value;
    EXPECT_EQ(report.value["successfulRequests"], 3) << report.value["samples"];
    EXPECT_EQ(report.value["failedRequests"], 0);
  }
}

// What the per-model MLX dialog saves reaches preheat and the load test: a bit
// width MLX refuses fails both with MLX's own text (never "not JSON"), and the
// load test's report holds it.
TEST_F(FirstStartLiveTest, TheModelsOwnSettingsReachPreheatAndTheLoadTest) {
  test::DispatchHarness window(states_.states);
  first_start(window);
  ASSERT_TRUE(window.call("load_model", {{"modelId", "org/tiny"}, {"locale", "en"}}).ok);
  const json profile = {{"kvBits", 7}, {"kvGroupSize", 32}, {"quantizedKvStart", 0}, {"deepThinkingEnabled", false}};
  ASSERT_TRUE(window.call("set_mlx_model_profile", {{"modelId", "org/tiny"}, {"profile", profile}}).ok);

  const auto preheated = window.call("preheat_model", {{"modelId", "org/tiny"}});
  ASSERT_FALSE(preheated.ok);
  const std::string preheat_error = preheated.value.dump();
  EXPECT_NE(preheat_error.find("[quantize] The requested number of bits 7 is not supported"), std::string::npos)
      << preheat_error;
  EXPECT_EQ(preheat_error.find("not JSON"), std::string::npos) << preheat_error;

  const auto report = window.call("run_perf_chat_load", {{"config", load_test_config(false)}});
  ASSERT_TRUE(report.ok) << report.value;
  EXPECT_EQ(report.value["successfulRequests"], 0);
  EXPECT_EQ(report.value["failedRequests"], 3);
  const std::string first = report.value["samples"][0]["error"].get<std::string>();
  EXPECT_NE(first.find("[quantize] The requested number of bits 7 is not supported"), std::string::npos) << first;

  // With the dialog's setting gone, the same model preheats again.
  ASSERT_TRUE(window.call("clear_mlx_model_profile", {{"modelId", "org/tiny"}}).ok);
  const auto again = window.call("preheat_model", {{"modelId", "org/tiny"}});
  EXPECT_TRUE(again.ok) << again.value;
}

}  // namespace
}  // namespace norvix
