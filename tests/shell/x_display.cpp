/*
 * Starts an Xvfb server, learns its display number from its output, and runs X programs against it
 * until the object is destroyed. The constructor must have read the number before anything else
 * works, because environment() builds DISPLAY from it. run() starts each tool with that
 * environment and collects its output, and one deadline covers both reading and exit.
 */
#include "shell/x_display.h"
#include "test_locations.h"

#include <stdexcept>

namespace norvix::test {

XDisplay::XDisplay() {
  SpawnOptions options;
  options.program = "Xvfb";
  // -displayfd: Xvfb takes the first free display number and writes it to fd 1.
  options.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
  options.environment = build_child_environment({});
  options.stdin_mode = StdioMode::Null;
  auto started = ChildProcess::spawn(options);
  if (!started) throw std::runtime_error("Xvfb: " + started.error());
  server_ = std::move(*started);
  // Xvfb writes the number when it is ready for clients, so this read also waits for the start.
  const LineResult line = server_->read_line(std::chrono::seconds(30));
  if (line.outcome != IoOutcome::Ok || line.line.empty()) {
    throw std::runtime_error("Xvfb gave no display number: " + server_->stderr_text(std::chrono::seconds(1)));
  }
  // A line "7" becomes the display name ":7".
  name_ = ":" + line.line;
}

XDisplay::~XDisplay() {
  if (server_) server_->terminate();
}

std::vector<std::string> XDisplay::environment(std::vector<std::pair<std::string, std::string>> set) const {
  set.emplace_back("DISPLAY", name_);
  set.emplace_back("NO_AT_BRIDGE", "1");
  set.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  // GTK keeps its settings (the file chooser's) in memory, not in dconf.
  set.emplace_back("GSETTINGS_BACKEND", "memory");
  set.emplace_back("LSAN_OPTIONS", "suppressions=" NORVIX_TEST_SOURCE_DIR "/tests/shell/lsan_gtk.supp:print_suppressions=0");
  set.emplace_back("UBSAN_OPTIONS", "print_stacktrace=1");
  return build_child_environment(set, {"WAYLAND_DISPLAY"});
}

XToolRun XDisplay::run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) const {
  SpawnOptions options;
  options.program = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  options.environment = environment();
  options.stdin_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto started = ChildProcess::spawn(options);
  if (!started) throw std::runtime_error(argv.at(0) + ": " + started.error());
  ChildProcess& tool = **started;
  XToolRun run;
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The loop ends at the end of output, on an error or at the deadline. What was read until then
  // is kept in each case.
  for (;;) {
    LineResult line = tool.read_line_until(end);
    if (line.outcome != IoOutcome::Ok) break;
    if (!run.out.empty()) run.out += '\n';
    run.out += line.line;
  }
  // The exit gets only what is left of the same deadline, clamped to zero because reading may have
  // used it all.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (auto status = tool.wait_for(std::max(left, std::chrono::milliseconds(0)))) {
    // A tool that ended without an exit code also gives -1, so callers can simply test for 0.
    run.exit_code = status->code.value_or(-1);
  } else {
    tool.terminate();
  }
  return run;
}

}  // namespace norvix::test
