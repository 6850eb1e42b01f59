// The program's one stop (SIGTERM, SIGINT, the desktop's quit). At its
// beginning, at one moment, every listener that serves (the plain HTTP server,
// the remote HTTPS server, any other serve loop) stops accepting and begins
// its drain, and no new work is taken: `accept_program_work` refuses, and the
// exchange owner issues no more tickets, so nothing that arrives afterwards
// starts a worker exchange on any road. Work taken before it runs on,
// starting its worker exchanges as usual with the ticket it took, until the
// grace ends; only then does the exchange owner refuse and cancel. One
// budget, counted from that moment, bounds the whole exit:
//
//   0 s    listeners closed, no new work taken
//   5 s    the grace for requests in flight ends (earlier when every
//          listener has drained and the work taken has ended): new
//          exchanges are refused, running ones cancelled
//   9 s    the servers, the exchanges and the children are done
//          (cancelled exchanges 1.5 s, children SIGTERM 1 s, SIGKILL 1 s,
//          their exchanges 0.5 s; the servers' tasks are waited for until then)
//   14 s   key usage and usage turns written, side by side (each waits at
//          most 5 s for a database another program holds)
//   15 s   the log's last lines (the log folder's lock is waited for 1 s)
//
//   begin_program_stop();                        // any thread, never blocks
//   const auto left = stop_work_within_budget(); // the servers' grace, then the exchanges
//   ... wait for the servers' tasks until program_stop_work_deadline() ...
//   ... write usage; the log guard ends last ...
//
// A process that sets the program up again after a stop (the desktop set-up)
// takes work again with resume_program. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "inference/worker_exchanges.h"

namespace norvix {

using StopClock = std::chrono::steady_clock;

// The whole exit, from the stop's beginning to the program's end.
inline constexpr std::chrono::milliseconds kProgramStopBudget{15000};
// What the budget keeps after the servers, exchanges and children: the last
// writes (key usage and usage turns side by side, each waiting at most the
// store's 5 s for a held database) and the log's last lines.
inline constexpr std::chrono::milliseconds kProgramStopWritesReserve{6000};
// How long the set-up of a new run waits for an exchange the stopped run
// left behind.
inline constexpr std::chrono::milliseconds kResumeWait{5000};

// Begins the stop: every registered listener stops accepting (its own
// shutdown fires) and no new work is taken. True for the call that began it;
// later calls do nothing. Never blocks.
bool begin_program_stop();
bool program_stop_begun();

// When the requests in flight stop being waited for (the servers' grace),
// when the servers, exchanges and children must be done, and when the whole
// exit must be. Counted from the stop's beginning; a call made before it
// begins the stop.
StopClock::time_point program_stop_grace_end();
StopClock::time_point program_stop_work_deadline();
StopClock::time_point program_stop_deadline();
// What is left until `t` (zero once past).
std::chrono::milliseconds left_until(StopClock::time_point t);

// Waits (within the grace) until every listener has drained and the work
// taken has ended, then stops the worker exchanges within the work deadline.
// Answers how many exchanges still run. Begins the stop when it has not begun.
std::size_t stop_work_within_budget();

// Waits until every listener has drained or cancelled its requests (at the
// end of its grace), or `until` passes; true when all have.
bool wait_for_listeners(StopClock::time_point until);

// A listener's part in the stop: `fire` runs once when the stop begins (at
// once, on this thread, when it already has) and must not block. The
// listener is waited for until it has cancelled its requests (settled) or
// the hook is dropped.
class ProgramStopHook {
 public:
  ProgramStopHook() = default;
  explicit ProgramStopHook(std::function<void()> fire);
  ProgramStopHook(ProgramStopHook&& other) noexcept;
  ProgramStopHook& operator=(ProgramStopHook&& other) noexcept;
  ~ProgramStopHook();
  ProgramStopHook(const ProgramStopHook&) = delete;
  ProgramStopHook& operator=(const ProgramStopHook&) = delete;

  // The listener's grace has ended and its requests were cancelled (each
  // that had not begun its answer was answered): the exchange owner may cut
  // what is left.
  void settle();

  struct Node;

 private:
  void drop();
  Node* node_ = nullptr;
};

// Work the program took on (a request a listener read, a desktop command, a
// load test, a model load's test inference, a tuning run), held for the
// work's whole run: the stop's grace waits for it as for a listener's
// requests, and its exchanges, each entered with `ticket()`, start as usual
// until the grace ends. Refused (false, with an empty ticket) once the stop
// has begun: what arrives after the stop starts nothing.
class AcceptedWork {
 public:
  AcceptedWork() = default;
  AcceptedWork(AcceptedWork&& other) noexcept;
  AcceptedWork& operator=(AcceptedWork&& other) noexcept;
  ~AcceptedWork();
  AcceptedWork(const AcceptedWork&) = delete;
  AcceptedWork& operator=(const AcceptedWork&) = delete;

  explicit operator bool() const { return held_; }
  // What the work's exchanges are entered with (enter_worker_exchange).
  const WorkTicket& ticket() const { return ticket_; }

 private:
  friend AcceptedWork accept_program_work();
  bool held_ = false;
  WorkTicket ticket_;
};

AcceptedWork accept_program_work();

// After a stop, for a process that sets the program up once more: waits up to
// `wait` for the exchanges of the stopped run, then takes work again. False,
// and still stopped, while one still runs.
bool resume_program(std::chrono::milliseconds wait = kResumeWait);

}  // namespace norvix
