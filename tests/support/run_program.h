// Runs a program as a child process and collects what it wrote: for tests that
// drive the real executable or a test tool. The child inherits the current
// environment (set it with ScopedEnv) and gets /dev/null as standard input.
// Single-threaded test use.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace norvix::test {

struct ProgramRun {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// argv[0] is passed to the child as given (it need not name the program).
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& argv);

// A server program started in the background: its pid and the first line it
// wrote to standard output (where it says how to reach it).
struct StartedProgram {
  pid_t pid = -1;
  std::string first_line;
};
// `program` is looked up on PATH unless it holds a "/". Its standard error is
// inherited; the caller ends and reaps the child. Throws when it cannot start.
StartedProgram start_program(const std::string& program, std::vector<std::string> argv);

// A file under /proc/<pid>, or "" when it cannot be read: a process that ends
// while it is read fails the read, which is no error to a test that scans.
std::string proc_text(const std::filesystem::path& path);

// The processes other than this one whose environment carries HOME=home, with
// their first argument: what a run under that home may have left behind.
std::vector<std::pair<pid_t, std::string>> processes_under_home(const std::filesystem::path& home);

// This process's running children (zombies left out) whose command line holds
// `cmdline_part`: the workers a test started and that still live.
std::vector<pid_t> live_children_running(const std::string& cmdline_part);

}  // namespace norvix::test
