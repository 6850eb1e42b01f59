// The real program opens its desktop window: `norvix` without arguments under
// Xvfb, in a temporary home, with the built front end and the real dispatcher.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "shell/x_display.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartWait = 180s;  // set-up, the web process and the page under sanitizers

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits (bounded) until the file holds a line with every one of `parts`.
bool wait_for_line(const std::filesystem::path& path, const std::vector<std::string>& parts) {
  const auto end = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// `norvix` without arguments in a temporary home on the display.
SpawnOptions desktop_program(const XDisplay& display, const TempDir& home) {
  SpawnOptions options;
  options.program = NORVIX_TEST_BINARY;
  options.environment = display.environment({{"HOME", home.path().string()},
                                             {"XDG_DATA_HOME", (home / "data").string()},
                                             {"XDG_STATE_HOME", (home / "state").string()},
                                             {"XDG_CACHE_HOME", (home / "cache").string()},
                                             {"XDG_CONFIG_HOME", (home / "config").string()},
                                             {"XDG_DOWNLOAD_DIR", (home / "Downloads").string()},
                                             {"XDG_RUNTIME_DIR", home.path().string()},
                                             {"VESMAR_PYTHON", std::getenv("NORVIX_TEST_PYTHON")},
                                             {"VESMAR_LOG", "debug"},
                                             {"NO_COLOR", "1"}});
  options.stdin_mode = StdioMode::Null;
  return options;
}

TEST(DesktopProgram, OpensTheWindowAnswersThePagesFirstCallAndExitsCleanlyOnSigterm) {
  XDisplay display;
  TempDir home;
  const std::filesystem::path log_file = home / "state/com.norvix/norvix.log";
  SpawnOptions options = desktop_program(display, home);
  options.stdout_mode = StdioMode::Null;
  auto started = ChildProcess::spawn(options);
  ASSERT_TRUE(started) << started.error();
  ChildProcess& program = **started;

  // The page's first call (the onboarding state) reached the dispatcher and
  // was answered.
  ASSERT_TRUE(wait_for_line(log_file, {"command answered", "get_onboarding_state"}))
      << read_whole(log_file) << program.stderr_text(1s);

  const auto found = display.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Norvix$"}, kStartWait);
  ASSERT_EQ(found.exit_code, 0);
  const std::string window = found.out.substr(0, found.out.find('\n'));
  const auto geometry = display.run({"xdotool", "getwindowgeometry", window}, 30s);
  EXPECT_NE(geometry.out.find("Geometry: 1400x900"), std::string::npos) << geometry.out;
  const auto hints = display.run({"xprop", "-id", window, "WM_NORMAL_HINTS"}, 30s);
  EXPECT_NE(hints.out.find("program specified minimum size: 1024 by 768"), std::string::npos) << hints.out;

  // A screenshot of the whole screen for a person to look at, once the page
  // has shown the wizard (a fresh home) and started its preference pushes.
  EXPECT_TRUE(wait_for_line(log_file, {"command answered", "set_hf_hub_mirror_for_ipc"})) << read_whole(log_file);
  const std::filesystem::path shot = std::filesystem::path(NORVIX_TEST_TOOLS_DIR) / "norvix_window.png";
  const auto imported = display.run({"import", "-window", "root", shot.string()}, 60s);
  EXPECT_EQ(imported.exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(shot));

  ::kill(program.pid(), SIGTERM);
  const auto status = program.wait_for(120s);
  ASSERT_TRUE(status) << "norvix did not end after SIGTERM";
  EXPECT_EQ(status->code, std::optional<int>(0)) << program.stderr_text(1s);
  // Nothing it started (web processes, workers) outlives it; a web process
  // may still be on its way out when the program has ended.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!processes_under_home(home.path()).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(processes_under_home(home.path()).empty());
}

// The program as a hard link (or copy) in a folder of its own, without the
// window module beside it.
std::filesystem::path program_without_window_module(const TempDir& dir) {
  const std::filesystem::path program = dir / "norvix";
  std::error_code ec;
  std::filesystem::create_hard_link(NORVIX_TEST_BINARY, program, ec);
  if (ec) std::filesystem::copy_file(NORVIX_TEST_BINARY, program);
  return program;
}

TEST(DesktopProgram, ExitsWith101WhenTheWindowOrTheSetUpCannotStart) {
  XDisplay display;
  TempDir lone_program_dir;
  const std::filesystem::path lone_program = program_without_window_module(lone_program_dir);
  const std::filesystem::path missing_module =
      lone_program_dir / std::filesystem::path(NORVIX_TEST_WINDOW_MODULE).filename().string();
  struct Case {
    std::string name;
    bool data_dir_is_a_file;
    bool without_display;
    std::filesystem::path program;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"data directory is a file", true, false, NORVIX_TEST_BINARY, "打开应用数据库失败: "},
      // The module loads (every symbol bound) before the toolkit finds no display.
      {"no display", false, true, NORVIX_TEST_BINARY, "桌面窗口无法启动: cannot open the display"},
      {"window module missing", false, false, lone_program,
       "桌面窗口无法启动: the window module " + missing_module.string() + " is missing"},
  };
  for (const Case& c : cases) {
    TempDir home;
    if (c.data_dir_is_a_file) write_file(home / "data/com.norvix", "not a folder");
    SpawnOptions options = desktop_program(display, home);
    options.program = c.program;
    if (c.without_display) {
      std::erase_if(options.environment, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
    }
    options.stdout_mode = StdioMode::Null;
    auto started = ChildProcess::spawn(options);
    ASSERT_TRUE(started) << started.error();
    const auto status = (*started)->wait_for(kStartWait);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->code, std::optional<int>(101)) << c.name;
    const std::string err = (*started)->stderr_text(10s);
    EXPECT_NE(err.find(c.logged), std::string::npos) << c.name << ": " << err;
  }
}

// Libraries of the window toolkit, by a part of their file names.
constexpr std::string_view kWindowToolkitLibraries[] = {"libgtk-", "libgdk-", "libwebkit2gtk", "libjavascriptcoregtk",
                                                        "libsoup-"};

std::vector<std::string> toolkit_libraries_in(const std::string& listing) {
  std::vector<std::string> found;
  for (const std::string_view part : kWindowToolkitLibraries) {
    if (listing.find(part) != std::string::npos) found.emplace_back(part);
  }
  return found;
}

// What the loader maps when the program starts (ldd lists it without running
// the program): the command line and the terminal UI never map the toolkit;
// only the window module needs it.
TEST(ProgramLibraries, TheProgramMapsNoWindowToolkitLibraryAndTheWindowModuleDoes) {
  const ProgramRun program = run_program("/usr/bin/ldd", {"ldd", NORVIX_TEST_BINARY});
  ASSERT_EQ(program.exit_code, 0) << program.err;
  ASSERT_NE(program.out.find("libc.so"), std::string::npos) << program.out;
  EXPECT_EQ(toolkit_libraries_in(program.out), std::vector<std::string>{}) << program.out;

  const ProgramRun module = run_program("/usr/bin/ldd", {"ldd", NORVIX_TEST_WINDOW_MODULE});
  ASSERT_EQ(module.exit_code, 0) << module.err;
  EXPECT_EQ(toolkit_libraries_in(module.out).size(), std::size(kWindowToolkitLibraries)) << module.out;
}

}  // namespace
}  // namespace norvix::test
