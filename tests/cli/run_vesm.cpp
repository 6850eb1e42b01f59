#include "cli/run_vesm.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <unistd.h>

namespace norvix::test {

ProgramRun run_vesm(const std::vector<std::string>& args) {
  const auto program = std::filesystem::path(NORVIX_TEST_BINARY).parent_path() / "vesm";
  std::vector<std::string> argv{"vesm"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(program, argv);
}

std::vector<pid_t> vesm_pids(const std::filesystem::path& home) {
  std::vector<pid_t> out;
  for (const auto& [pid, argv0] : processes_under_home(home)) {
    if (argv0 == "vesm") out.push_back(pid);
  }
  return out;
}

int processes_with_home(const std::filesystem::path& home) {
  return static_cast<int>(processes_under_home(home).size());
}

}  // namespace norvix::test
