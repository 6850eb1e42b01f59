/*
 * Drives the MLX environment bootstrap in a separate harness program and checks what it prints. A
 * test prepares a resource folder, sets variables for the harness, and passes run() an ordered
 * list of steps; run() sorts the output lines into events, details, results and a final status.
 * Each run is a new process, so only files such as those under data_ carry over from one run to
 * the next. Installs take a stub wheel or ask loopback servers, so no real package is fetched.
 */
#include "inference/mlx_bootstrap.h"
#include "test_locations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "support/download_fixture.h"
#include "support/run_program.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

struct HarnessRun {
  // Filled together with details: the same index in both belongs to the same event.
  std::vector<std::pair<std::string, int>> events;  // phase, percent (-1: none)
  std::vector<std::string> details;
  std::vector<std::string> results;  // "<step> ok" or "<step> err <text>"
  // Stays null unless the steps include "status".
  nlohmann::json status;
  std::string err;
};

std::string write_exec(const fs::path& path, const std::string& body) {
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // before its mode changes and anything runs it.
  std::ofstream(path) << body;
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

class MlxBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources_ / "python");
    fs::copy_file(NORVIX_TEST_SOURCE_DIR "/resources/python/mlx_ipc_chat.py", resources_ / "python/mlx_ipc_chat.py");
    // The version matches the stub wheel, so pip can satisfy the list from a local folder.
    std::ofstream(resources_ / "python/requirements-ipc.txt") << "mlx-lm==0.0.1\n";
    // Clears settings the machine may carry, which would change the route the bootstrap takes.
    // PIP_NO_INDEX keeps pip from asking any index, unless a test removes it.
    env_.set("VESMAR_MLX_SCRIPT", std::nullopt)
        .set("VESMAR_PYTHON", std::nullopt)
        .set("VESMAR_WHEELS_DIR", std::nullopt)
        .set("PIP_NO_INDEX", "1");
  }

  HarnessRun run(const std::vector<std::string>& steps) {
    // The program's own name comes first, as in any argv, then the two folders, then the steps in
    // the order they are to run.
    std::vector<std::string> argv = {"mlx_bootstrap_harness", resources_.string(), data_.string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    const auto out = test::run_program(fs::path(std::getenv("NORVIX_TEST_TOOLS_DIR")) / "mlx_bootstrap_harness", argv);
    // Not an ASSERT, which cannot be used in a function that returns a value; the parsed output
    // still reaches the caller.
    EXPECT_EQ(out.exit_code, 0) << out.err;
    HarnessRun r;
    r.err = out.err;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("event mlx-bootstrap-progress ")) {
        // 29 is the length of the prefix including its last space, so the JSON starts right there;
        // 7 does the same for "status " below.
        const auto p = nlohmann::json::parse(line.substr(29));
        r.events.emplace_back(p["phase"], p["percent"].is_null() ? -1 : p["percent"].get<int>());
        r.details.push_back(p["detail"]);
      } else if (line.starts_with("status ")) {
        r.status = nlohmann::json::parse(line.substr(7));
      } else {
        // Everything else is kept in order, one line per step that reports, so tests can compare
        // or index the results by position.
        r.results.push_back(line);
      }
    }
    return r;
  }

  // A folder holding the stub mlx-lm wheel the package list names.
  fs::path stub_wheels() {
    const auto wheels = dir_ / "wheels";
    const auto made = test::run_program(test::test_python(),
                                        {"python", NORVIX_TEST_SOURCE_DIR "/tests/support/make_stub_wheel.py",
                                         wheels.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return wheels;
  }

  // Must stay ahead of resources_ and data_, which are built from it; members are initialised in
  // the order they are declared.
  test::TempDir dir_;
  fs::path resources_ = dir_ / "app";
  fs::path data_ = dir_ / "data";
  test::ScopedEnv env_;
};

using Events = std::vector<std::pair<std::string, int>>;

TEST_F(MlxBootstrapTest, RegistrationWithoutAnInstall) {
  const std::string python = test::test_python();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> steps;
    Events events;
    std::vector<std::string> results;
    const char* final_phase;
    const char* final_detail;
  };
  // Built at run time because the message names the resource folder, which differs on each run.
  const std::string no_list = "init-blocking err 未找到 requirements-ipc.txt 或 requirements.txt（" +
                              (resources_ / "python").string() + "）";
  const Case cases[] = {
      {"a working VESMAR_PYTHON: ready, no .venv; a second registration starts nothing",
       [&] { env_.set("VESMAR_PYTHON", python); },
       {"init-gui", "init-gui", "status"},
       {{"copy_requirements", 10}, {"ready", 100}},
       {"init-gui ok", "init-gui ok"},
       "ready",
       "已使用 VESMAR_PYTHON（未使用应用内虚拟环境）"},
      {"no handle: the status changes, no window event",
       [&] { env_.set("VESMAR_PYTHON", python); },
       {"init-cli", "status"},
       {},
       {"init-cli ok"},
       "ready",
       "已使用 VESMAR_PYTHON（未使用应用内虚拟环境）"},
      {"no package list: registration fails, a reinstall is refused",
       [&] { fs::remove(resources_ / "python/requirements-ipc.txt"); },
       {"init-blocking", "reinstall:0:0:0", "status"},
       {},
       {no_list, "reinstall:0:0:0 err MLX 运行时尚未初始化，请完全退出后重新打开应用"},
       "idle",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removes what the previous case left, so a case cannot pass on an environment it did not
    // make.
    fs::remove_all(data_);
    tc.prepare();
    const auto r = run(tc.steps);
    EXPECT_EQ(r.events, tc.events);
    EXPECT_EQ(r.results, tc.results) << r.err;
    EXPECT_EQ(r.status["phase"], tc.final_phase);
    EXPECT_EQ(r.status["detail"], tc.final_detail);
    // In none of these cases may an app environment appear, whether a given interpreter was used
    // or the registration failed.
    EXPECT_FALSE(fs::exists(data_ / "mlx-ipc-runtime/.venv"));
    // Undoes what prepare may have done: the last case deletes the package list, the others set
    // VESMAR_PYTHON.
    std::ofstream(resources_ / "python/requirements-ipc.txt") << "mlx-lm==0.0.1\n";
    env_.set("VESMAR_PYTHON", std::nullopt);
  }
}

TEST_F(MlxBootstrapTest, AReinstallDuringAnInstallIsRefusedAndTheInstallGoesOn) {
  // The first call (the registration's import probe) fails at once; the
  // background install's probes wait for the gate and then fail.
  const auto gate = dir_ / "gate";
  const auto count = dir_ / "count";
  // The count file is missing on the first call, so n is 0 and the script exits at once, leaving 1
  // behind. The second call reads 1 and looks for the gate every 0.05 seconds, which keeps the
  // install busy for as long as the test needs.
  const auto fake = write_exec(dir_ / "python",
                               "#!/bin/sh\nn=$(cat '" + count.string() + "' 2>/dev/null || echo 0)\necho $((n+1)) > '" +
                                   count.string() + "'\nif [ \"$n\" -ge 1 ]; then while [ ! -f '" + gate.string() +
                                   "' ]; do sleep 0.05; done; fi\nexit 1\n");
  env_.set("VESMAR_PYTHON", fake);
  // The order matters: the reinstall is tried while the install hangs at the gate, and only then
  // does the touch step open it. With the touch missing, "wait" would have nothing to end it.
  const auto r = run({"init-gui", "reinstall:1:0:0", "touch:" + gate.string(), "wait", "status"});
  EXPECT_EQ(r.results, (std::vector<std::string>{"init-gui ok",
                                                 "reinstall:1:0:0 err 正在安装 MLX 环境，请等待当前任务结束后再试",
                                                 "wait ok"}));
  // One run of steps and no "retry" event: the refused reinstall left no trace. The error carries
  // no percent, hence -1.
  EXPECT_EQ(r.events, (Events{{"copy_requirements", 10}, {"bootstrap", 12}, {"venv_check", 20}, {"venv_create", 30}, {"error", -1}}));
  EXPECT_EQ(r.details.back(), "VESMAR_PYTHON 指向的解释器版本需 ≥ 3.10，或路径无效。");
  // A failed install also counts as finished.
  EXPECT_EQ(r.status["finished"], true);
}

TEST_F(MlxBootstrapTest, AReinstallIsRefusedWhileAnotherProcessInstalls) {
  // With a working interpreter the registration has nothing to install, so it succeeds even though
  // the lock is taken.
  env_.set("VESMAR_PYTHON", test::test_python());
  fs::create_directories(data_ / "mlx-ipc-runtime");
  // The lock belongs to this test process and the harness is the other one. It has to stay in
  // scope until run() returns.
  auto held = VenvInstallLock::try_acquire(data_ / "mlx-ipc-runtime");
  ASSERT_TRUE(held);
  const auto r = run({"init-blocking", "reinstall:0:0:0"});
  EXPECT_EQ(r.results, (std::vector<std::string>{"init-blocking ok",
                                                 "reinstall:0:0:0 err 正在安装 MLX 环境，请等待当前任务结束后再试"}));
}

TEST_F(MlxBootstrapTest, DesktopInstallThenDeepRepairEmitEveryStep) {
  // Nothing answers at this index address, and PIP_NO_INDEX keeps pip from trying it. It is set so
  // that the diagnosis has something to report.
  env_.set("VESMAR_WHEELS_DIR", stub_wheels().string()).set("PIP_INDEX_URL", "http://127.0.0.1:9/simple");
  const auto r = run({"init-gui", "wait", "reinstall:1:1:1", "wait", "status"});
  EXPECT_EQ(r.results, (std::vector<std::string>{"init-gui ok", "wait ok", "reinstall:1:1:1 ok", "wait ok"})) << r.err;
  const Events install = {{"venv_check", 20}, {"venv_create", 30}, {"pip_upgrade", 45},
                          {"pip_install", 65}, {"verify", 90},     {"done", 100}};
  // The first install and the repair go through the same six steps and differ only in what leads
  // up to them.
  Events want = {{"copy_requirements", 10}, {"bootstrap", 12}};
  want.insert(want.end(), install.begin(), install.end());
  want.insert(want.end(), {{"deep_scan", 8}, {"retry", 10}, {"bootstrap", 12}});
  want.insert(want.end(), install.begin(), install.end());
  EXPECT_EQ(r.events, want);
  const auto scan = std::find(r.events.begin(), r.events.end(), std::pair<std::string, int>{"deep_scan", 8});
  // Must stop the test here, because the position found is used as an index into details on the
  // next line.
  ASSERT_NE(scan, r.events.end());
  const auto& diagnosis = r.details[scan - r.events.begin()];
  EXPECT_NE(diagnosis.find("PIP_INDEX_URL 已在应用进程中设置: 是（深度修复安装 pip 时会临时忽略）"), std::string::npos);
  // The stub wheel comes from VESMAR_WHEELS_DIR, so the app's own wheels folder still counts as
  // empty.
  EXPECT_NE(diagnosis.find("应用内 wheels/ 中 .whl 数量: 0"), std::string::npos);
  EXPECT_EQ(r.status["phase"], "done");
  EXPECT_TRUE(fs::exists(data_ / "mlx-ipc-runtime/.venv/bin/python3"));
}

// The resident worker runs on the interpreter of ".venv": a reinstall that
// deletes ".venv" stops it first (its shutdown line still finds the
// interpreter), and the next chat starts a new worker.
TEST_F(MlxBootstrapTest, AReinstallStopsTheResidentWorkerBeforeDeletingTheEnvironment) {
  const auto model = dir_ / "model";
  test::write_file(model / "config.json", "{}");
  const auto exits = dir_ / "worker-exits";
  // The fake worker stands in for the real one: it answers with an echo and writes a line to the
  // exit file when it shuts down.
  env_.set("VESMAR_WHEELS_DIR", stub_wheels().string())
      .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
      .set("FAKE_WORKER_EXIT_FILE", exits.string());
  const std::string chat = "chat:" + model.string();
  for (const std::string reinstall : {"reinstall:1:0:0", "reinstall:1:1:1"}) {
    SCOPED_TRACE(reinstall);
    // Each round installs afresh, and with the exit file gone a line found later can only come
    // from this round.
    fs::remove_all(data_);
    fs::remove(exits);
    const auto r = run({"init-blocking", chat, reinstall, "wait", chat});
    // The checks below index the results, so a missing line has to end the test here.
    ASSERT_EQ(r.results.size(), 5u) << r.err;
    EXPECT_EQ(r.results[0], "init-blocking ok");
    EXPECT_EQ(r.results[2], reinstall + " ok");
    EXPECT_EQ(r.results[3], "wait ok");
    // Takes the process id out of a reply: in "chat ok 123 echo:hello" the id starts at 8 and the
    // next space is at 11, which leaves "123".
    const auto pid_of = [](const std::string& line) {
      EXPECT_TRUE(line.starts_with("chat ok ") && line.ends_with(" echo:hello")) << line;
      return line.substr(8, line.find(' ', 8) - 8);
    };
    const auto first = pid_of(r.results[1]);
    const auto second = pid_of(r.results[4]);
    EXPECT_NE(first, second);
    const auto lines = test::read_file(exits);
    // The first worker wrote this while shutting down, so its interpreter was still on disk then;
    // deleting ".venv" first would break it.
    EXPECT_NE(lines.find(first + " interpreter present\n"), std::string::npos) << lines;
    EXPECT_TRUE(fs::exists(data_ / "mlx-ipc-runtime/.venv/bin/python3"));
  }
}

// The deep repair hides the index settings of the environment from pip, not
// those of pip's own configuration file.
TEST_F(MlxBootstrapTest, DeepRepairAsksOnlyTheIndexOfThePipConfiguration) {
  // Serves both addresses given in the environment, one on each of its ports, so a request to
  // either one is recorded here.
  test::DownloadFixture hidden{test::DownloadFixture::Hub{}};
  test::DownloadFixture configured;
  const auto config = dir_ / "pip.conf";
  test::write_file(config, "[global]\nindex-url = http://127.0.0.1:" + std::to_string(configured.port()) + "/simple\n");
  // PIP_NO_INDEX has to go, or pip would ask no index at all and the test would show nothing. The
  // working interpreter lets the registration finish without an install, so the requests come from
  // the repair.
  env_.set("VESMAR_PYTHON", test::test_python())
      .set("PIP_NO_INDEX", std::nullopt)
      .set("PIP_FIND_LINKS", std::nullopt)
      .set("PIP_CONFIG_FILE", config.string())
      .set("PIP_INDEX_URL", "http://127.0.0.1:" + std::to_string(hidden.port()) + "/simple")
      .set("PIP_EXTRA_INDEX_URL", "http://127.0.0.1:" + std::to_string(hidden.mirror_port()) + "/simple");
  const auto r = run({"init-blocking", "reinstall:1:1:1", "wait", "status"});
  // "ok" for the reinstall means only that it was started; how it ended shows in the status.
  EXPECT_EQ(r.results, (std::vector<std::string>{"init-blocking ok", "reinstall:1:1:1 ok", "wait ok"})) << r.err;
  EXPECT_EQ(r.status["phase"], "error");  // that index holds no packages
  // Reports every stray request with its path, not just that there was one.
  for (const auto& q : hidden.requests()) ADD_FAILURE() << "hidden index asked: " << q.method << " " << q.path;
  const auto asked = configured.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.front().path.starts_with("/simple/")) << asked.front().path;
}

}  // namespace
}  // namespace norvix
