#include "cli/run_vesm.h"
#include "test_locations.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <unistd.h>

namespace norvix::test {

namespace {
std::filesystem::path vesm_program() { return std::filesystem::path(NORVIX_TEST_BINARY).parent_path() / "vesm"; }
}  // namespace

ProgramRun run_vesm(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"vesm"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(vesm_program(), argv);
}

ProgramRun run_vesm_within(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> argv{"timeout", "-s", "KILL", std::to_string(limit.count()), vesm_program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_program("/usr/bin/timeout", argv);
  if (run.exit_code == 128 + 9) run.exit_code = -1;
  return run;
}

ProgramRun run_vesm_unprivileged(const std::filesystem::path& home, const std::vector<std::string>& args) {
  if (::geteuid() != 0) return run_vesm(args);
  constexpr uid_t kNobody = 65534;
  (void)::lchown(home.c_str(), kNobody, kNobody);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    (void)::lchown(e.path().c_str(), kNobody, kNobody);
  }
  std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                                "--clear-groups", vesm_program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program("/usr/bin/setpriv", argv);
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
