// Notices the end of a watched worker process as it happens, so a worker that
// dies while idle is reaped then rather than at the next request.
//
// One watch holds at most one process (the resident worker) through a pidfd,
// which names that very process even after its id is reused. Its own thread
// waits on it and calls `on_exit` with the watched id once the process has
// ended; `on_exit` runs on that thread, never under the watch's lock, and
// gets `stop`, which is set when the watch stops. `watch` and `forget` may be
// called from any thread, including from `on_exit`. The destructor stops the
// thread and joins it; a pending `on_exit` must end soon after `stop` is set.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace norvix {

class WorkerExitWatch {
 public:
  using OnExit = std::function<void(std::uint64_t id, const std::shared_ptr<std::atomic<bool>>& stop)>;
  explicit WorkerExitWatch(OnExit on_exit);
  ~WorkerExitWatch();
  WorkerExitWatch(const WorkerExitWatch&) = delete;
  WorkerExitWatch& operator=(const WorkerExitWatch&) = delete;

  // Watches `pid` under `id` instead of whatever was watched. Without pidfd
  // support (an old kernel) nothing is watched.
  void watch(pid_t pid, std::uint64_t id);
  // Stops watching `id`, when it is the one watched.
  void forget(std::uint64_t id);
  void stop();

 private:
  void run();
  void wake();

  OnExit on_exit_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  int pidfd_ = -1;  // guarded by mutex_
  std::uint64_t id_ = 0;
  int wake_fd_ = -1;  // an eventfd
  std::thread thread_;
};

}  // namespace norvix
