/*
 * Keeps one thread asleep in poll on two descriptors, an eventfd for wake-ups and a pidfd for the
 * watched process. Other threads change the watched pidfd and id under the mutex, then wake the
 * thread so that it polls the new state.
 */
#include "inference/worker_exit_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

namespace norvix {

WorkerExitWatch::WorkerExitWatch(OnExit on_exit)
    : on_exit_(std::move(on_exit)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

WorkerExitWatch::~WorkerExitWatch() {
  stop();
  std::lock_guard l(mutex_);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

void WorkerExitWatch::wake() {
  const std::uint64_t one = 1;
  // The write only has to make the eventfd readable, so several wakes may merge into one.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void WorkerExitWatch::watch(pid_t pid, std::uint64_t id) {
#ifdef SYS_pidfd_open
  // The caller must not have reaped pid yet, or the number could already name another process.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by design
#else
  const int fd = -1;
#endif
  {
    std::lock_guard l(mutex_);
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = fd;
    id_ = fd >= 0 ? id : 0;
  }
  wake();
}

void WorkerExitWatch::forget(std::uint64_t id) {
  {
    std::lock_guard l(mutex_);
    // A late forget for id 4 leaves a newer watch under id 5 alone.
    if (pidfd_ < 0 || id_ != id) return;
    ::close(pidfd_);
    pidfd_ = -1;
    id_ = 0;
  }
  wake();
}

void WorkerExitWatch::stop() {
  // Set before the wake, or the thread could consume the wake, see false and sleep again.
  stop_->store(true);
  wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void WorkerExitWatch::run() {
  while (!stop_->load()) {
    // The thread polls its own copy: `forget` may close the watched one meanwhile.
    int fd = -1;
    std::uint64_t id = 0;
    {
      std::lock_guard l(mutex_);
      if (pidfd_ >= 0) fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
      id = id_;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, -1);
    if (fd >= 0) ::close(fd);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    if (n <= 0 || fd < 0 || fds[1].revents == 0) continue;
    // The process ended: unless another was watched meanwhile, hand it over once.
    {
      std::lock_guard l(mutex_);
      // If id 7 ended but watch installed id 8 meanwhile, the stale event is dropped.
      if (pidfd_ < 0 || id_ != id) continue;
      ::close(pidfd_);
      pidfd_ = -1;
      id_ = 0;
    }
    if (!stop_->load()) on_exit_(id, stop_);
  }
}

}  // namespace norvix
