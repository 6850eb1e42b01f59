// Runs a program as a child process and collects what it wrote: for tests that
// drive the real executable or a test tool. The child inherits the current
// environment (set it with ScopedEnv) and gets /dev/null as standard input.
// Single-threaded test use.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace norvix::test {

struct ProgramRun {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// argv[0] is passed to the child as given (it need not name the program).
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace norvix::test
