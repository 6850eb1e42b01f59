// `vesm` remembers that the environment's interpreter imports mlx_lm, so a
// ready environment starts no interpreter; any change to the interpreter or
// to the environment's packages makes the next command check again. The
// interpreter here is a stand-in that counts its runs and passes while its
// environment has an mlx_lm folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/run_vesm.h"
#include "inference/import_check_cache.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

namespace fs = std::filesystem;

struct FakeEnvironment {
  explicit FakeEnvironment(const fs::path& root) : root(root) {
    fs::create_directories(site / "mlx_lm" / "models");
    write_file(site / "mlx_lm" / "__init__.py", "");
    write_interpreter("");
  }
  void write_interpreter(const std::string& extra) {
    write_file(python, "#!/bin/sh\necho run >> '" + calls.string() + "'\n[ -d '" + (site / "mlx_lm").string() +
                           "' ] || exit 1\n" + extra);
    fs::permissions(python, fs::perms::owner_all);
  }
  int runs() const {
    std::ifstream in(calls);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path root;
  fs::path site = root / "lib" / "python3.11" / "site-packages";
  fs::path python = root / "bin" / "python";
  fs::path calls = root / "calls";
};

TEST(VesmImportCheck, APassedCheckIsRememberedUntilTheEnvironmentChanges) {
  VesmHome home;
  FakeEnvironment env(home.home() / "env");
  home.env().set("VESMAR_PYTHON", env.python.string());
  struct Step {
    const char* name;
    void (*change)(FakeEnvironment&);
    int runs;  // interpreter runs so far
  };
  const Step steps[] = {
      {"first command", [](FakeEnvironment&) {}, 1},
      {"ready environment", [](FakeEnvironment&) {}, 1},
      {"package installed", [](FakeEnvironment& e) { fs::create_directories(e.site / "extra-1.0.dist-info"); }, 2},
      {"package file added", [](FakeEnvironment& e) { write_file(e.site / "mlx_lm" / "models" / "m.py", "x=1"); }, 3},
      {"package file deleted", [](FakeEnvironment& e) { fs::remove(e.site / "mlx_lm" / "models" / "m.py"); }, 4},
      {"interpreter replaced", [](FakeEnvironment& e) { e.write_interpreter("exit 0\n"); }, 5},
      {"ready again", [](FakeEnvironment&) {}, 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(env);
    const auto r = run_vesm({"model", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("CLI MLX 运行时初始化未完成"), std::string::npos) << r.err;
    EXPECT_EQ(env.runs(), s.runs);
  }
}

TEST(VesmImportCheck, AFailedCheckIsNeverRemembered) {
  TempDir dir;
  FakeEnvironment env(dir.path() / "env");
  const auto memory = dir.path() / "checks.json";
  fs::remove_all(env.site / "mlx_lm");
  for (int run = 1; run <= 2; ++run) {
    EXPECT_FALSE(imports_mlx_lm_remembered(env.python.string(), memory, Millis(10000)));
    EXPECT_EQ(env.runs(), run);
  }
  fs::create_directories(env.site / "mlx_lm");
  EXPECT_TRUE(imports_mlx_lm_remembered(env.python.string(), memory, Millis(10000)));
  EXPECT_TRUE(imports_mlx_lm_remembered(env.python.string(), memory, Millis(10000)));
  EXPECT_EQ(env.runs(), 3);
  // Broken after a passed check: the folder's change is seen, the check fails.
  fs::remove_all(env.site / "mlx_lm");
  EXPECT_FALSE(imports_mlx_lm_remembered(env.python.string(), memory, Millis(10000)));
  EXPECT_EQ(env.runs(), 4);
}

}  // namespace
}  // namespace norvix::test
