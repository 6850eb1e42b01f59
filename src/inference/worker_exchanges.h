// The one owner of every worker exchange in the process, whatever its road:
// the resident worker's chats, batches and shared stream batch, per-request
// children, the embedding worker, the official servers' requests and the
// desktop chat. An exchange enters the owner before it starts and leaves it
// when it has ended (an `ExchangeLease` held for its whole run).
//
// The program's stop (stop_worker_exchanges) refuses every exchange that
// would start after it (no fallback to a per-request child, no new or
// replaced worker), cancels the running ones and waits for them to end,
// ending the children that do not let go, so no exchange still runs when
// `main` returns. The owner's state is never destroyed: an exchange that
// leaves late still finds it. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace norvix {

// The error of an exchange refused or cancelled because the program stops.
inline constexpr const char* kExchangesStopped = "server_shutting_down|the program is stopping";

// How long the stop waits for cancelled exchanges, and for those whose
// children it then ended.
inline constexpr std::chrono::milliseconds kExchangeStopGrace{3000};
inline constexpr std::chrono::milliseconds kExchangeStopAfterChildren{2000};

class ExchangeLease {
 public:
  ExchangeLease() = default;
  ExchangeLease(ExchangeLease&& other) noexcept;
  ExchangeLease& operator=(ExchangeLease&& other) noexcept;
  ~ExchangeLease();
  ExchangeLease(const ExchangeLease&) = delete;
  ExchangeLease& operator=(const ExchangeLease&) = delete;

  // False when the owner refused the exchange (the stop has begun).
  explicit operator bool() const { return node_ != nullptr; }
  // The exchange's cancellation, which the stop sets: the caller's own flag,
  // or one made for the exchange when the caller had none.
  const std::shared_ptr<std::atomic<bool>>& cancelled() const { return cancelled_; }
  // Leaves the owner now (as the destructor would).
  void release();

  struct Node;  // the owner's record of the exchange

 private:
  friend ExchangeLease enter_worker_exchange(std::shared_ptr<std::atomic<bool>>, std::function<void()>);
  Node* node_ = nullptr;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Enters a new exchange. `on_stop`, when given, runs once when the stop
// begins, after `cancelled` was set, on the stopping thread: it must not
// block, and what it captures must stay valid (hold it weakly or shared).
ExchangeLease enter_worker_exchange(std::shared_ptr<std::atomic<bool>> cancelled = {},
                                    std::function<void()> on_stop = {});

// True once the stop has begun: nothing new may start.
bool worker_exchanges_stopped();

// How many exchanges are running.
std::size_t running_worker_exchanges();

// The stop: refuses new exchanges, cancels the running ones, waits up to
// `grace` for them to end; then ends every child the program still runs
// (SIGTERM, its grace, SIGKILL, reap) and waits up to `after_children` more
// for the exchanges those children held. Answers how many exchanges still
// run (an exchange stuck in a child in uninterruptible sleep). Called once the
// servers have stopped serving, before the program exits; later calls only wait.
std::size_t stop_worker_exchanges(std::chrono::milliseconds grace = kExchangeStopGrace,
                                  std::chrono::milliseconds after_children = kExchangeStopAfterChildren);

// Takes exchanges again after a stop: for a process that sets the program's
// services up once more after stopping them (the desktop set-up). Answers
// false, and stays stopped, while an exchange of the stopped run still runs.
bool resume_worker_exchanges();

}  // namespace norvix
