// The one owner of every worker exchange in the process, whatever its road:
// the resident worker's chats, batches and shared stream batch, per-request
// children, the embedding worker, the official servers' requests and the
// desktop chat. An exchange enters the owner before it starts and leaves it
// when it has ended (an `ExchangeLease` held for its whole run).
//
// Work that starts exchanges (a listener's request, a desktop command, a load
// test, a model load's test inference, a tuning run) takes a `WorkTicket`
// when it is accepted and carries it to each exchange it starts: the owner
// grants a lease only against a ticket. The program's stop closes the intake
// at its beginning (close_work_intake), so no ticket is issued afterwards and
// work that arrives after the stop starts no exchange, whatever its road,
// while the work taken before it goes on starting its exchanges as usual.
// When the grace for that work ends, stop_worker_exchanges refuses every
// exchange that would start after it (no fallback to a per-request child, no
// new or replaced worker), cancels the running ones and waits for them to
// end, ending the children that do not let go, so no exchange still runs
// when `main` returns. The owner's state is never destroyed: an exchange that
// leaves late still finds it. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace norvix {

// The error of an exchange refused or cancelled because the program stops.
inline constexpr const char* kExchangesStopped = "server_shutting_down|the program is stopping";

// How long the stop waits for cancelled exchanges; how long it then gives the
// children it ends (SIGTERM, that grace, SIGKILL, reaped within the kill
// wait); and how long it waits for the exchanges those children held.
inline constexpr std::chrono::milliseconds kExchangeStopGrace{1500};
inline constexpr std::chrono::milliseconds kExchangeStopChildGrace{1000};
inline constexpr std::chrono::milliseconds kExchangeStopChildKillWait{1000};
inline constexpr std::chrono::milliseconds kExchangeStopAfterChildren{500};
// The longest stop_worker_exchanges takes with the bounds above.
inline constexpr std::chrono::milliseconds kExchangeStopBound =
    kExchangeStopGrace + kExchangeStopChildGrace + kExchangeStopChildKillWait + kExchangeStopAfterChildren;

struct ExchangeStopBounds {
  std::chrono::milliseconds grace = kExchangeStopGrace;
  std::chrono::milliseconds child_grace = kExchangeStopChildGrace;
  std::chrono::milliseconds child_kill_wait = kExchangeStopChildKillWait;
  std::chrono::milliseconds after_children = kExchangeStopAfterChildren;
};

class ExchangeLease;

// Proof that a piece of work was accepted before the program's stop began,
// copied into every exchange request the work makes. The empty ticket, and a
// ticket of a run stopped since (see resume_worker_exchanges), get no lease.
class WorkTicket {
 public:
  WorkTicket() = default;
  explicit operator bool() const { return run_ != 0; }

 private:
  friend WorkTicket take_work_ticket();
  friend ExchangeLease enter_worker_exchange(const WorkTicket&, std::shared_ptr<std::atomic<bool>>,
                                             std::function<void()>);
  std::uint64_t run_ = 0;
};

// A ticket for work accepted now; the empty ticket once the intake is closed.
// The program's work takes it through `accept_program_work`, which also
// counts the work for the stop's grace.
WorkTicket take_work_ticket();

// Closes the intake: the program's stop has begun. Never blocks.
void close_work_intake();

class ExchangeLease {
 public:
  ExchangeLease() = default;
  ExchangeLease(ExchangeLease&& other) noexcept;
  ExchangeLease& operator=(ExchangeLease&& other) noexcept;
  ~ExchangeLease();
  ExchangeLease(const ExchangeLease&) = delete;
  ExchangeLease& operator=(const ExchangeLease&) = delete;

  // False when the owner refused the exchange (the exchanges are stopped).
  explicit operator bool() const { return node_ != nullptr; }
  // The exchange's cancellation, which the stop sets: the caller's own flag,
  // or one made for the exchange when the caller had none.
  const std::shared_ptr<std::atomic<bool>>& cancelled() const { return cancelled_; }
  // Leaves the owner now (as the destructor would).
  void release();

  struct Node;  // the owner's record of the exchange

 private:
  friend ExchangeLease enter_worker_exchange(const WorkTicket&, std::shared_ptr<std::atomic<bool>>,
                                             std::function<void()>);
  Node* node_ = nullptr;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Enters a new exchange for the work that holds `work`; refused (an empty
// lease) without a ticket of the current run, or once the exchanges are
// stopped. `on_stop`, when given, runs once when the stop begins, after
// `cancelled` was set, on the stopping thread: it must not block, and what it
// captures must stay valid (hold it weakly or shared).
ExchangeLease enter_worker_exchange(const WorkTicket& work, std::shared_ptr<std::atomic<bool>> cancelled = {},
                                    std::function<void()> on_stop = {});

// True once the exchanges are stopped: nothing new may start.
bool worker_exchanges_stopped();

// How many exchanges are running.
std::size_t running_worker_exchanges();

// The stop: refuses new exchanges, cancels the running ones (setting their
// cancellation, then running their stop callbacks), waits up to `grace` for
// them to end; then ends every child the program still runs (SIGTERM, its
// grace, SIGKILL, reap) and waits up to `after_children` more for the
// exchanges those children held. Answers how many exchanges still run (an
// exchange stuck in a child in uninterruptible sleep). Called when the grace
// for the work in flight has ended, before the program exits; it cancels
// once, later calls only wait (and end children when exchanges remain).
std::size_t stop_worker_exchanges(ExchangeStopBounds bounds = {});

// Takes exchanges again after a stop: for a process that sets the program's
// services up once more after stopping them (the desktop set-up). Waits up to
// `wait` for the exchanges of the stopped run to end; answers false, and
// stays stopped, while one still runs then. The intake opens again for a new
// run: tickets of the stopped run get no lease.
bool resume_worker_exchanges(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

}  // namespace norvix
