// `vesm` checks (and when needed installs) the MLX runtime's Python
// environment before its command runs: real venv and pip, offline from a
// folder holding the stub mlx-lm wheel.
#include <gtest/gtest.h>
#include "test_locations.h"

#include <filesystem>
#include <future>

#include "cli/run_vesm.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

namespace fs = std::filesystem;

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" occurs
// twice in "aaaa". The needle must not be empty, or the search would never advance.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(VesmRuntime, TwoRunsOnOneFreshDataFolderMakeOneEnvironment) {
  TempHome home;
  // The script is copied so that its folder can hold a requirements list of its own, naming the
  // stub version.
  const auto resources = home.home() / "app/python";
  fs::create_directories(resources);
  fs::copy_file(worker_resources_dir() / "mlx_ipc_chat.py", resources / "mlx_ipc_chat.py");
  write_file(resources / "requirements-ipc.txt", "mlx-lm==0.0.1\n");
  const auto wheels = home.home() / "wheels";
  const auto made = run_program(test_python(), {"python", NORVIX_TEST_SOURCE_DIR "/tests/support/make_stub_wheel.py",
                                                wheels.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // PIP_NO_INDEX keeps pip off the package index, and clearing PIP_FIND_LINKS keeps an inherited
  // setting from adding another source of wheels.
  home.env()
      .set("VESMAR_PYTHON", std::nullopt)
      .set("VESMAR_MLX_SCRIPT", (resources / "mlx_ipc_chat.py").string())
      .set("VESMAR_WHEELS_DIR", wheels.string())
      .set("PIP_NO_INDEX", "1")
      .set("PIP_FIND_LINKS", std::nullopt)
      .set("VESMAR_LOG", "mlx_bootstrap=info,warn");

  // std::launch::async gives each run its own thread. The default policy may defer a run until
  // get(), and the two would then follow one another instead of competing for the folder.
  auto first = std::async(std::launch::async, [] { return run_vesm({"tui"}); });
  auto second = std::async(std::launch::async, [] { return run_vesm({"tui"}); });
  const auto a = first.get();
  const auto b = second.get();
  for (const auto* r : {&a, &b}) {
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->out, "请使用: vesm --tui 或 vesm -t 启动全屏 TUI。\n");
    EXPECT_EQ(r->err.find("CLI MLX 运行时初始化未完成"), std::string::npos) << r->err;
  }
  // Either run may be the one that creates the environment, so the message is counted over both
  // outputs together.
  EXPECT_EQ(count_of(a.err + b.err, "MLX IPC: 创建虚拟环境"), 1u) << a.err << "\n----\n" << b.err;
  const auto python = home.home() / ".local/share/com.norvix/mlx-ipc-runtime/.venv/bin/python3";
  // Importing with the environment's own interpreter shows that the wheel was really installed,
  // not just that the folder exists.
  EXPECT_EQ(run_program(python, {python.string(), "-c", "import mlx_lm"}).exit_code, 0);

  // A later run finds the environment ready and installs nothing.
  const auto again = run_vesm({"tui"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(count_of(again.err, "MLX IPC: 创建虚拟环境"), 0u) << again.err;
}

}  // namespace
}  // namespace norvix::test
