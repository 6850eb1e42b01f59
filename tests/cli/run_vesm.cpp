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

namespace {

// The processes other than this one whose environment carries HOME=home, with
// their first argument.
std::vector<std::pair<pid_t, std::string>> processes_under(const std::filesystem::path& home) {
  std::vector<std::pair<pid_t, std::string>> out;
  const std::string needle = "HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool found = false;
    for (std::size_t at = 0; at < env.size() && !found;) {
      const std::size_t end = env.find('\0', at);
      found = env.compare(at, end - at, needle) == 0;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!found) continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    out.emplace_back(std::stoi(pid), argv0);
  }
  return out;
}

}  // namespace

std::vector<pid_t> vesm_pids(const std::filesystem::path& home) {
  std::vector<pid_t> out;
  for (const auto& [pid, argv0] : processes_under(home)) {
    if (argv0 == "vesm") out.push_back(pid);
  }
  return out;
}

int processes_with_home(const std::filesystem::path& home) { return static_cast<int>(processes_under(home).size()); }

}  // namespace norvix::test
