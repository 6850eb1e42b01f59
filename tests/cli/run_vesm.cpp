/*
 * Starts the vesm program that lies beside the test binary and returns its exit code and output as
 * a ProgramRun. Most runs go through run_program, directly or wrapped in `timeout` or `setpriv`; a
 * run with a caller's descriptor as standard output does its own fork and exec. The process
 * queries at the end filter what processes_under_home finds for a home folder, so they depend on
 * the HOME the child was given.
 */
#include "cli/run_vesm.h"
#include "test_locations.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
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

ProgramRun run_vesm_writing_to(const std::vector<std::string>& args, int stdout_fd) {
  std::vector<std::string> argv{"vesm"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These point into the strings of argv, so argv must not change from here on. The null pointer
  // ends the list, as execv requires.
  std::vector<char*> ptrs;
  for (std::string& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  const std::string program = vesm_program().string();
  int err[2];
  // Close-on-exec keeps the pipe's own descriptors out of vesm; the copy dup2 makes as standard
  // error does not carry the flag.
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(stdout_fd, STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(program.c_str(), ptrs.data());
    ::_exit(127);
  }
  ::close(err[1]);
  ProgramRun run;
  char buf[4096];
  // Reads to the end before waiting, so a child with much to say cannot block on a full pipe. The
  // end arrives because the parent has closed its own write end.
  for (;;) {
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n > 0) {
      run.err.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and is reported as -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ProgramRun run_vesm_within(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> argv{"timeout", "-s", "KILL", std::to_string(limit.count()), vesm_program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_program("/usr/bin/timeout", argv);
  // 137, which is 128 plus signal 9, stands for a killed run and becomes the -1 the header
  // promises.
  if (run.exit_code == 128 + 9) run.exit_code = -1;
  return run;
}

ProgramRun run_vesm_unprivileged(const std::filesystem::path& home, const std::vector<std::string>& args) {
  if (::geteuid() != 0) return run_vesm(args);
  constexpr uid_t kNobody = 65534;
  (void)::lchown(home.c_str(), kNobody, kNobody);
  // lchown changes a symbolic link itself, so the target of a link that leads out of the home
  // keeps its owner.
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
