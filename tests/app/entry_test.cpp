// Front-end choice, checked on the function and on the real executable.
#include <gtest/gtest.h>
#include "test_locations.h"
#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/entry.h"
#include "support/eventually.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

TEST(FrontEndChoice, TuiFlagAnywhereElseArgumentCount) {
  struct Case {
    std::vector<std::string> args;
    FrontEnd expected;
  };
  const Case cases[] = {
      {{"norvix"}, FrontEnd::Gui},
      {{}, FrontEnd::Gui},
      {{"norvix", "-t"}, FrontEnd::Tui},
      {{"vesm", "models", "list", "--tui"}, FrontEnd::Tui},
      {{"-t"}, FrontEnd::Tui},  // the program path itself
      {{"vesm", "--tui=1"}, FrontEnd::Cli},  // whole-text comparison only
      {{"vesm", "-T"}, FrontEnd::Cli},
      {{"vesm", "models"}, FrontEnd::Cli},
      {{"vesm", ""}, FrontEnd::Cli},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_front_end(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

// Runs the real program in a temporary home with the entry target's info lines shown.
class Executable : public ::testing::Test {
 protected:
  Executable() {
    home_.env().set("VESMAR_LOG", "vesm=info,app_startup=info").set("NO_COLOR", "1");
    home_.env().set("OLLAMA_MAX_MEMORY", std::nullopt).set("VESMAR_MAX_MODEL_MEMORY", std::nullopt);
  }
  test::ProgramRun run(std::vector<std::string> argv) { return test::run_program(NORVIX_TEST_BINARY, argv); }
  std::filesystem::path log_file() const { return home_.home() / ".local/state/com.norvix/norvix.log"; }

  test::TempHome home_;
};

TEST_F(Executable, TuiFlagWinsOverEverythingElse) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"norvix", "-t"}, {"vesm", "models", "list", "--tui"}, {"-t"}}) {
    const auto r = run(argv);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("INFO vesm: 启动TUI模式"), std::string::npos) << r.err;
    // Standard input is /dev/null here: the terminal UI refuses to start.
    EXPECT_NE(r.err.find("ERROR vesm: TUI运行失败: standard input is not a terminal"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("启动CLI模式"), std::string::npos) << r.err;
  }
}

TEST_F(Executable, ArgumentsGoToTheCommandLineAndLogToStderrOnly) {
  const auto r = run({"vesm", "models", "list"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("INFO vesm: 启动CLI模式"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unrecognized subcommand 'models'"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(Executable, NoArgumentsStartsTheGuiAndWritesTheLogFile) {
  // Without a display the window cannot open: the GUI branch logs that and exits 101.
  home_.env().set("DISPLAY", std::nullopt).set("WAYLAND_DISPLAY", std::nullopt);
  const auto r = run({"norvix"});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("启动GUI模式"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("桌面窗口无法启动"), std::string::npos) << r.err;
  const std::string text = test::read_file(log_file());
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  const auto second = nlohmann::json::parse(text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1));
  EXPECT_EQ(second["target"], "app_startup");
  EXPECT_EQ(second["fields"]["message"], "process.gui_mode_entered");
  EXPECT_EQ(second["fields"]["version"], "1.0.6");
}

TEST_F(Executable, UncreatableLogDirectoryFallsBackToStderr) {
  test::write_file(home_.home() / "blocker", "a file, not a folder");
  home_.env().set("XDG_STATE_HOME", (home_.home() / "blocker").string());
  const auto r = run({"norvix"});
  EXPECT_NE(r.err.find("Norvix: 无法创建日志目录，仅输出到 stderr: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("启动GUI模式"), std::string::npos) << r.err;
}

TEST_F(Executable, MemoryBudgetIsReadInEveryMode) {
  home_.env().set("VESMAR_LOG", "tarvel=info").set("VESMAR_MAX_MODEL_MEMORY", "abc");
  for (const auto& argv : std::vector<std::vector<std::string>>{{"norvix"}, {"vesm", "x"}, {"vesm", "-t"}}) {
    const auto r = run(argv);
    EXPECT_NE(r.err.find("WARN tarvel::inference_limits: ignored invalid OLLAMA_MAX_MEMORY: abc"),
              std::string::npos)
        << r.err;
  }
}

// True when no process runs under `pid` any more (gone, or a zombie that is
// no longer ours to reap).
bool process_ended(pid_t pid) {
  const std::string text = test::proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = text.rfind(')');
  return paren == std::string::npos || text.size() < paren + 3 || text[paren + 2] == 'Z' || text[paren + 2] == 'X';
}

// A front end that ends by an exception is logged and ends the program with
// 101, and the children it left running are stopped, their groups with them.
TEST_F(Executable, AFrontEndThatThrowsIsLoggedAndItsChildrenAreStopped) {
  const auto tool = std::filesystem::path(NORVIX_TEST_TOOLS_DIR) / "throwing_front_end";
  const auto r = test::run_program(tool, {"throwing_front_end"});
  pid_t grandchild = 0;
  std::istringstream(r.out) >> grandchild;
  ASSERT_GT(grandchild, 0) << r.out << r.err;
  const bool stopped = test::eventually([&] { return process_ended(grandchild); }, std::chrono::seconds(30));
  if (!stopped) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(stopped) << "the child's group outlived the program";
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_NE(r.err.find("ERROR vesm: 前端异常退出: the front end gave up"), std::string::npos) << r.err;
  EXPECT_NE(test::read_file(log_file()).find("前端异常退出: the front end gave up"), std::string::npos);
}

}  // namespace
}  // namespace norvix
