// An Xvfb server for tests that open real windows: started on a display
// number Xvfb picks itself (-displayfd), stopped on destruction. Gives the
// environment a windowed child needs and runs X tools (xdotool, xprop,
// import) against that display. Single-threaded test use.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace norvix::test {

struct XToolRun {
  int exit_code = -1;  // -1 when it did not end by the deadline
  std::string out;
};

class XDisplay {
 public:
  XDisplay();  // throws when Xvfb does not start
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"

  // The current environment with DISPLAY, the accessibility bus,
  // compositing and dconf off, the leak checker's GTK/GLib/WebKit suppressions, and `set`.
  std::vector<std::string> environment(std::vector<std::pair<std::string, std::string>> set = {}) const;

  // Runs an X tool on this display; its output with the trailing newline removed.
  XToolRun run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) const;

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

}  // namespace norvix::test
