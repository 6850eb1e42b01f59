// What the window lists as loaded is what the local server serves: through
// the commands the window sends, the running loopback server and the fake
// resident worker, a model that a preheat registered (after "unload all") is
// listed by /v1/models and answers a chat, and one whose preheat failed is
// neither listed nor served.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/cells_guard.h"
#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "downloads/manifest.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "server/local_server_control.h"
#include "storage/models_library.h"
#include "support/http_client.h"
#include "support/mlx_fixture.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ServedModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
        .set("VESMAR_MODEL_PATH", std::nullopt)
        .set("FAKE_WORKER_CONTENT", std::nullopt)
        .set("HF_HUB_OFFLINE", "1")
        .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9")
        .set("VESMAR_ACTIVATION_KV_SLACK_MB", "512");
    set_resident_worker_switch(true);
    resolve_python_interpreter();
    previous_root_ = models_library_root();
    replace_models_library_root(states_.home.home() / "library");
    for (const char* name : {"a", "b"}) add_to_library(name);
    // As the desktop wires it: the model commands refresh the local server's list.
    states_.states->models->served_models = served_models_sink(states_.states->local_server);
  }
  void TearDown() override {
    shutdown_resident_worker();
    replace_models_library_root(previous_root_);
  }

  // The tiny model's files as a finished download org/<name>.
  static void add_to_library(const std::string& name) {
    const fs::path dest = models_library_root() / ("org__" + name);
    fs::create_directories(dest);
    std::vector<ManifestArtifact> artifacts;
    for (const auto& e : fs::directory_iterator(test::tiny_model_dir())) {
      if (!e.is_regular_file()) continue;
      fs::copy_file(e.path(), dest / e.path().filename());
      artifacts.push_back({e.path().filename().string(), e.file_size()});
    }
    ASSERT_TRUE(write_download_manifest(dest, artifacts).ok());
    ASSERT_TRUE(seal_download_manifest(dest).ok());
  }

  test::HttpReply get(const std::string& target) {
    return test::http_request(states_.server_port, "GET", target, {{"Authorization", "Bearer " + key_}});
  }
  test::HttpReply chat(const std::string& model) {
    const std::string body =
        json{{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", "warm words"}}})}}.dump();
    return test::http_request(states_.server_port, "POST", "/v1/chat/completions",
                              {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}}, body);
  }
  std::vector<std::string> listed() {
    const test::HttpReply reply = get("/v1/models");
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> ids;
    const json list = json::parse(reply.body);
    for (const json& m : list["data"]) ids.push_back(m["id"]);
    return ids;
  }

  test::CellsGuard cells_;
  test::ScopedEnv env_;
  test::CommandStates states_;
  fs::path previous_root_;
  std::string key_;
};

TEST_F(ServedModelsTest, APreheatedModelIsServedAndOneWhosePreheatFailedIsNot) {
  test::DispatchHarness window(states_.states);
  const auto created = window.call("generate_api_key", {{"name", "t"}, {"permissions", {"inference"}}});
  ASSERT_TRUE(created.ok) << created.value;
  key_ = created.value["key"];
  // The server runs before the model is registered: only the preheat can tell it.
  ASSERT_TRUE(window.call("start_openai_local_server").ok);
  ASSERT_TRUE(window.call("unload_model").ok);
  EXPECT_TRUE(listed().empty());

  const auto preheated = window.call("preheat_model", {{"modelId", "org/a"}});
  ASSERT_TRUE(preheated.ok) << preheated.value;
  EXPECT_EQ(window.call("get_loaded_model_ids").value, json::array({"org/a"}));
  EXPECT_EQ(listed(), std::vector<std::string>{"org/a"});
  EXPECT_EQ(get("/v1/models/org/a").status, 200);
  const test::HttpReply answered = chat("org/a");
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(json::parse(answered.body)["choices"][0]["message"]["content"], "echo:warm words");

  // A preheat whose warm-up fails takes back the model it registered, from
  // the server's list too.
  env_.set("FAKE_WORKER_CONTENT", "error ipc_error");
  const auto failed = window.call("preheat_model", {{"modelId", "org/b"}});
  ASSERT_FALSE(failed.ok) << failed.value;
  env_.set("FAKE_WORKER_CONTENT", std::nullopt);
  EXPECT_EQ(window.call("get_loaded_model_ids").value, json::array({"org/a"}));
  EXPECT_EQ(listed(), std::vector<std::string>{"org/a"});
  EXPECT_EQ(chat("org/b").status, 404);

  ASSERT_TRUE(window.call("unload_model").ok);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(chat("org/a").status, 404);
}

}  // namespace
}  // namespace norvix
