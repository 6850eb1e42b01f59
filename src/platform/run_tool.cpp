#include "platform/run_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"

namespace norvix::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;
constexpr Millis kKillGrace{500};  // SIGTERM to SIGKILL for a tool past its deadline
using Clock = std::chrono::steady_clock;

// The program's path and its argument vector in the form execv wants, both
// prepared before fork (the child may not allocate).
struct Launch {
  std::string path;
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
};

Result<std::unique_ptr<Launch>, std::string> prepare(const std::vector<std::string>& argv) {
  if (argv.empty()) return Err(std::string("no program given"));
  const auto program = find_on_path(argv[0]);
  if (!program) return Err(argv[0] + ": " + std::strerror(ENOENT));
  auto launch = std::make_unique<Launch>(Launch{program->string(), argv, {}});
  for (std::string& s : launch->storage) launch->ptrs.push_back(s.data());
  launch->ptrs.push_back(nullptr);
  return launch;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const char* path, char* const* argv, int out_fd, int err_fd) {
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  restore_write_signals_in_child();
  // Nothing else this process holds (a listening socket, a database) may
  // reach the program or what it starts in turn.
  mark_fds_cloexec_from(STDERR_FILENO + 1);
  ::execv(path, argv);
  const int e = errno;
  (void)!::write(err_fd, &e, sizeof e);
  ::_exit(127);
}

// Reads the exec-error pipe: 0 when exec succeeded (the pipe closed), else errno.
int exec_error(int fd) {
  int e = 0;
  ssize_t n;
  do {
    n = ::read(fd, &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

// Reads the child's output until end of file or the deadline, keeping the
// last kMaxOutput bytes; false on deadline.
bool drain(ChildProcess& child, std::string& out, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const ReadResult r = child.read_some(buf, sizeof buf, left);
    if (r.outcome == IoOutcome::TimedOut) return false;
    if (r.outcome != IoOutcome::Ok) return true;
    out.append(buf, r.bytes);
    if (out.size() > kMaxOutput) out.erase(0, out.size() - kMaxOutput);
  }
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (::access(std::string(name).c_str(), X_OK) == 0) return fs::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  auto found = find_in_dirs(name, path != nullptr ? path : kDefaultPath);
  if (!found) return std::nullopt;
  return fs::path(std::move(*found));
}

Result<ToolOutput, std::string> run_tool(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds deadline_in) {
  if (argv.empty()) return Err(std::string("no program given"));
  if (!find_on_path(argv[0])) return Err(argv[0] + ": " + std::strerror(ENOENT));
  SpawnOptions options;
  options.program = argv[0];  // the child sees argv[0] as given; it resolves the same way
  options.args.assign(argv.begin() + 1, argv.end());
  options.environment = build_child_environment({});
  options.stdin_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  options.kill_grace = kKillGrace;
  auto child = ChildProcess::spawn(options);
  if (!child.ok()) return Err(argv[0] + ": " + child.error());
  const auto deadline = Clock::now() + deadline_in;
  ToolOutput result;
  std::optional<ExitStatus> status;
  if (drain(**child, result.output, deadline)) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    status = (*child)->wait_for(std::max(Millis{0}, left));
  }
  if (!status) {
    (*child)->terminate();
    return Err(argv[0] + ": no answer before the deadline");
  }
  result.exit_code = status->code.value_or(-1);
  return result;
}

Status<std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto launch = prepare(argv);
  if (!launch.ok()) return Err(std::move(launch.error()));
  int err[2] = {-1, -1};
  if (::pipe2(err, O_CLOEXEC) != 0) return Err(std::string(std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string e = std::strerror(errno);
    close_fd(err[0]), close_fd(err[1]);
    return Err(e);
  }
  if (pid == 0) {
    // The intermediate child leaves at once; the program is re-parented and
    // lives in its own session, untouched when this process ends.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) exec_child((*launch)->path.c_str(), (*launch)->ptrs.data(), -1, err[1]);
    if (grandchild < 0) {
      const int e = errno;
      (void)!::write(err[1], &e, sizeof e);
    }
    ::_exit(0);
  }
  close_fd(err[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int e = exec_error(err[0]);
  close_fd(err[0]);
  if (e != 0) return Err(argv[0] + ": " + std::strerror(e));
  return {};
}

}  // namespace norvix::platform
