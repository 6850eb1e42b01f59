// `vesm model download` then `vesm model load` on real MLX: the tiny generated
// model served by the fixture Hub, downloaded into a temporary models library
// and loaded with its verification inference by the vesm process, on the test
// interpreter or on the environment a fresh run installs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/run_vesm.h"
#include "commands/chat_fixture.h"
#include "inference/resident_worker.h"
#include "downloads/manifest.h"
#include "support/download_fixture.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

class VesmLiveModel : public ::testing::Test {
 protected:
  void SetUp() override {
    home.env()
        .set("VESMAR_PYTHON", test_python())
        .set("VESMAR_MLX_SCRIPT", (worker_resources_dir() / "mlx_ipc_chat.py").string())
        .set("HF_HUB_OFFLINE", "1")
        .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9")
        // The memory preflight of this machine: a name with a small size and the least slack.
        .set("VESMAR_ACTIVATION_KV_SLACK_MB", "512")
        .set("VESMAR_HUB_ENDPOINTS", hub.hub_endpoints_setting());
    nlohmann::json files = nlohmann::json::array();
    for (const auto& entry : std::filesystem::directory_iterator(tiny_model_dir())) {
      files.push_back({{"path", entry.path().filename().string()}, {"source", entry.path().string()}});
    }
    hub.add_repo({{"id", "org/tiny-0.5b-mlx"}, {"library_name", "mlx"}, {"files", files}});
  }
  // Started before the home is set, so its process is no child of a vesm run.
  DownloadFixture hub{DownloadFixture::Hub{}};
  VesmHome home;
};

TEST_F(VesmLiveModel, DownloadThenLoadVerifiesOnRealMlxAndEndsWithTheProcess) {
  auto r = run_vesm({"model", "download", "org/tiny-0.5b-mlx"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto folder = home.home() / "Downloads" / "Norvix" / "models" / "org__tiny-0.5b-mlx";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tiny_model_dir())) {
    ++files;
    EXPECT_EQ(sha256_file((folder / entry.path().filename()).string()), sha256_file(entry.path().string()))
        << entry.path().filename();
  }
  EXPECT_EQ(files, 7);
  auto manifest = parse_download_manifest(read_file(download_manifest_path(folder)));
  ASSERT_TRUE(manifest.ok());
  EXPECT_TRUE(manifest->completed);
  EXPECT_EQ(manifest->artifacts.size(), 7u);
  for (const auto& q : hub.requests()) EXPECT_EQ(q.port, hub.port()) << q.method << " " << q.path;

  r = run_vesm({"model", "load", "org/tiny-0.5b-mlx", "-q", "q8_0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string hint = "（提示：本机加载不区分量化档；已忽略 --quantization q8_0）\n";
  ASSERT_TRUE(r.out.starts_with(hint)) << r.out;
  const auto reply = nlohmann::json::parse(r.out.substr(hint.size()));
  EXPECT_EQ(reply.value("status", ""), "Loaded") << reply.dump();
  EXPECT_EQ(reply.value("verified", false), true) << reply.dump();
  // No worker outlives the command.
  EXPECT_EQ(processes_with_home(home.home()), 0);

  // The load lived only as long as that process.
  r = run_vesm({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("已加载模型 (本 CLI 进程内引擎): []\n"));
  r = run_vesm({"model", "unload"});
  EXPECT_EQ(nlohmann::json::parse(r.out).value("message", ""), "没有已加载的模型");
}

// A repository that moves to a revision with other weight file names: after
// `vesm model download` at revision a (the endless model, its weights named
// model-old.safetensors) and again at revision b (the tiny model), the folder
// holds revision b's files only: `vesm model load` passes its checks and
// verifies it on real MLX, and the desktop's chat on the folder, through the
// real worker (whose loader reads every model*.safetensors of the folder),
// answers with revision b's words, ending by itself.
TEST_F(VesmLiveModel, ARepeatDownloadAtANewRevisionChatsWithThatRevisionsWeights) {
  const auto revision = [&](const std::filesystem::path& model, const char* weights, const char* sha) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& entry : std::filesystem::directory_iterator(model)) {
      std::string name = entry.path().filename().string();
      if (name == "model.safetensors") name = weights;
      files.push_back({{"path", name}, {"source", entry.path().string()}});
    }
    hub.add_repo({{"id", "org/moving-mlx"}, {"library_name", "mlx"}, {"sha", sha}, {"files", files}});
  };
  revision(endless_model_dir(), "model-old.safetensors", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  auto r = run_vesm({"model", "download", "org/moving-mlx"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  revision(tiny_model_dir(), "model.safetensors", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  r = run_vesm({"model", "download", "org/moving-mlx"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto folder = home.home() / "Downloads" / "Norvix" / "models" / "org__moving-mlx";
  EXPECT_FALSE(std::filesystem::exists(folder / "model-old.safetensors"));
  r = run_vesm({"model", "load", "org/moving-mlx"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out).value("verified", false), true) << r.out;

  set_resident_worker_switch(true);
  const auto ready = ensure_resident_worker(folder.string(), test_slot_wait());
  ASSERT_TRUE(ready.ok()) << ready.error();
  ChatStates chat;
  chat.load("org/moving-mlx", folder.string());
  ChannelDispatcher dispatcher(chat.states);
  const auto call = dispatcher.call(
      "chat_completion",
      {{"messages", nlohmann::json::array({page_message("say the words")})}, {"modelId", "org/moving-mlx"},
       {"maxTokensOverride", 64}});
  shutdown_resident_worker();
  ASSERT_TRUE(call->ok) << call->value;
  EXPECT_EQ(call->value, std::string("w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11"));
}

// A fresh `vesm` without VESMAR_PYTHON installs the shipped package list into
// its own ".venv", offline from the wheel folder scripts/setup.sh fills, and
// the next run loads the tiny model on that environment (no other
// interpreter here imports mlx_lm).
TEST_F(VesmLiveModel, AFreshRunInstallsTheShippedListOfflineThenLoadsOnIt) {
  const char* wheels = std::getenv("NORVIX_IPC_WHEELS_DIR");
  ASSERT_NE(wheels, nullptr);
  if (!std::filesystem::exists(std::filesystem::path(wheels) / ".list-hash")) {
    GTEST_SKIP() << "scripts/setup.sh could not fill the wheel folder " << wheels << " (see its warning)";
  }
  home.env()
      .set("VESMAR_PYTHON", std::nullopt)
      .set("VESMAR_MLX_SCRIPT", std::nullopt)
      .set("VESMAR_WHEELS_DIR", wheels)
      .set("PIP_NO_INDEX", "1")
      .set("PIP_FIND_LINKS", std::nullopt);
  auto r = run_vesm({"model", "download", "org/tiny-0.5b-mlx"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("CLI MLX 运行时初始化未完成"), std::string::npos) << r.err;
  const auto venv_python = home.home() / ".local/share/com.norvix/mlx-ipc-runtime/.venv/bin/python3";
  ASSERT_TRUE(std::filesystem::exists(venv_python)) << r.err;

  r = run_vesm({"model", "load", "org/tiny-0.5b-mlx"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto reply = nlohmann::json::parse(r.out);
  EXPECT_EQ(reply.value("status", ""), "Loaded") << reply.dump();
  EXPECT_EQ(reply.value("verified", false), true) << reply.dump();
}

}  // namespace
}  // namespace norvix::test
