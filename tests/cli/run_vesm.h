// Runs the real program as `vesm` with arguments and captures its streams.
// The child inherits this process's environment (set HOME and XDG_* through
// TempHome first). Single-threaded test use.
#pragma once

#include <string>
#include <vector>

namespace norvix::test {

struct VesmRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

VesmRun run_vesm(const std::vector<std::string>& args, const std::string& stdin_text = "");

}  // namespace norvix::test
