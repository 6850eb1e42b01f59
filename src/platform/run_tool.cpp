#include "platform/run_tool.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norvix::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;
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

bool wait_until(pid_t pid, int* status, Clock::time_point deadline) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void terminate_group(pid_t pid) {
  int status = 0;
  ::kill(-pid, SIGTERM);
  if (!wait_until(pid, &status, Clock::now() + std::chrono::milliseconds(500))) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Reads the child's output until end of file or the deadline; false on deadline.
bool drain(int fd, std::string& out, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0 ? false : true;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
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
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

Result<ToolOutput, std::string> run_tool(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds deadline_in) {
  auto launch = prepare(argv);
  if (!launch.ok()) return Err(std::move(launch.error()));
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const std::string e = std::strerror(errno);
    close_fd(out[0]), close_fd(out[1]), close_fd(err[0]), close_fd(err[1]);
    return Err(e);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string e = std::strerror(errno);
    close_fd(out[0]), close_fd(out[1]), close_fd(err[0]), close_fd(err[1]);
    return Err(e);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    exec_child((*launch)->path.c_str(), (*launch)->ptrs.data(), out[1], err[1]);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  close_fd(out[1]);
  close_fd(err[1]);
  const int exec_errno = exec_error(err[0]);
  close_fd(err[0]);
  const auto deadline = Clock::now() + deadline_in;
  ToolOutput result;
  const bool drained = exec_errno == 0 && drain(out[0], result.output, deadline);
  close_fd(out[0]);
  int status = 0;
  if (exec_errno != 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err(argv[0] + ": " + std::strerror(exec_errno));
  }
  if (!drained || !wait_until(pid, &status, deadline)) {
    terminate_group(pid);
    return Err(argv[0] + ": no answer before the deadline");
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
