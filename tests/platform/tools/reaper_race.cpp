// Test tool: the exit reaper (reap_children_before_exit) racing a child's
// owner that reaps the same child. This program defines kill() and waitpid()
// for itself: both go straight to the system, waitpid records every pid it
// reaped, and kill counts a signal sent to the group of a pid that was
// already reaped (its id may belong to a stranger by then). The exit reaper's
// first SIGTERM to the child is held back until the owner has reaped it or
// three seconds have passed, as a preempted thread would be.
//
// Prints "signals to reaped pids: N" and exits 0 when N is 0, else 1.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "platform/process.h"

namespace {

std::mutex mu;
std::condition_variable cv;
std::set<pid_t> reaped;
pid_t held_target = 0;        // the child whose first SIGTERM is held back
bool reaper_holding = false;  // the exit reaper is about to signal it
int signals_to_reaped = 0;

}  // namespace

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
  const auto r = static_cast<pid_t>(::syscall(SYS_wait4, pid, status, options, nullptr));
  if (r > 0) {
    std::lock_guard lock(mu);
    reaped.insert(r);
    cv.notify_all();
  }
  return r;
}

extern "C" int kill(pid_t pid, int sig) {
  if (sig != 0 && pid < 0) {
    std::unique_lock lock(mu);
    if (-pid == held_target && sig == SIGTERM) {
      held_target = 0;
      reaper_holding = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(3), [pid] { return reaped.contains(-pid); });
    }
    if (reaped.contains(-pid)) ++signals_to_reaped;
  }
  return static_cast<int>(::syscall(SYS_kill, pid, sig));
}

int main() {
  norvix::SpawnOptions options;
  options.program = "/bin/cat";
  options.environment = norvix::build_child_environment({});
  options.stdout_mode = norvix::StdioMode::Null;
  options.stderr_mode = norvix::StdioMode::Null;
  auto started = norvix::ChildProcess::spawn(options);
  if (!started) {
    std::fprintf(stderr, "spawn: %s\n", started.error().c_str());
    return 2;
  }
  auto& child = **started;
  {
    std::lock_guard lock(mu);
    held_target = child.pid();
  }
  std::thread exit_reaper([] { (void)norvix::reap_children_before_exit(norvix::Millis{5000}, norvix::Millis{5000}); });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [] { return reaper_holding; })) {
      std::fprintf(stderr, "the exit reaper never signalled the child\n");
      return 2;
    }
  }
  // The owner ends its child and reaps it while the exit reaper is held.
  child.close_stdin();
  const auto status = child.wait_for(norvix::Millis{60000});
  exit_reaper.join();
  std::lock_guard lock(mu);
  std::printf("signals to reaped pids: %d\n", signals_to_reaped);
  if (!status) std::printf("the child was not reaped\n");
  return signals_to_reaped == 0 && status ? 0 : 1;
}
