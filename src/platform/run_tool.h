// Running short-lived system tools (xdg-user-dir, gdbus, ...) from an argv
// vector, never through a shell.
//
// run_tool waits with a deadline. It is a ChildProcess (platform/process.h):
// the child runs in its own process group with a parent-death signal, and a
// child past its deadline gets SIGTERM, a short grace, then SIGKILL, and is
// reaped. spawn_detached starts a program that is
// meant to outlive the call (a file manager) and does not wait for it.
// Safe from any thread; the environment is inherited unchanged.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvix::platform {

struct ToolOutput {
  int exit_code = -1;  // -1 when the tool was ended by a signal or the deadline
  std::string output;  // standard output, at most its last 64 KiB
};

// Looks a program name up on PATH (a name with a slash is taken as it is);
// nullopt when there is no executable file of that name.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Runs argv[0] (looked up on PATH) with standard input from /dev/null, standard
// output captured and standard error discarded. Fails with an error text when
// the program cannot be found or started, or when it outlives the deadline.
Result<ToolOutput, std::string> run_tool(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds deadline);

// Starts argv[0] (looked up on PATH) detached from this process, with its
// standard streams on /dev/null. Fails with an error text when it cannot start.
Status<std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace norvix::platform
