// The MLX runtime page's commands: the install status, the runtime folder and
// its reveal (fake file-manager tools on PATH), and the scheduler's refusals
// passed through unchanged.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatch_harness.h"
#include "commands/fake_tools.h"
#include "commands/runtime_status.h"
#include "inference/mlx_runtime.h"
#include "platform/paths.h"
#include "platform/reveal.h"
#include "support/temp_dir.h"

namespace norvix::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::DispatchHarness;

// Calls the runtime commands under a temporary home folder, so paths, folder creation and refusals
// can be observed without installing anything. Status and folder requests go through the
// dispatcher, and a recorded file-manager call shows what a reveal started. The last test works on
// state shared by the whole process: it needs no runtime registered at its start, then registers
// one and raises the install flag to reach the second refusal. That flag has to be lowered again
// before the test ends.
TEST(RuntimeStatusTest, StatusAndRuntimeFolderThroughTheDispatcher) {
  test::TempHome home;
  test::FakeTools tools;
  tools.add("gdbus", 0);
  DispatchHarness harness;
  const fs::path runtime = home.home() / ".local/share/com.norvix/mlx-ipc-runtime";

  EXPECT_EQ(mlx_bootstrap_status().dump(),
            R"({"phase":"idle","detail":"","percent":null,"finished":false,"success":false})");
  EXPECT_EQ(harness.call("get_mlx_bootstrap_status").value, json::parse(mlx_bootstrap_status().dump()));
  const auto path = harness.call("get_mlx_ipc_runtime_path");
  EXPECT_TRUE(path.ok);
  EXPECT_EQ(path.value, runtime.string());
  // Asking for the path must not create the folder; otherwise the directory check after the reveal
  // would prove nothing.
  EXPECT_FALSE(fs::exists(runtime));

  const auto revealed = harness.call("reveal_mlx_ipc_runtime_dir");
  EXPECT_TRUE(revealed.ok) << revealed.value;
  EXPECT_EQ(revealed.value, nullptr);
  EXPECT_TRUE(fs::is_directory(runtime));
  // Stops here on another count, since the next line indexes the first call.
  ASSERT_EQ(tools.calls().size(), 1u);
  EXPECT_NE(tools.calls()[0].find(platform::file_uri(runtime)), std::string::npos) << tools.calls()[0];
}

TEST(RuntimeStatusTest, RevealFailuresAreText) {
  test::TempHome home;
  test::FakeTools tools;
  // A regular file in the parent's place makes creating the runtime folder fail, and that has to
  // happen before a file manager is started.
  test::write_file(home.home() / ".local/share/com.norvix", "a file where the data folder should be");
  const auto blocked = reveal_mlx_ipc_runtime_dir();
  ASSERT_FALSE(blocked.ok());
  EXPECT_FALSE(blocked.error().empty());
  EXPECT_TRUE(tools.calls().empty());
}

// The scheduler refuses before the runtime is registered and while an install
// runs; the commands answer its texts as they are and start nothing.
TEST(RuntimeStatusTest, ReinstallRefusalsPassThrough) {
  test::TempHome home;
  DispatchHarness harness;
  ASSERT_FALSE(mlx_runtime().has_value()) << "this process registered a runtime before the test";
  for (const char* command : {"retry_mlx_environment_install", "retry_mlx_environment_deep_repair"}) {
    SCOPED_TRACE(command);
    const auto refused = harness.call(command, {{"removeExistingVenv", true}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "MLX 运行时尚未初始化，请完全退出后重新打开应用");
  }

  const fs::path runtime_dir = home.home() / "runtime";
  fs::create_directories(runtime_dir / ".venv");
  ASSERT_TRUE(set_mlx_runtime({(home.home() / "missing_chat.py").string(), runtime_dir.string()}));
  bool expected = false;
  // The exchange succeeds only from false, so the test cannot take over a flag that is already
  // raised.
  ASSERT_TRUE(mlx_bootstrap_active().compare_exchange_strong(expected, true));
  for (const char* command : {"retry_mlx_environment_install", "retry_mlx_environment_deep_repair"}) {
    SCOPED_TRACE(command);
    const auto refused = harness.call(command, {{"removeExistingVenv", true}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "正在安装 MLX 环境，请等待当前任务结束后再试");
  }
  mlx_bootstrap_active().store(false);
  // Both requests asked for the environment's removal, so its survival shows they were refused
  // before anything was deleted.
  EXPECT_TRUE(fs::exists(runtime_dir / ".venv"));
  EXPECT_EQ(clone_mlx_bootstrap_status().phase, "idle");
}

}  // namespace
}  // namespace norvix::commands
