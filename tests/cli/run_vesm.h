// Runs the real program as `vesm` (the link beside it in the build folder)
// with arguments. The child inherits this process's environment: set HOME and
// XDG_* through TempHome first. Single-threaded test use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace norvix::test {

ProgramRun run_vesm(const std::vector<std::string>& args);
// The same with standard output on `stdout_fd` (a full device, a pipe whose
// reader is gone, ...) instead of collected; `out` stays empty.
ProgramRun run_vesm_writing_to(const std::vector<std::string>& args, int stdout_fd);
// The same, killed (exit code -1) when it has not ended within `limit`: for
// runs that could hang.
ProgramRun run_vesm_within(const std::vector<std::string>& args, std::chrono::seconds limit);

// The same as an ordinary user runs it, for tests of folders it may not
// write: as root (whom no folder mode stops), the run is made as the user
// nobody over `home`, which is handed to that user first.
ProgramRun run_vesm_unprivileged(const std::filesystem::path& home, const std::vector<std::string>& args);

// The vesm processes running with this HOME (to interrupt one a thread runs).
std::vector<pid_t> vesm_pids(const std::filesystem::path& home);
// Processes (other than this one) whose environment carries HOME=home: the
// children a vesm run under this home may have left behind.
int processes_with_home(const std::filesystem::path& home);

}  // namespace norvix::test
