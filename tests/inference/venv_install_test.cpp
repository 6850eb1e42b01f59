/*
 * Runs the environment install end to end in a temporary runtime folder, with a real interpreter,
 * a real pip and stub wheels, and compares the progress steps and the start of the error text.
 * Environment variables choose the way each case takes, and the fixture's request() ties the run
 * to that folder and to the fixture's event recorder. pip is kept off the index by default; single
 * cases lift this. The remaining tests cover waiting for another install, a small online install,
 * the deadline of the probes, and the environment and error texts of a pip call.
 */
#include "inference/venv_install.h"
#include "test_locations.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "inference/venv_probes.h"
#include "support/run_program.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

// Progress events as the window would see them.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, int>> steps;  // phase, percent (-1: none)
  std::vector<std::string> details;
  // Runs on the thread that does the install, hence the lock and the notify. It captures this, and
  // request() passes out its address, so an Events object has to stay in place while an install
  // uses it.
  WindowEventEmitter emitter = [this](std::string_view, const nlohmann::json& payload) {
    std::lock_guard lock(mu);
    steps.emplace_back(payload["phase"].get<std::string>(), payload["percent"].is_null() ? -1 : payload["percent"].get<int>());
    details.push_back(payload["detail"].get<std::string>());
    cv.notify_all();
  };
  std::vector<std::pair<std::string, int>> take() {
    std::lock_guard lock(mu);
    details.clear();
    return std::exchange(steps, {});
  }
};

// The temporary stream closes with its statement, so the script is complete on disk before
// anything runs it.
std::string write_exec(const fs::path& path, const std::string& body) {
  std::ofstream(path) << body;
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// The helper script prints the path of the wheel it built, which is returned trimmed. The body
// becomes the package's code: one that raises ImportError gives a wheel that installs and then
// fails to import.
fs::path make_wheel(const fs::path& dir, const std::string& name, const std::string& version,
                    const std::string& body = "__version__ = 'stub'\n") {
  const auto run = test::run_program(test::test_python(),
                                     {"python", NORVIX_TEST_SOURCE_DIR "/tests/support/make_stub_wheel.py",
                                      dir.string(), "--name", name, "--version", version, "--body", body});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return fs::path(std::string(trim(run.out)));
}

class VenvInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings of the machine would change which way an install takes, so they are cleared here;
    // PIP_NO_INDEX keeps pip from asking an index.
    env_.set("VESMAR_PYTHON", std::nullopt)
        .set("VESMAR_WHEELS_DIR", std::nullopt)
        .set("PIP_FIND_LINKS", std::nullopt)
        .set("PIP_NO_INDEX", "1");
    std::ofstream(runtime_ / "requirements.txt") << "mlx-lm==0.0.1\n";
  }
  VenvInstallRequest request() {
    VenvInstallRequest r;
    r.runtime_dir = runtime_;
    r.requirements = runtime_ / "requirements.txt";
    r.app = &events_.emitter;
    r.chat_script = (dir_ / "resources/mlx_ipc_chat.py").string();
    r.deadlines.probe = std::chrono::seconds(60);
    r.deadlines.venv = std::chrono::minutes(3);
    r.deadlines.pip = std::chrono::minutes(3);
    return r;
  }

  test::TempDir dir_;
  // Declared after dir_, which it uses; members are initialized in this order. The folder exists
  // before SetUp writes the requirements into it.
  fs::path runtime_ = [this] {
    fs::create_directories(dir_ / "mlx-ipc-runtime");
    return dir_ / "mlx-ipc-runtime";
  }();
  test::ScopedEnv env_;
  Events events_;
};

using Steps = std::vector<std::pair<std::string, int>>;

// One real environment walks through the install paths in turn, offline.
// An install that found no package leads with the offline way, then pip's words.
constexpr const char* kIndexLead =
  "The package index could not be reached or offered no version of the packages; for an offline install, set "
  "VESMAR_WHEELS_DIR to a folder of wheel (.whl) files (see the README). / 无法连接软件包索引或索引中没有这些软件包；"
  "离线安装请将 VESMAR_WHEELS_DIR 设为存放 wheel（.whl）文件的文件夹（见 README）。\n\n"
  "pip install -r requirements 失败: pip: ";

// The cases share one .venv and depend on their order: each starts from what the one before left
// installed.
TEST_F(VenvInstallTest, InstallFlowOnOneRealEnvironment) {
  const auto wheels = dir_ / "wheels";
  make_wheel(wheels, "mlx-lm", "0.0.1");
  const auto upper = dir_ / "upper";
  fs::create_directories(upper);
  // A folder whose one wheel ends in .WHL does not count as a folder of wheels.
  fs::copy_file(wheels / "mlx_lm-0.0.1-py3-none-any.whl", upper / "mlx_lm-0.0.1-py3-none-any.WHL");
  const auto other = dir_ / "other";
  // This folder does hold a .whl file, so an offline attempt is made with it, but it lacks mlx-lm
  // and the attempt fails.
  make_wheel(other, "unrelated-pkg", "1.0");
  const auto broken = dir_ / "broken";
  make_wheel(broken, "mlx-lm", "0.0.1", "raise ImportError('stub import refused')\n");
  const auto python = (runtime_ / ".venv/bin/python3").string();
  const auto uninstall = [&] {
    ASSERT_TRUE(run_pip_command(python, {"-m", "pip", "uninstall", "-y", "mlx-lm"}, false, std::chrono::minutes(2)).ok());
  };

  struct Case {
    const char* name;
    std::function<void()> prepare;
    Steps steps;
    const char* error;  // nullptr: success
  };
  // Steps for an existing .venv: 20, 45, 65, 90. A fresh one adds venv_create at 30 after the
  // check, success adds done at 100, and a failed pip install ends after the first three, at 65.
  const Steps install = {{"venv_check", 20}, {"pip_upgrade", 45}, {"pip_install", 65}, {"verify", 90}};
  Steps fresh = install;
  fresh.insert(fresh.begin() + 1, {"venv_create", 30});
  fresh.emplace_back("done", 100);
  Steps installed = install;
  installed.emplace_back("done", 100);
  const Case cases[] = {
      {"fresh install from a wheels folder", [&] { env_.set("VESMAR_WHEELS_DIR", wheels.string()); }, fresh, nullptr},
      {"working environment: ready without pip", [] {}, {{"venv_check", 20}, {"ready", 100}}, nullptr},
      {"only upper-case .WHL: no wheels folder, no index: the offline way is named first",
       [&] {
         // Without this the package from the first case would still import and the run would end
         // at ready. The next two cases need no uninstall, since this one and the unreachable
         // index install nothing.
         uninstall();
         env_.set("VESMAR_WHEELS_DIR", upper.string());
       },
       Steps(install.begin(), install.begin() + 3), kIndexLead},
      {"an index that cannot be reached: the offline way is named first",
       [&] {
         env_.set("PIP_NO_INDEX", std::nullopt)
             .set("PIP_INDEX_URL", "http://127.0.0.1:9/simple")
             .set("PIP_RETRIES", "1")
             .set("PIP_TIMEOUT", "2");
       },
       Steps(install.begin(), install.begin() + 3), kIndexLead},
      {"offline fails, online (find-links) succeeds",
       [&] {
         env_.set("PIP_NO_INDEX", "1").set("PIP_INDEX_URL", std::nullopt).set("PIP_RETRIES", std::nullopt);
         env_.set("PIP_TIMEOUT", std::nullopt);
         env_.set("VESMAR_WHEELS_DIR", other.string()).set("PIP_FIND_LINKS", wheels.string());
       },
       installed, nullptr},
      {"installed but not importable",
       [&] {
         // The previous case installed a working stub; the broken wheel has the same name and
         // version, so the old one has to go first.
         uninstall();
         env_.set("VESMAR_WHEELS_DIR", broken.string()).set("PIP_FIND_LINKS", std::nullopt);
       },
       install, "安装完成后仍无法 import mlx_lm。Python 报错与包信息如下：\n\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.prepare();
    events_.take();
    const auto result = ensure_venv_with_mlx(request());
    EXPECT_EQ(events_.take(), tc.steps);
    if (!tc.error) {
      EXPECT_TRUE(result.ok()) << result.error();
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with(tc.error)) << result.error();
  }
  // The last case reports Python's own error and what pip knows of the package.
  const auto last = ensure_venv_with_mlx(request());
  ASSERT_FALSE(last.ok());
  EXPECT_NE(last.error().find("stub import refused"), std::string::npos) << last.error();
  EXPECT_NE(last.error().find("\n---\npip show mlx-lm:\nName: mlx-lm"), std::string::npos) << last.error();
}

TEST_F(VenvInstallTest, FailuresBeforeAnyInstall) {
  const auto fake = [&](const std::string& name, const std::string& body) { return write_exec(dir_ / name, body); };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::chrono::milliseconds probe;
    std::string error;     // prefix
    std::string contains;  // also in the text
  };
  const Case cases[] = {
      {"a Python 3.9 VESMAR_PYTHON",
       [&] { env_.set("VESMAR_PYTHON", fake("py39", "#!/bin/sh\nexit 1\n")); }, std::chrono::seconds(30),
       "VESMAR_PYTHON 指向的解释器版本需 ≥ 3.10，或路径无效。", ""},
      {"a probe that never exits is stopped at its deadline",
       [&] { env_.set("VESMAR_PYTHON", fake("hung", "#!/bin/sh\nexec sleep 1000\n")); }, std::chrono::milliseconds(300),
       "VESMAR_PYTHON 指向的解释器版本需 ≥ 3.10，或路径无效。", ""},
      {"venv without ensurepip names python3-venv",
       [&] {
         // The fake passes the checks made with -c, printing its own path when the code mentions
         // executable, and fails at -m venv with the ensurepip message. The error has to turn that
         // into the name of the package to install.
         env_.set("VESMAR_PYTHON",
                  fake("noensurepip",
                       "#!/bin/sh\nif [ \"$2\" = venv ]; then echo 'ensurepip is not available' >&2; exit 1; fi\n"
                       "if [ \"$1\" = -c ]; then case \"$2\" in *executable*) echo \"$0\";; esac; exit 0; fi\nexit 1\n"));
       },
       std::chrono::seconds(30), "命令失败: ", "python3-venv"},
      {".venv without bin/python3 is left alone",
       [&] {
         env_.set("VESMAR_PYTHON", std::nullopt);
         fs::create_directories(runtime_ / ".venv/lib");
       },
       std::chrono::seconds(30), "venv 创建后未找到解释器: ", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removed before prepare, because the last case creates a .venv of its own that must be there
    // for the run.
    fs::remove_all(runtime_ / ".venv");
    tc.prepare();
    auto r = request();
    r.deadlines.probe = tc.probe;
    const auto result = ensure_venv_with_mlx(r);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with(tc.error)) << result.error();
    EXPECT_NE(result.error().find(tc.contains), std::string::npos) << result.error();
  }
  EXPECT_TRUE(fs::exists(runtime_ / ".venv/lib"));  // neither deleted nor recreated
}

TEST_F(VenvInstallTest, ARunWaitsForAnotherInstallThenChecksAgain) {
  fs::create_directories(runtime_ / ".venv/lib");  // ends quickly once it runs
  auto held = VenvInstallLock::try_acquire(runtime_);
  ASSERT_TRUE(held);
  // The lock also excludes a second holder in the same process, which is what lets this test play
  // the other install itself.
  EXPECT_EQ(VenvInstallLock::try_acquire(runtime_), nullptr);
  std::optional<Status<std::string>> result;
  std::thread run([&] { result = ensure_venv_with_mlx(request()); });
  {
    // The block ends before the join: the emitter needs events_.mu for any event the run still
    // sends, so holding it would block both threads.
    std::unique_lock lock(events_.mu);
    events_.cv.wait(lock, [&] { return !events_.details.empty(); });
    EXPECT_NE(events_.details.front().find("另一个进程正在安装"), std::string::npos);
    EXPECT_EQ(events_.steps.size(), 1u);  // nothing else happens while the lock is held
  }
  held.reset();
  run.join();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_TRUE(result->error().starts_with("venv 创建后未找到解释器: "));
  EXPECT_NE(VenvInstallLock::try_acquire(runtime_), nullptr);  // released again
}

// The one install from the real package index: a list naming one small
// pinned package installs it into a new environment, and the run ends at the
// import check of mlx_lm, which that list does not provide.
TEST_F(VenvInstallTest, OnlineInstallOfASmallPinnedPackage) {
  const char* index = "https://pypi.org/simple/six/";
  // A separate request first tells a machine without network, which skips the test, from an
  // install that fails.
  const auto reach = test::run_program(
      test::test_python(),
      {"python", "-c", std::string("import urllib.request; urllib.request.urlopen('") + index + "', timeout=20).read()"});
  if (reach.exit_code != 0) {
    GTEST_SKIP() << "the package index is unreachable from this machine (" << index << "): " << reach.err;
  }
  env_.set("PIP_NO_INDEX", std::nullopt)
      .set("PIP_INDEX_URL", std::nullopt)
      .set("PIP_EXTRA_INDEX_URL", std::nullopt);
  std::ofstream(runtime_ / "requirements.txt") << "six==1.17.0\n";
  const auto result = ensure_venv_with_mlx(request());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("安装完成后仍无法 import mlx_lm")) << result.error();
  const auto python = runtime_ / ".venv/bin/python3";
  const auto imported = test::run_program(python, {python.string(), "-c", "import six; print(six.__version__)"});
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(imported.out, "1.17.0\n");
}

// A probe child that never exits is stopped at its deadline and reaped
// before the probe answers.
TEST(VenvProbesTest, AProbeThatNeverExitsIsKilledAtItsDeadline) {
  test::TempDir dir;
  const auto pid_file = dir / "pid";
  // $$ is the shell's pid and exec keeps it, so the file names the process that sleeps.
  const auto hung = write_exec(dir / "python", "#!/bin/sh\necho $$ > '" + pid_file.string() +
                                                   "'\nexec sleep 1000\n");
  for (const auto& probe : {probe_imports_mlx_lm, probe_python_version_ok, probe_platform_tag_ok}) {
    // A file left by the previous probe would name its child instead of this one's.
    fs::remove(pid_file);
    // 1500 ms must also be enough for the script to write its pid before it is stopped.
    EXPECT_FALSE(probe(hung, std::chrono::milliseconds(1500)));
    ASSERT_TRUE(fs::exists(pid_file));
    const int pid = std::stoi(test::read_file(pid_file));
    EXPECT_TRUE(test::process_group_gone(pid)) << "probe child " << pid << " outlived its deadline";
  }
}

TEST(RunPipCommandTest, EnvironmentAndFailureTexts) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("PIP_INDEX_URL", "http://127.0.0.1:9/simple")
      .set("PIP_EXTRA_INDEX_URL", "http://127.0.0.1:9/extra")
      .set("PYTHONPATH", "/nowhere");
  const auto fake = write_exec(dir / "pip", R"(#!/bin/sh
echo "index=$PIP_INDEX_URL extra=$PIP_EXTRA_INDEX_URL path=$PYTHONPATH"
if [ "$1" = fail ]; then echo ' resolution impossible ' >&2; exit 3; fi
)");
  const auto minute = std::chrono::minutes(1);
  // With false the index settings pass through to pip; with true, below, both are emptied.
  // PYTHONPATH is dropped either way.
  EXPECT_EQ(run_pip_command(fake, {}, false, minute).value(),
            "index=http://127.0.0.1:9/simple extra=http://127.0.0.1:9/extra path=\n");
  EXPECT_EQ(run_pip_command(fake, {}, true, minute).value(), "index= extra= path=\n");
  // pip's stderr is trimmed and put behind "pip: "; the line the script printed to stdout is left
  // out.
  EXPECT_EQ(run_pip_command(fake, {"fail"}, true, minute).error(), "pip: resolution impossible");
  EXPECT_TRUE(run_pip_command((dir / "missing").string(), {}, false, minute).error().starts_with("pip 调用失败: 无法执行 "));
}

}  // namespace
}  // namespace norvix
