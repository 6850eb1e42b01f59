#include "cli/run_vesm.h"

#include <filesystem>
#include <fstream>
#include <iterator>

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
  const std::string needle = "HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (argv0 != "vesm") continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(needle + '\0') != std::string::npos) out.push_back(std::stoi(pid));
  }
  return out;
}

int processes_with_home(const std::filesystem::path& home) {
  const std::string needle = "HOME=" + home.string();
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t end = env.find('\0', at);
      if (env.compare(at, end - at, needle) == 0) {
        ++count;
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return count;
}

}  // namespace norvix::test
