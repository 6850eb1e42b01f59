// The real program opens its desktop window: `norvix` without arguments under
// Xvfb, in a temporary home, with the built front end and the real dispatcher.
#include <signal.h>
#include "test_locations.h"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "shell/x_display.h"
#include "support/mlx_fixture.h"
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

// Numbers of a text, in order (what xprop prints of a list of cardinals).
std::vector<std::uint64_t> numbers_in(const std::string& text) {
  std::vector<std::uint64_t> out;
  for (std::size_t at = text.find_first_of("0123456789"); at != std::string::npos;
       at = text.find_first_of("0123456789", at)) {
    const std::size_t end = text.find_first_not_of("0123456789", at);
    out.push_back(std::stoull(text.substr(at, end - at)));
    at = end;
  }
  return out;
}

// The window's _NET_WM_ICON: width, height, then one ARGB value per pixel.
std::vector<std::uint64_t> window_icon(const XDisplay& display, const std::string& window) {
  const auto icon = display.run({"xprop", "-id", window, "-notype", "-f", "_NET_WM_ICON", "32c", ": $0+", "_NET_WM_ICON"}, 30s);
  const auto colon = icon.out.find(':');
  return colon == std::string::npos ? std::vector<std::uint64_t>{} : numbers_in(icon.out.substr(colon + 1));
}

// The program's icon file in the same form, decoded by Pillow.
std::vector<std::uint64_t> icon_file_argb() {
  const char* script =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1], formats=['PNG']).convert('RGBA')\n"
      "print(*im.size, *(a << 24 | r << 16 | g << 8 | b for r, g, b, a in im.getdata()))\n";
  const std::string python = test_python();
  const auto run = run_program(python, {python, "-c", script, NORVIX_TEST_SOURCE_DIR "/src/shell/icons/32x32.png"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return numbers_in(run.out);
}

// The first line of a sanitizer report in the text, or nothing.
std::string sanitizer_report_in(const std::string& text) {
  for (const char* mark : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "SUMMARY: UndefinedBehaviorSanitizer"}) {
    if (const auto at = text.find(mark); at != std::string::npos) {
      const auto newline = text.rfind('\n', at);
      const auto start = newline == std::string::npos ? 0 : newline + 1;
      return text.substr(start, text.find('\n', at) - start);
    }
  }
  return {};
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

// The window shows the program's icon, and runs half a minute (long enough
// for the web engine's first collections and timers) without a sanitizer
// report before it ends cleanly on SIGTERM.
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
  const auto shown = std::chrono::steady_clock::now();
  const std::string window = found.out.substr(0, found.out.find('\n'));
  const auto geometry = display.run({"xdotool", "getwindowgeometry", window}, 30s);
  EXPECT_NE(geometry.out.find("Geometry: 1400x900"), std::string::npos) << geometry.out;
  const auto hints = display.run({"xprop", "-id", window, "WM_NORMAL_HINTS"}, 30s);
  EXPECT_NE(hints.out.find("program specified minimum size: 1024 by 768"), std::string::npos) << hints.out;
  const auto icon = window_icon(display, window);
  ASSERT_EQ(icon.size(), 2u + 32 * 32);
  EXPECT_EQ(icon, icon_file_argb());

  // A screenshot of the whole screen for a person to look at, once the page
  // has shown the wizard (a fresh home) and started its preference pushes.
  EXPECT_TRUE(wait_for_line(log_file, {"command answered", "set_hf_hub_mirror_for_ipc"})) << read_whole(log_file);
  const std::filesystem::path shot = std::filesystem::path(NORVIX_TEST_TOOLS_DIR) / "norvix_window.png";
  const auto imported = display.run({"import", "-window", "root", shot.string()}, 60s);
  EXPECT_EQ(imported.exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(shot));

  // Half a minute with the page shown: still running.
  const auto early_end = program.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(shown + 30s - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
  ASSERT_FALSE(early_end) << "norvix ended by itself: " << program.stderr_text(1s);

  ::kill(program.pid(), SIGTERM);
  const auto status = program.wait_for(120s);
  ASSERT_TRUE(status) << "norvix did not end after SIGTERM";
  const std::string err = program.stderr_text(1s);
  EXPECT_EQ(status->code, std::optional<int>(0)) << err;
  EXPECT_EQ(sanitizer_report_in(err), "") << err;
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

// The dynamic symbols of a program or module that nm lists with `filter`:
// mangled name (with "@version" when a library's version node defines it) to
// demangled name.
std::map<std::string, std::string> dynamic_symbols(const std::string& file, const std::string& filter) {
  const auto list = [&](const char* demangle) {
    const ProgramRun nm = run_program("/usr/bin/nm", {"nm", "-D", "--no-sort", "--format=just-symbols", filter, demangle, file});
    EXPECT_EQ(nm.exit_code, 0) << nm.err;
    std::vector<std::string> names;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
  };
  const auto mangled = list("--no-demangle");
  const auto plain = list("--demangle");
  EXPECT_EQ(mangled.size(), plain.size());
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < std::min(mangled.size(), plain.size()); ++i) out.emplace(mangled[i], plain[i]);
  return out;
}

// The build step that writes and checks the program's export list.
ProgramRun module_exports(std::vector<std::string> args) {
  std::vector<std::string> argv{NORVIX_TEST_PYTHON3, NORVIX_TEST_SOURCE_DIR "/tools/module_exports.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(NORVIX_TEST_PYTHON3, argv);
}

// The mangled names of the program's namespace among a file's dynamic
// symbols, as the build step that writes the export list tells them apart.
std::set<std::string> program_namespace_names(const std::string& file) {
  const ProgramRun names = module_exports({"--names", NORVIX_TEST_NM, file});
  EXPECT_EQ(names.exit_code, 0) << names.err;
  std::set<std::string> out;
  std::istringstream lines(names.out);
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

// The name without the "@version" nm adds to a library's symbol.
std::string unversioned(const std::string& mangled) { return mangled.substr(0, mangled.find('@')); }

// The libraries' data the program holds copies of (R_X86_64_COPY relocations:
// the library's own symbol, moved into the program by the linker).
std::set<std::string> copied_library_data(const std::string& file) {
  const ProgramRun readelf = run_program("/usr/bin/readelf", {"readelf", "--relocs", "--wide", file});
  EXPECT_EQ(readelf.exit_code, 0) << readelf.err;
  std::set<std::string> names;
  std::istringstream lines(readelf.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("_COPY") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string offset, info, type, value, name;
    fields >> offset >> info >> type >> value >> name;
    names.insert(name);
  }
  return names;
}

// The program exports the names of its own namespace that the window module
// takes from it and nothing else, and the module exports its entry and those
// names: no copy of the standard library, Boost, JSON or libcurl code in either
// that the libraries they load (WebKit, libcurl) would bind to instead of their own.
TEST(ProgramLibraries, TheProgramExportsOnlyTheNamesTheWindowModuleTakesFromIt) {
  const auto module = dynamic_symbols(NORVIX_TEST_WINDOW_MODULE, "--defined-only");
  const auto module_needs = dynamic_symbols(NORVIX_TEST_WINDOW_MODULE, "--undefined-only");
  const auto program_names = program_namespace_names(NORVIX_TEST_BINARY);
  const auto module_names = program_namespace_names(NORVIX_TEST_WINDOW_MODULE);
  const auto copies = copied_library_data(NORVIX_TEST_BINARY);
  std::vector<std::string> not_needed, foreign;
  for (const auto& [mangled, plain] : dynamic_symbols(NORVIX_TEST_BINARY, "--defined-only")) {
    // Copies of libraries' data carry the library's name and version (an
    // alias like environ the version only); the sanitizer runtime looks up
    // its option hook (sanitizer builds) by name.
    if (copies.contains(mangled) || mangled.find('@') != std::string::npos || mangled == "__asan_default_options") {
      continue;
    }
    if (!module_needs.contains(mangled) && !module.contains(mangled)) not_needed.push_back(plain);
    if (!program_names.contains(mangled)) foreign.push_back(plain);
  }
  for (const auto& [mangled, plain] : module) {
    if (mangled != "norvix_window_main" && !module_names.contains(unversioned(mangled))) {
      foreign.push_back("module: " + plain);
    }
  }
  EXPECT_THAT(not_needed, ::testing::IsEmpty());
  EXPECT_THAT(foreign, ::testing::IsEmpty());
  // What the module takes from the program is there (its entry is found and
  // every name bound when the program loads it: the window tests).
  std::size_t taken = 0;
  for (const auto& [mangled, plain] : module_needs) taken += module_names.contains(unversioned(mangled)) ? 1 : 0;
  EXPECT_GT(taken, 0u);
}

// The export list's check, run by the build once the program and the window
// module are linked: it passes for them, and for a module that needs names
// nothing defines it fails and names exactly those (a weak name may stay
// unbound; a name the program holds but does not export counts as missing).
TEST(ProgramLibraries, ExportCheckNamesWhatAModuleNeedsAndNothingDefines) {
  test::TempDir dir;
  const ProgramRun real = module_exports({"--check", NORVIX_TEST_NM, NORVIX_TEST_BINARY, NORVIX_TEST_WINDOW_MODULE,
                                          (dir.path() / "norvix.exports.checked").string()});
  EXPECT_EQ(real.exit_code, 0) << real.err;

  const std::string stamp = (dir.path() / "fixture.checked").string();
  const ProgramRun fixture = module_exports({"--check", NORVIX_TEST_NM, NORVIX_TEST_BINARY,
                                             NORVIX_TEST_EXPORT_FIXTURE, stamp});
  EXPECT_EQ(fixture.exit_code, 1) << fixture.err;
  EXPECT_FALSE(std::filesystem::exists(stamp));
  struct Case {
    std::string_view line;
    bool named;
  };
  const Case cases[] = {
      {"  norvix::export_fixture_missing_function()\n", true},
      {"  export_fixture_missing_c_function\n", true},
      {"  norvix::choose_front_end(", true},  // held by the program, not exported
      {"  norvix::export_fixture_thread_numbers\n", true},
      {"  TLS init function for norvix::export_fixture_thread_numbers\n", true},
      {"export_fixture_weak_function", false},
      {"strlen", false},      // the C library's
      {"\n  std::", false},   // the module's own copies and libstdc++'s
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixture.err.find(c.line) != std::string::npos, c.named) << c.line << "\n" << fixture.err;
  }
}

// A thread-local variable of the program's namespace is read through a
// wrapper that calls the variable's initialiser: the variable and the
// initialiser (and the wrapper, where the module exports one) go into the
// export list, so the module loads and reads the program's one variable, set up.
TEST(ProgramLibraries, ExportListCoversThreadLocalWrapperAndInitialiser) {
  test::TempDir dir;
  const std::string out = (dir.path() / "fixture.exports").string();
  const ProgramRun run = module_exports({NORVIX_TEST_NM, NORVIX_TEST_EXPORT_FIXTURE, out});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string list = test::read_file(out);
  for (const std::string_view name : {"_ZN6norvix29export_fixture_thread_numbersE",
                                      "_ZTHN6norvix29export_fixture_thread_numbersE",
                                      "_ZN6norvix31export_fixture_missing_functionEv"}) {
    EXPECT_NE(list.find("    " + std::string(name) + ";\n"), std::string::npos) << name << "\n" << list;
  }
  EXPECT_EQ(list.find("export_fixture_missing_c_function"), std::string::npos) << list;
}

}  // namespace
}  // namespace norvix::test
