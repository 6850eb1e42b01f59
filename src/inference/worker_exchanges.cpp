#include "inference/worker_exchanges.h"

#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/process.h"

namespace norvix {

struct ExchangeLease::Node {
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::function<void()> on_stop;
  Node* prev = nullptr;
  Node* next = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

// The running exchanges, linked through their leases' nodes. Constant
// initialised and trivially destroyed: an exchange that leaves while the
// program's statics go still finds all of it.
constinit std::mutex g_mu;
constinit ExchangeLease::Node* g_first = nullptr;  // guarded by g_mu
constinit std::atomic<std::size_t> g_running{0};
constinit std::atomic<bool> g_stopped{false};
constinit bool g_cancelled = false;  // the stop cancelled the running exchanges; guarded by g_mu
// The run tickets are issued for (counted from 1), and whether they still
// are: the stop's beginning closes the intake, taking exchanges again opens
// it for the next run. Guarded by g_mu.
constinit std::uint64_t g_run = 1;
constinit bool g_intake_open = true;

void unlink(ExchangeLease::Node* node) {
  {
    std::lock_guard lock(g_mu);
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    if (g_first == node) g_first = node->next;
  }
  g_running.fetch_sub(1);
  delete node;
}

// Waits until no exchange runs or `deadline` passes; how many still run.
std::size_t wait_until_idle(Clock::time_point deadline) {
  for (;;) {
    const auto left = g_running.load();
    if (left == 0 || Clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ExchangeLease::ExchangeLease(ExchangeLease&& other) noexcept
    : node_(std::exchange(other.node_, nullptr)), cancelled_(std::move(other.cancelled_)) {}

ExchangeLease& ExchangeLease::operator=(ExchangeLease&& other) noexcept {
  if (this != &other) {
    release();
    node_ = std::exchange(other.node_, nullptr);
    cancelled_ = std::move(other.cancelled_);
  }
  return *this;
}

ExchangeLease::~ExchangeLease() { release(); }

void ExchangeLease::release() {
  if (auto* node = std::exchange(node_, nullptr)) unlink(node);
}

WorkTicket take_work_ticket() {
  WorkTicket ticket;
  std::lock_guard lock(g_mu);
  if (g_intake_open) ticket.run_ = g_run;
  return ticket;
}

void close_work_intake() {
  std::lock_guard lock(g_mu);
  g_intake_open = false;
}

ExchangeLease enter_worker_exchange(const WorkTicket& work, std::shared_ptr<std::atomic<bool>> cancelled,
                                    std::function<void()> on_stop) {
  ExchangeLease lease;
  if (!cancelled) cancelled = std::make_shared<std::atomic<bool>>(false);
  lease.cancelled_ = cancelled;
  auto* node = new ExchangeLease::Node{std::move(cancelled), std::move(on_stop)};
  std::lock_guard lock(g_mu);
  // Looked at under the lock the stop takes to cancel: an exchange either
  // is refused here or is on the list the stop walks. Work accepted before
  // the intake closed holds a ticket of this run and starts its exchanges
  // until the exchanges are stopped; nothing else does.
  if (g_stopped.load() || work.run_ != g_run) {
    delete node;
    return lease;
  }
  node->next = g_first;
  if (g_first != nullptr) g_first->prev = node;
  g_first = node;
  g_running.fetch_add(1);
  lease.node_ = node;
  return lease;
}

bool worker_exchanges_stopped() { return g_stopped.load(); }

bool resume_worker_exchanges(std::chrono::milliseconds wait) {
  if (g_stopped.load()) (void)wait_until_idle(Clock::now() + wait);
  std::lock_guard lock(g_mu);
  if (!g_stopped.load() && g_intake_open) return true;
  if (g_stopped.load() && g_first != nullptr) return false;
  g_stopped.store(false);
  g_cancelled = false;
  if (!g_intake_open) {
    g_intake_open = true;
    ++g_run;
  }
  return true;
}

std::size_t running_worker_exchanges() { return g_running.load(); }

std::size_t stop_worker_exchanges(ExchangeStopBounds bounds) {
  std::vector<std::function<void()>> on_stop;
  {
    std::lock_guard lock(g_mu);
    g_stopped.store(true);
    g_intake_open = false;
    if (!std::exchange(g_cancelled, true)) {
      for (auto* node = g_first; node != nullptr; node = node->next) {
        node->cancelled->store(true);
        if (node->on_stop) on_stop.push_back(node->on_stop);
      }
    }
  }
  const auto cancelled = g_running.load();
  for (auto& fn : on_stop) fn();
  if (wait_until_idle(Clock::now() + bounds.grace) == 0) {
    if (cancelled > 0) log::info("tarvel::inference", "worker exchanges cancelled", {{"count", static_cast<std::uint64_t>(cancelled)}});
    return 0;
  }
  // What is left waits on a child that does not heed the cancellation (a
  // model load): ending the children ends those exchanges.
  (void)reap_children_before_exit(bounds.child_grace, bounds.child_kill_wait);
  const auto left = wait_until_idle(Clock::now() + bounds.after_children);
  if (left > 0) log::warn("tarvel::inference", "worker exchanges still running at exit", {{"count", static_cast<std::uint64_t>(left)}});
  return left;
}

}  // namespace norvix
