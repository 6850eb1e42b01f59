/*
 * Starts child programs and inspects processes through /proc. One runner forks, drains both output
 * pipes to their end and then reaps the child; the other spawns a program, returns after its first
 * output line and leaves the child running for the caller. The two scans walk the numeric entries
 * of /proc and read their files through a shared helper that turns a failed read into an empty
 * string, so a process that vanishes midway simply does not match.
 */
#include "support/run_program.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/small_file.h"

extern char** environ;

namespace norvix::test {

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  std::vector<std::string> storage(argv);
  std::vector<char*> ptrs;
  for (std::string& s : storage) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  int out[2], err[2];
  // The child's dup2 copies do not inherit close-on-exec, so its standard streams survive execv
  // while the original pipe ends close.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(program.c_str(), ptrs.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
  // Both pipes are polled together: reading one to its end first could block forever while the
  // child waits on the other, full one.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so a finished pipe no longer wakes the
        // loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

StartedProgram start_program(const std::string& program, std::vector<std::string> argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  StartedProgram started;
  const int rc = program.find('/') != std::string::npos
                     ? posix_spawn(&started.pid, program.c_str(), &actions, nullptr, ptrs.data(), environ)
                     : posix_spawnp(&started.pid, program.c_str(), &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + program);
  }
  // Single-byte reads stop exactly at the newline, which is not stored; if the output ends first,
  // the partial line is kept.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') started.first_line += c;
  ::close(out[0]);
  return started;
}

std::string proc_text(const std::filesystem::path& path) {
  return platform::read_small_file_or_none(path, platform::kMaxSystemFileBytes).value_or("");
}

std::vector<std::pair<pid_t, std::string>> processes_under_home(const std::filesystem::path& home) {
  std::vector<std::pair<pid_t, std::string>> out;
  const std::string needle = "HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    const std::string env = proc_text(entry.path() / "environ");
    bool found = false;
    // Entries in environ are separated by NUL bytes. Each is compared whole, so a home of /tmp/a
    // does not match HOME=/tmp/ab; an unreadable, empty environ matches nothing.
    for (std::size_t at = 0; at < env.size() && !found;) {
      const std::size_t end = env.find('\0', at);
      found = env.compare(at, end - at, needle) == 0;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!found) continue;
    const std::string cmdline = proc_text(entry.path() / "cmdline");
    out.emplace_back(std::stoi(pid), cmdline.substr(0, cmdline.find('\0')));
  }
  return out;
}

std::vector<pid_t> live_children_running(const std::string& cmdline_part) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_text(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are
    // parsed after the last one: "42 (a) b) S 7" gives state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != ::getpid() || state == 'Z') continue;
    // Arguments in cmdline are separated by NUL bytes, not spaces, so a part written with a space
    // between two arguments does not match.
    if (proc_text(entry.path() / "cmdline").find(cmdline_part) == std::string::npos) continue;
    out.push_back(std::stoi(pid));
  }
  return out;
}

}  // namespace norvix::test
