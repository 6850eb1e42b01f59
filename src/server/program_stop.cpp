#include "server/program_stop.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "inference/worker_exchanges.h"
#include "server/http/server.h"

namespace norvix {

struct ProgramStopHook::Node {
  std::function<void()> fire;
  bool fired = false;    // guarded by g_mu
  bool settled = false;  // guarded by g_mu
  Node* prev = nullptr;
  Node* next = nullptr;
};

namespace {

constexpr const char* kLogTarget = "tarvel::server::stop";
// The step for the stop answers posted to the connections' threads.
constexpr std::chrono::milliseconds kServerCancelStep{300};
// How long past the grace a listener's cancellation is waited for.
constexpr std::chrono::milliseconds kServerCancelWait{1000};

// Constant initialised and trivially destroyed, as the exchange owner's state:
// a listener that ends while the program's statics go still finds it.
constinit std::mutex g_mu;
constinit ProgramStopHook::Node* g_first = nullptr;  // guarded by g_mu
constinit std::atomic<std::size_t> g_unsettled{0};  // listeners neither settled nor dropped
constinit std::atomic<std::size_t> g_accepted{0};   // work taken and not yet ended
constinit bool g_begun = false;                      // guarded by g_mu
constinit StopClock::time_point g_began_at{};        // guarded by g_mu

StopClock::time_point began_at() {
  (void)begin_program_stop();
  std::lock_guard lock(g_mu);
  return g_began_at;
}

}  // namespace

bool begin_program_stop() {
  std::vector<std::function<void()>> fire;
  {
    std::lock_guard lock(g_mu);
    if (g_begun) return false;
    g_begun = true;
    g_began_at = StopClock::now();
    close_work_intake();
    // Looked at under the same lock as a listener's registration and a
    // taking of work: a listener either is on this list or registers after
    // it and is stopped at once; work is either counted or refused.
    for (auto* node = g_first; node != nullptr; node = node->next) {
      node->fired = true;
      fire.push_back(node->fire);
    }
  }
  log::debug(kLogTarget, "program stop begun", {{"listeners", static_cast<std::uint64_t>(fire.size())}});
  for (auto& fn : fire) fn();
  return true;
}

bool program_stop_begun() {
  std::lock_guard lock(g_mu);
  return g_begun;
}

StopClock::time_point program_stop_grace_end() { return began_at() + std::chrono::seconds(kShutdownGraceSeconds); }
StopClock::time_point program_stop_work_deadline() {
  return began_at() + kProgramStopBudget - kProgramStopWritesReserve;
}
StopClock::time_point program_stop_deadline() { return began_at() + kProgramStopBudget; }

std::chrono::milliseconds left_until(StopClock::time_point t) {
  const auto now = StopClock::now();
  if (now >= t) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(t - now);
}

bool wait_for_listeners(StopClock::time_point until) {
  for (;;) {
    if (g_unsettled.load() == 0) return true;
    if (StopClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits until every listener has drained and the work taken has ended, or
// `until` passes; true when all have.
static bool wait_for_accepted_work(StopClock::time_point until) {
  for (;;) {
    if (g_unsettled.load() == 0 && g_accepted.load() == 0) return true;
    if (StopClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::size_t stop_work_within_budget() {
  // Until the grace ends, the requests in flight and the work taken before
  // the stop start their exchanges as usual. A listener still draining when
  // the grace ends cancels its requests then, answering each that has not
  // begun its answer; the owner's refusal and cancellation come after every
  // listener did (or its own wait after the grace ran out) and a step later,
  // so those requests hear why from their server rather than as the error
  // of an exchange cut under them.
  if (!wait_for_accepted_work(program_stop_grace_end()) && !wait_for_listeners(StopClock::now())) {
    (void)wait_for_listeners(program_stop_grace_end() + kServerCancelWait);
    std::this_thread::sleep_for(kServerCancelStep);
  }
  // Each phase keeps its own bound, shortened when the work deadline is
  // nearer than their sum, so the later ones still get their share.
  ExchangeStopBounds bounds;
  auto left = left_until(program_stop_work_deadline());
  const auto take = [&left](std::chrono::milliseconds& phase, std::chrono::milliseconds later) {
    phase = std::clamp(left - later, std::chrono::milliseconds(0), phase);
    left -= phase;
  };
  take(bounds.grace, bounds.child_grace + bounds.child_kill_wait + bounds.after_children);
  take(bounds.child_grace, bounds.child_kill_wait + bounds.after_children);
  take(bounds.child_kill_wait, bounds.after_children);
  take(bounds.after_children, std::chrono::milliseconds(0));
  return stop_worker_exchanges(bounds);
}

ProgramStopHook::ProgramStopHook(std::function<void()> fire) {
  auto* node = new Node{std::move(fire)};
  bool now = false;
  {
    std::lock_guard lock(g_mu);
    node->next = g_first;
    if (g_first != nullptr) g_first->prev = node;
    g_first = node;
    g_unsettled.fetch_add(1);
    if (g_begun) {
      node->fired = true;
      now = true;
    }
  }
  node_ = node;
  if (now) node->fire();
}

ProgramStopHook::ProgramStopHook(ProgramStopHook&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}

ProgramStopHook& ProgramStopHook::operator=(ProgramStopHook&& other) noexcept {
  if (this != &other) {
    drop();
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}

ProgramStopHook::~ProgramStopHook() { drop(); }

void ProgramStopHook::drop() {
  auto* node = std::exchange(node_, nullptr);
  if (node == nullptr) return;
  {
    std::lock_guard lock(g_mu);
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    if (g_first == node) g_first = node->next;
    if (!node->settled) g_unsettled.fetch_sub(1);
  }
  delete node;
}

void ProgramStopHook::settle() {
  if (node_ == nullptr) return;
  std::lock_guard lock(g_mu);
  if (!std::exchange(node_->settled, true)) g_unsettled.fetch_sub(1);
}

AcceptedWork::AcceptedWork(AcceptedWork&& other) noexcept
    : held_(std::exchange(other.held_, false)), ticket_(std::exchange(other.ticket_, {})) {}

AcceptedWork& AcceptedWork::operator=(AcceptedWork&& other) noexcept {
  if (this != &other) {
    if (std::exchange(held_, false)) g_accepted.fetch_sub(1);
    held_ = std::exchange(other.held_, false);
    ticket_ = std::exchange(other.ticket_, {});
  }
  return *this;
}

AcceptedWork::~AcceptedWork() {
  if (held_) g_accepted.fetch_sub(1);
}

AcceptedWork accept_program_work() {
  AcceptedWork work;
  std::lock_guard lock(g_mu);
  if (g_begun) return work;
  // The intake closes with the stop's beginning, under this lock; it is
  // closed too while the exchanges are stopped without it.
  work.ticket_ = take_work_ticket();
  if (!work.ticket_) return work;
  g_accepted.fetch_add(1);
  work.held_ = true;
  return work;
}

bool resume_program(std::chrono::milliseconds wait) {
  if (!resume_worker_exchanges(wait)) return false;
  std::lock_guard lock(g_mu);
  g_begun = false;
  return true;
}

}  // namespace norvix
