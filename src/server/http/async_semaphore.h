// AsyncSemaphore: a fair, cancellable, multi-permit semaphore for coroutines.
//
// Waiters are served strictly in arrival order: one that needs many permits
// keeps later, smaller ones behind it. A wait ends when the permits are
// granted, when its deadline passes, when the awaiting coroutine is cancelled
// (for example because its client disconnected), or when the semaphore is
// closed; in the last three cases nothing is held. Permits come back through `SemaphorePermit`'s
// destructor, so a failed or cancelled request leaves nothing taken.
//
// Thread safety: every member may be called from any thread. acquire() must be
// awaited from a coroutine whose executor is a strand or a single-threaded
// context (every connection task of the server runs on a single-threaded one).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace norvix {

class SemaphorePermit;

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  using Clock = std::chrono::steady_clock;
  enum class AcquireStatus { Acquired, TimedOut, Cancelled, Closed };

  static std::shared_ptr<AsyncSemaphore> create(std::uint64_t permits);

  // Takes n permits (n must not exceed the capacity), waiting until `deadline` at most.
  boost::asio::awaitable<std::optional<SemaphorePermit>> acquire(
      std::uint64_t n, Clock::time_point deadline, AcquireStatus* status = nullptr);
  // Waits without a deadline (cancellation still ends the wait).
  boost::asio::awaitable<std::optional<SemaphorePermit>> acquire(std::uint64_t n);
  // Takes n permits only if no one waits and they are free now.
  std::optional<SemaphorePermit> try_acquire(std::uint64_t n);

  // Refuses every waiting and later acquire (status Closed); permits already
  // held stay valid and come back as usual. Cannot be undone.
  void close();
  bool closed() const;

  std::uint64_t available() const;
  std::uint64_t capacity() const { return capacity_; }
  std::size_t waiters() const;

  struct Waiter;

 private:
  explicit AsyncSemaphore(std::uint64_t permits) : capacity_(permits), available_(permits) {}
  friend class SemaphorePermit;
  void release(std::uint64_t n);
  // Grants permits to waiters at the front of the queue; caller holds mu_.
  void grant_locked(std::deque<std::shared_ptr<Waiter>>& woken);
  static void wake(std::deque<std::shared_ptr<Waiter>>& woken);

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::uint64_t available_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// Holds permits of one semaphore and gives them back when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit(std::shared_ptr<AsyncSemaphore> sem, std::uint64_t n) : sem_(std::move(sem)), n_(n) {}
  ~SemaphorePermit() { reset(); }
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(std::move(o.sem_)), n_(o.n_) { o.n_ = 0; }
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;

  std::uint64_t count() const { return n_; }
  void reset();

 private:
  std::shared_ptr<AsyncSemaphore> sem_;
  std::uint64_t n_;
};

}  // namespace norvix
