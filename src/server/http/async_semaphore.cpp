/*
 * Parks each waiting coroutine on its own timer and queues it under the mutex. A release, a close
 * or a departing waiter settles the queue while holding the lock, then wakes the affected timers
 * after unlocking. A cancelled timer does not say why it ended, so the resumed coroutine takes the
 * lock again and reads the granted and closed flags to learn its outcome.
 */
#include "server/http/async_semaphore.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvix {

namespace asio = boost::asio;

// A queued request. Its timer runs to the deadline; a grant cancels it early
// (posted to the waiter's own executor, so timer calls never race).
struct AsyncSemaphore::Waiter {
  Waiter(asio::any_io_executor ex, std::uint64_t n) : timer(ex), need(n) {}
  asio::steady_timer timer;
  std::uint64_t need;
  bool granted = false;  // guarded by the semaphore's mutex
};

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(std::uint64_t permits) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because acquiring calls shared_from_this.
  return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
}

std::uint64_t AsyncSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::size_t AsyncSemaphore::waiters() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void AsyncSemaphore::close() {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // These waiters leave the queue without a grant, so each finds closed_ set when it resumes.
    woken.swap(queue_);
  }
  wake(woken);
}

bool AsyncSemaphore::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::uint64_t n) {
  std::lock_guard lock(mu_);
  // A queue refuses even a request that would fit: with 3 permits free and a waiter needing 5,
  // asking for 1 fails.
  if (closed_ || !queue_.empty() || available_ < n) return std::nullopt;
  available_ -= n;
  return SemaphorePermit(shared_from_this(), n);
}

asio::awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire(std::uint64_t n) {
  return acquire(n, Clock::time_point::max());
}

asio::awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire(std::uint64_t n,
                                                                        Clock::time_point deadline,
                                                                        AcquireStatus* status) {
  // Keeps the semaphore alive while this coroutine is suspended.
  auto self = shared_from_this();
  auto set_status = [&](AcquireStatus s) {
    if (status != nullptr) *status = s;
  };
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      set_status(AcquireStatus::Closed);
      co_return std::nullopt;
    }
    if (queue_.empty() && available_ >= n) {
      available_ -= n;
      set_status(AcquireStatus::Acquired);
      co_return SemaphorePermit(self, n);
    }
    // Asking for the executor completes without suspending, so the lock is not held across a
    // suspension.
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, n);
    waiter->timer.expires_at(deadline);
    queue_.push_back(waiter);
  }

  boost::system::error_code ec;
  // A grant made just before this wait is not lost: its cancel is posted to this same executor and
  // runs only once the coroutine has suspended here.
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));

  std::deque<std::shared_ptr<Waiter>> woken;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // Checked before the timer's result, because a grant may coincide with the deadline or a
    // cancellation. The permits are already deducted, so returning without them would lose them
    // for good.
    if (waiter->granted) {
      set_status(AcquireStatus::Acquired);
      co_return SemaphorePermit(self, n);
    }
    closed = closed_;
    // Leaving the queue may unblock the waiters behind this one.
    auto it = std::find(queue_.begin(), queue_.end(), waiter);
    // After close() the waiter is no longer in the queue, hence the check.
    if (it != queue_.end()) queue_.erase(it);
    // With 3 permits free and waiters needing 5 and 2, the departure of the first lets the second
    // through.
    grant_locked(woken);
  }
  wake(woken);
  if (closed) {
    set_status(AcquireStatus::Closed);
  } else {
    // An expired timer reports no error; an abort with neither grant nor close means the coroutine
    // itself was cancelled.
    set_status(ec == asio::error::operation_aborted ? AcquireStatus::Cancelled : AcquireStatus::TimedOut);
  }
  co_return std::nullopt;
}

void AsyncSemaphore::release(std::uint64_t n) {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    available_ += n;
    grant_locked(woken);
  }
  wake(woken);
}

void AsyncSemaphore::grant_locked(std::deque<std::shared_ptr<Waiter>>& woken) {
  // Stops at the first waiter that does not fit, which keeps arrival order. Permits are deducted
  // here on the waiter's behalf, so nobody can take them before it resumes.
  while (!queue_.empty() && queue_.front()->need <= available_) {
    auto w = std::move(queue_.front());
    queue_.pop_front();
    available_ -= w->need;
    w->granted = true;
    woken.push_back(std::move(w));
  }
}

void AsyncSemaphore::wake(std::deque<std::shared_ptr<Waiter>>& woken) {
  for (auto& w : woken) {
    auto ex = w->timer.get_executor();
    // The lambda shares ownership of the waiter, so the timer still exists when the cancel runs.
    asio::post(ex, [w] { w->timer.cancel(); });
  }
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    // Returns the permits held so far before taking over the other's; the self check stops an
    // object from releasing its own.
    reset();
    sem_ = std::move(o.sem_);
    n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

void SemaphorePermit::reset() {
  // Clearing both fields makes a second reset harmless, and a moved-from permit gives nothing
  // back.
  if (sem_ && n_ > 0) sem_->release(n_);
  n_ = 0;
  sem_.reset();
}

}  // namespace norvix
