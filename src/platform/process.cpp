#include "platform/process.h"

#include "base/utf8.h"
#include "platform/small_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace norvix {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

int poll_ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// All children are forked from this one thread. The parent-death signal of a
// child fires when the thread that forked it ends, so forking from a
// short-lived caller thread would kill the child with that thread; this
// thread lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: it runs until exit
    return *spawner;
  }
  template <class F>
  auto run(F&& fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
    auto future = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return future.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// The children this process started and has not reaped yet, so that the
// process can wait for each one before it exits. A pid leaves the set in the
// same locked step that reaps it, and a signal goes to a pid only while it is
// in the set, under the lock: an unreaped child's id cannot be taken by
// another process, so no signal can reach a stranger that reuses a reaped id.
struct LiveChildren {
  std::mutex mu;
  std::set<pid_t> pids;
};
LiveChildren& live_children() {
  static auto* live = new LiveChildren();  // never destroyed: reaps may come until exit
  return *live;
}
void note_started(pid_t pid) {
  std::lock_guard lock(live_children().mu);
  live_children().pids.insert(pid);
}

enum class Reap { Running, Reaped, NotOurs };

// With the set's lock held: reaps `pid` when it has ended. NotOurs when it
// was reaped before (it left the set then) or is not our child.
Reap reap_locked(pid_t pid, int& status) {
  if (!live_children().pids.contains(pid)) return Reap::NotOurs;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return Reap::Running;
  live_children().pids.erase(pid);
  return r == pid ? Reap::Reaped : Reap::NotOurs;
}

// Sends `sig` to the group `pid` leads while its leader is unreaped; false
// when it was reaped already.
bool signal_unreaped_group(pid_t pid, int sig) {
  std::lock_guard lock(live_children().mu);
  if (!live_children().pids.contains(pid)) return false;
  ::kill(-pid, sig);
  return true;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Resolves a bare program name on PATH (the child's PATH, else ours).
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::vector<std::string>& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  if (auto p = env_value(env, "PATH")) return find_in_dirs(program, *p);
  const char* p = std::getenv("PATH");
  return find_in_dirs(program, p != nullptr ? p : kDefaultPath);
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

struct SpawnedFds {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// Runs on the spawner thread. Only async-signal-safe calls happen between
// fork and exec.
Result<SpawnedFds, std::string> fork_exec(const std::string& path, const SpawnOptions& options) {
  std::vector<std::string> argv_store;
  argv_store.push_back(options.program);
  for (const auto& a : options.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = options.environment;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe in, out, err, report;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto cleanup = [&] {
    in.close_both();
    out.close_both();
    err.close_both();
    report.close_both();
    if (null_fd >= 0) ::close(null_fd);
  };
  if (null_fd < 0 || !report.open() ||
      (options.stdin_mode == StdioMode::Pipe && !in.open()) ||
      (options.stdout_mode == StdioMode::Pipe && !out.open()) ||
      (options.stderr_mode == StdioMode::Pipe && !err.open())) {
    const int e = errno;
    cleanup();
    return Err(errno_text(e));
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    cleanup();
    return Err(errno_text(e));
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    restore_write_signals_in_child();
    const int child_in = options.stdin_mode == StdioMode::Pipe ? in.read : null_fd;
    const int child_out = options.stdout_mode == StdioMode::Pipe ? out.write : null_fd;
    const int child_err = options.stderr_mode == StdioMode::Pipe ? err.write : null_fd;
    if (dup2(child_in, 0) < 0 || dup2(child_out, 1) < 0 || dup2(child_err, 2) < 0) {
      const int e = errno;
      (void)!write(report.write, &e, sizeof e);
      _exit(127);
    }
    mark_fds_cloexec_from(3);
    execve(path.c_str(), argv.data(), envp.data());
    const int e = errno;
    (void)!write(report.write, &e, sizeof e);
    _exit(127);
  }
  // Parent: also put the child in its group here, so a signal to the group
  // cannot race the child's own setpgid.
  setpgid(pid, pid);
  ::close(report.write);
  report.write = -1;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report.read, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    return Err(errno_text(child_errno));
  }
  SpawnedFds fds;
  fds.pid = pid;
  fds.in = in.write;
  in.write = -1;
  fds.out = out.read;
  out.read = -1;
  fds.err = err.read;
  err.read = -1;
  cleanup();
  return fds;
}

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

}  // namespace

// The stderr drain: a thread reading the pipe to its end, keeping the tail.
struct ChildProcess::Drain {
  int fd = -1;
  std::mutex mutex;
  std::condition_variable cv;
  std::string tail;
  bool done = false;
  bool stop = false;
  std::thread thread;

  void run() {
    char buf[8192];
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stop) break;
      }
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex);
      tail.append(buf, static_cast<std::size_t>(n));
      if (tail.size() > kStderrTailBytes) tail.erase(0, tail.size() - kStderrTailBytes);
    }
    ::close(fd);
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
};

void mark_fds_cloexec_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0)
    return;
#endif
  const long max_fd = sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 65536); ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void ignore_write_signals_process_wide() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
    sigaction(SIGXFSZ, &ign, nullptr);
  });
}

void restore_write_signals_in_child() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  sigaction(SIGXFSZ, &dfl, nullptr);
}

std::vector<std::string> build_child_environment(
    const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto replaced = [&](std::string_view name) {
    for (const auto& [k, v] : set)
      if (k == name) return true;
    for (const auto& u : unset)
      if (u == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!replaced(name_of(entry))) env.emplace_back(entry);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

std::optional<std::string> find_in_dirs(std::string_view program, std::string_view dirs) {
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += program;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

Result<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  ignore_write_signals_process_wide();
  const auto path = resolve_program(options.program, options.environment);
  if (!path) return Err(errno_text(ENOENT));
  auto spawned = Spawner::instance().run([&] { return fork_exec(*path, options); });
  if (!spawned.ok()) return Err(spawned.error());
  note_started(spawned->pid);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = spawned->pid;
  child->stdin_fd_ = spawned->in;
  child->stdout_fd_ = spawned->out;
  child->kill_grace_ = options.kill_grace;
  child->max_line_bytes_ = options.max_line_bytes;
  if (child->stdin_fd_ >= 0) set_nonblocking(child->stdin_fd_);
  if (child->stdout_fd_ >= 0) set_nonblocking(child->stdout_fd_);
  if (spawned->err >= 0) {
    child->drain_ = std::make_shared<Drain>();
    child->drain_->fd = spawned->err;
    auto* d = child->drain_.get();
    child->drain_->thread = std::thread([d] { d->run(); });
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  // A leader that exited may have left members of its group running.
  if (!status_ || group_alive()) terminate();
  stop_drain();
}

void ChildProcess::stop_drain() {
  if (!drain_) return;
  {
    std::lock_guard lock(drain_->mutex);
    drain_->stop = true;
  }
  if (drain_->thread.joinable()) drain_->thread.join();
}

WriteResult ChildProcess::write_all(std::string_view bytes, Millis timeout) {
  if (stdin_fd_ < 0) return {IoOutcome::Error, errno_text(EBADF)};
  const auto deadline = Clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return {IoOutcome::Error, errno_text(errno)};
    pollfd p{stdin_fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, poll_ms_until(deadline));
    if (r == 0) return {IoOutcome::TimedOut, {}};
    if (r < 0 && errno != EINTR) return {IoOutcome::Error, errno_text(errno)};
  }
  return {};
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

ReadResult ChildProcess::read_some(char* buffer, std::size_t max, Millis timeout) {
  // Bytes a line read left behind come first.
  if (!line_buffer_.empty()) {
    const std::size_t n = std::min(max, line_buffer_.size());
    std::memcpy(buffer, line_buffer_.data(), n);
    line_buffer_.erase(0, n);
    return {IoOutcome::Ok, n, {}};
  }
  if (stdout_fd_ < 0 || stdout_eof_) return {IoOutcome::Eof, 0, {}};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, buffer, max);
    if (n > 0) return {IoOutcome::Ok, static_cast<std::size_t>(n), {}};
    if (n == 0) {
      stdout_eof_ = true;
      return {IoOutcome::Eof, 0, {}};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {IoOutcome::Error, 0, errno_text(errno)};
    pollfd p{stdout_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, poll_ms_until(deadline));
    if (r == 0) return {IoOutcome::TimedOut, 0, {}};
    if (r < 0 && errno != EINTR) return {IoOutcome::Error, 0, errno_text(errno)};
  }
}

LineResult ChildProcess::read_line(Millis timeout) { return read_line_until(Clock::now() + timeout); }

LineResult ChildProcess::read_line_until(Clock::time_point deadline) {
  std::size_t scanned = 0;  // bytes already known to hold no line feed
  for (;;) {
    const auto nl = line_buffer_.find('\n', scanned);
    scanned = line_buffer_.size();
    if ((nl == std::string::npos ? line_buffer_.size() : nl) > max_line_bytes_) {
      // The channel has lost its framing; nothing after this is read.
      line_buffer_.clear();
      stdout_eof_ = true;
      return {IoOutcome::Error, {}, "line exceeds " + std::to_string(max_line_bytes_) + " bytes"};
    }
    if (nl != std::string::npos) {
      std::string line = line_buffer_.substr(0, nl);
      line_buffer_.erase(0, nl + 1);
      if (!is_valid_utf8(line)) return {IoOutcome::Error, {}, "stream did not contain valid UTF-8"};
      return {IoOutcome::Ok, std::move(line), {}};
    }
    if (stdout_fd_ < 0 || stdout_eof_) {
      if (line_buffer_.empty()) return {IoOutcome::Eof, {}, {}};
      std::string line = std::move(line_buffer_);
      line_buffer_.clear();
      if (!is_valid_utf8(line)) return {IoOutcome::Error, {}, "stream did not contain valid UTF-8"};
      return {IoOutcome::Ok, std::move(line), {}};
    }
    char buf[8192];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n > 0) {
      line_buffer_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      stdout_eof_ = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {IoOutcome::Error, {}, errno_text(errno)};
    pollfd p{stdout_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, poll_ms_until(deadline));
    if (r == 0) return {IoOutcome::TimedOut, {}, {}};
    if (r < 0 && errno != EINTR) return {IoOutcome::Error, {}, errno_text(errno)};
  }
}

std::optional<ExitStatus> ChildProcess::try_reap() {
  if (status_) return status_;
  int status = 0;
  std::lock_guard lock(live_children().mu);
  switch (reap_locked(pid_, status)) {
    case Reap::Running:
      break;
    case Reap::Reaped:
      status_ = decode_status(status);
      reaped_here_ = true;
      break;
    case Reap::NotOurs:
      status_ = ExitStatus{};  // reaped elsewhere (the exit reaper): nothing left to wait for
      break;
  }
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  Millis step{1};
  for (;;) {
    if (auto s = try_reap()) return s;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Millis>(step, std::max<Millis>(Millis{1}, std::chrono::duration_cast<Millis>(deadline - Clock::now()))));
    step = std::min<Millis>(step * 2, Millis{50});
  }
}

// The group outlives its leader while other members remain, so it is
// signalled whether or not the leader was reaped. Before the reap the signal
// goes under the live set's lock (see LiveChildren); after it, only when this
// object reaped the leader and the group still has live members: the leader's
// id cannot be reused as a process id while its group has members. Once the
// group was seen empty it is never signalled again.
void ChildProcess::signal_group(int sig) {
  if (pid_ <= 0 || group_gone_) return;
  if (signal_unreaped_group(pid_, sig)) return;
  if (reaped_here_ && group_alive()) ::kill(-pid_, sig);
}

// A killed member that was re-parented stays a zombie until its new parent
// reaps it, which is not ours to wait for. A process that exits while its
// stat is read fails that read (ESRCH): the reader answers none and the scan
// goes on.
bool process_group_has_live_member(pid_t pgid, const std::filesystem::path& proc_root) {
  if (::kill(-pgid, 0) != 0 && errno != EPERM) return false;
  DIR* proc = ::opendir(proc_root.c_str());
  if (proc == nullptr) return true;
  bool live = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const auto text = platform::read_small_file_or_none(proc_root / entry->d_name / "stat", 4096);
    if (!text) continue;
    const auto paren = text->rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(text->c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

bool ChildProcess::group_alive() {
  if (pid_ <= 0 || group_gone_) return false;
  const bool live = process_group_has_live_member(pid_);
  // An empty group whose leader was reaped cannot come back.
  if (!live && status_) group_gone_ = true;
  return live;
}

void ChildProcess::wait_group_gone(Clock::time_point deadline) {
  Millis step{1};
  while (group_alive() && Clock::now() < deadline) {
    std::this_thread::sleep_for(step);
    step = std::min<Millis>(step * 2, Millis{50});
  }
}

ExitStatus ChildProcess::terminate() {
  const auto deadline = Clock::now() + kill_grace_;
  signal_group(SIGTERM);
  if (!status_) (void)wait_for(kill_grace_);
  if (status_) wait_group_gone(deadline);
  if (status_ && !group_alive()) return *status_;
  return kill_now();
}

namespace {

// Reaps leaders that did not die in time (a process in uninterruptible sleep
// takes its SIGKILL only when the sleep ends) without holding up their owner:
// waits for the end without reaping, then reaps under the live set's lock.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    std::lock_guard lock(live_children().mu);
    (void)reap_locked(pid, status);
  }).detach();
}

}  // namespace

ExitStatus ChildProcess::kill_now() {
  const auto deadline = Clock::now() + kKillReapWait;
  signal_group(SIGKILL);
  // SIGKILL cannot be caught; the reap follows promptly unless the leader
  // sleeps uninterruptibly, which this wait does not outlast.
  while (!status_ && Clock::now() < deadline) {
    if (wait_for(std::min<Millis>(Millis{1000}, std::chrono::duration_cast<Millis>(deadline - Clock::now())))) break;
    signal_group(SIGKILL);
  }
  if (!status_) {
    reap_in_background(pid_);
    status_ = ExitStatus{};
    return *status_;
  }
  wait_group_gone(deadline);
  return *status_;
}

std::string ChildProcess::stderr_text(Millis timeout) {
  if (!drain_) return {};
  std::unique_lock lock(drain_->mutex);
  drain_->cv.wait_for(lock, timeout, [this] { return drain_->done; });
  return utf8_lossy(drain_->tail);
}

std::size_t reap_children_before_exit(Millis grace, Millis kill_wait) {
  auto& live = live_children();
  // Each child leads its own group: the group goes with it. Signalled under
  // the lock, so none was reaped (and its id reused) in between.
  const auto signal_all = [&live](int sig) {
    std::lock_guard lock(live.mu);
    for (pid_t pid : live.pids) ::kill(-pid, sig);
  };
  const auto wait_until = [&live](Clock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard lock(live.mu);
        const std::vector<pid_t> pids(live.pids.begin(), live.pids.end());
        for (pid_t pid : pids) {
          int status = 0;
          (void)reap_locked(pid, status);
        }
        if (live.pids.empty()) return std::size_t{0};
        if (Clock::now() >= deadline) return live.pids.size();
      }
      std::this_thread::sleep_for(Millis{10});
    }
  };
  signal_all(SIGTERM);
  if (wait_until(Clock::now() + grace) == 0) return 0;
  signal_all(SIGKILL);
  return wait_until(Clock::now() + kill_wait);
}

}  // namespace norvix
