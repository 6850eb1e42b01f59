// Admission control and its semaphore on a single-threaded io_context.
#include "server/admission.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/env.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using Clock = AsyncSemaphore::Clock;
using Status = AsyncSemaphore::AcquireStatus;

// A semaphore wait run as its own task; the test reads where it ended.
struct WaitProbe {
  // Stays empty while the task is still waiting, so a test can tell a queued waiter from a
  // finished one.
  std::optional<Status> status;
  // Holds what was acquired until the test resets it, which is how a test gives permits back.
  std::optional<SemaphorePermit> permit;
};

// Coroutine parameters, not lambda captures: the task outlives the spawning call.
asio::awaitable<void> wait_task(std::shared_ptr<AsyncSemaphore> sem, std::uint64_t n, Clock::duration wait,
                                WaitProbe* probe) {
  Status status{};
  auto permit = co_await sem->acquire(n, Clock::now() + wait, &status);
  probe->status = status;
  probe->permit = std::move(permit);
}

// The probe is written when the wait ends, so it must outlive any run of the context that can
// finish the task. The cancellation slot is bound to the completion token, which lets an emit on
// the signal reach the suspended acquire.
void spawn_wait(asio::io_context& ioc, std::shared_ptr<AsyncSemaphore> sem, std::uint64_t n, Clock::duration wait,
                WaitProbe& probe, asio::cancellation_signal* cancel = nullptr) {
  if (cancel != nullptr) {
    asio::co_spawn(ioc, wait_task(sem, n, wait, &probe), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    asio::co_spawn(ioc, wait_task(sem, n, wait, &probe), asio::detached);
  }
}

// Runs every handler that is ready now, and those they make ready; no clock involved.
void settle(asio::io_context& ioc) {
  // A context that ran out of work is stopped, and poll would return at once without running
  // anything; restart clears that state.
  ioc.restart();
  ioc.poll();
}

// Runs handlers until `done()` holds, then settles. The minute only keeps a broken
// semaphore from hanging the test; a sound one gets there as soon as its timers fire.
template <class Done>
bool run_until(asio::io_context& ioc, Done done) {
  const auto give_up = Clock::now() + std::chrono::minutes(1);
  while (!done() && Clock::now() < give_up) {
    ioc.restart();
    // The short slice returns control even when no handler is ready, so the deadline above is
    // checked again.
    ioc.run_one_for(std::chrono::milliseconds(100));
  }
  settle(ioc);
  return done();
}

// Capacity 4 with 3 held leaves 1 free. The first waiter wants 4 and the second wants 1, so only
// the queue order keeps the second one back.
TEST(AsyncSemaphore, ServesWaitersInArrivalOrderEvenWhenALaterOneWouldFit) {
  asio::io_context ioc;
  auto sem = AsyncSemaphore::create(4);
  auto held = sem->try_acquire(3);
  ASSERT_TRUE(held);
  WaitProbe big, small;
  spawn_wait(ioc, sem, 4, std::chrono::hours(1), big);
  spawn_wait(ioc, sem, 1, std::chrono::hours(1), small);
  settle(ioc);
  // One permit is free, but the small waiter stays behind the big one.
  EXPECT_FALSE(big.status);
  EXPECT_FALSE(small.status);
  // Trying without waiting must not overtake the queue either, although one permit is free.
  EXPECT_FALSE(sem->try_acquire(1));

  // All 4 permits are free now and the big waiter takes every one, so the small waiter has to wait
  // for its release too.
  held->reset();
  settle(ioc);
  EXPECT_EQ(big.status, Status::Acquired);
  EXPECT_FALSE(small.status);
  big.permit.reset();
  settle(ioc);
  EXPECT_EQ(small.status, Status::Acquired);
  small.permit.reset();
  EXPECT_EQ(sem->available(), 4u);
}

// With 1 of 2 permits held, the two waiters for 2 cannot be served, while the last one, wanting 1,
// would fit. It gets its permit only after both waiters ahead have left the queue, one by deadline
// and one by cancellation.
TEST(AsyncSemaphore, TimeoutAndCancellationTakeNothingAndUnblockTheQueue) {
  asio::io_context ioc;
  auto sem = AsyncSemaphore::create(2);
  auto held = sem->try_acquire(1);
  WaitProbe timed_out, cancelled, behind;
  asio::cancellation_signal cancel;
  // Queued in this order: the first one's deadline is the only one that can pass.
  spawn_wait(ioc, sem, 2, std::chrono::milliseconds(10), timed_out);
  spawn_wait(ioc, sem, 2, std::chrono::hours(1), cancelled, &cancel);
  spawn_wait(ioc, sem, 1, std::chrono::hours(1), behind);
  ASSERT_TRUE(run_until(ioc, [&] { return timed_out.status.has_value(); }));
  EXPECT_EQ(timed_out.status, Status::TimedOut);
  EXPECT_FALSE(timed_out.permit);
  EXPECT_FALSE(cancelled.status);
  EXPECT_FALSE(behind.status);  // a permit is free, but the cancelled-to-be waiter is ahead
  EXPECT_EQ(sem->waiters(), 2u);
  EXPECT_EQ(sem->available(), 1u);

  // No permit is released here: removing the waiter at the head must by itself wake the next one,
  // which fits in the free permit.
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(ioc, [&] { return cancelled.status && behind.status; }));
  EXPECT_EQ(cancelled.status, Status::Cancelled);
  EXPECT_FALSE(cancelled.permit);
  EXPECT_EQ(behind.status, Status::Acquired);
  behind.permit.reset();
  held.reset();
  EXPECT_EQ(sem->available(), 2u);
  EXPECT_EQ(sem->waiters(), 0u);
}

// Both readers look at the first variable, then at the second if the first is unset or blank, but
// they treat small numbers differently: "0" becomes 1 as a count and 16 when clamped.
TEST(AdmissionSettings, EnvPairsCountsAndClamps) {
  struct Case {
    std::optional<std::string> first, second;
    std::uint64_t count;    // env_count(default 4, max 64)
    std::uint64_t clamped;  // env_clamped(default 64, 16..512)
  };
  // A first value that does not parse ends the search: "x" with "9" gives the defaults 4 and 64,
  // not 9. "-3" also gives the defaults rather than the lower bounds. "1000" is cut to each upper
  // bound, 64 and 512.
  const Case cases[] = {
      {"8", "2", 8, 16},           {"  ", "2", 2, 16},         {std::nullopt, " 7 ", 7, 16},
      {"0", std::nullopt, 1, 16},  {"500", std::nullopt, 64, 500}, {"1000", std::nullopt, 64, 512},
      {"x", "9", 4, 64},           {std::nullopt, std::nullopt, 4, 64}, {"-3", std::nullopt, 4, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.value_or("<unset>") + " / " + c.second.value_or("<unset>"));
    test::ScopedEnv env;
    env.set("NVX_TEST_FIRST", c.first).set("NVX_TEST_SECOND", c.second);
    EXPECT_EQ(env_count("NVX_TEST_FIRST", "NVX_TEST_SECOND", 4, 64), c.count);
    EXPECT_EQ(env_clamped("NVX_TEST_FIRST", "NVX_TEST_SECOND", 64, 16, 512), c.clamped);
  }
  // Only the ends are trimmed; the space inside the value survives.
  test::ScopedEnv env;
  env.set("NVX_TEST_FIRST", "  a b ").set("NVX_TEST_SECOND", "z");
  EXPECT_EQ(read_env_pair("NVX_TEST_FIRST", "NVX_TEST_SECOND"), "a b");
}

TEST(AdmissionBudget, FormulaAndFloors) {
  struct Case {
    AdmissionMemoryInputs in;
    std::uint64_t budget;
  };
  // The third row works out as 0.75 * 65536 = 49152, less 40000 and 4096, which leaves 5056. In
  // the second and fourth rows the same subtraction would go below zero, and the result must be
  // the floor of 256 instead of a wrapped unsigned number.
  const Case cases[] = {
      {{65536, 40000, 0.75, 0, 4096}, 32800},  // the worked example
      {{2048, 500, 0.9, 0, 4096}, 256},        // a small machine hits the floor
      {{65536, 65536, 0.75, 40000, 4096}, 5056},  // weights leave little of the pool
      {{65536, 65536, 0.75, 100000, 4096}, 256},  // more than the pool: floor
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admission_memory_budget_mb(c.in), c.budget);
  }
  // Both names are cleared so that the default chunk size applies, whatever the machine running
  // the test has set.
  test::ScopedEnv env;
  env.set("VESMAR_ADMISSION_MEMORY_CHUNK_MB", std::nullopt).set("OLLAMA_ADMISSION_MEMORY_CHUNK_MB", std::nullopt);
  auto limits = build_admission_limits({65536, 40000, 0.75, 0, 4096});
  // 32800 MB in chunks of 64 MB is 512.5, and the part chunk counts as a whole permit.
  EXPECT_EQ(limits->memory_permits->capacity(), 513u);
}

TEST(AdmissionCost, OverheadPlusKvWithinBounds) {
  test::ScopedEnv env;
  env.set("VESMAR_ADMISSION_KV_PER_TOKEN_KIB", std::nullopt)
      .set("OLLAMA_ADMISSION_KV_PER_TOKEN_KIB", std::nullopt)
      .set("VESMAR_ADMISSION_REQ_OVERHEAD_MB", std::nullopt)
      .set("OLLAMA_ADMISSION_REQ_OVERHEAD_MB", std::nullopt);
  EXPECT_EQ(admission_request_cost_mb(0, 0), 256u);
  // 100000 tokens at the default 512 KiB each are 50000 MB, added to the 256 MB overhead.
  EXPECT_EQ(admission_request_cost_mb(60000, 40000), 256u + 50000u);
  // Eight billion tokens would come to billions of MB; the cost stops at its upper bound.
  EXPECT_EQ(admission_request_cost_mb(4000000000u, 4000000000u), 131072u);
  env.set("VESMAR_ADMISSION_REQ_OVERHEAD_MB", "1");  // clamped up to 64
  EXPECT_EQ(admission_request_cost_mb(0, 0), 64u);
  env.set("VESMAR_ADMISSION_KV_PER_TOKEN_KIB", "16");
  // 1024 tokens at 16 KiB are 16 MB. The overhead is still the 64 from the setting above.
  EXPECT_EQ(admission_request_cost_mb(1000, 24), 64u + 16u);
}

// Admission with 1 slot and a queue of 1 on a machine whose budget holds few requests.
class AdmissionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables are set before the limits are built, since the slot count, queue length and
    // wait time are taken from them.
    env_.set("OLLAMA_NUM_PARALLEL", "1")
        .set("OLLAMA_MAX_QUEUE", "1")
        .set("VESMAR_ADMISSION_QUEUE_WAIT_TIMEOUT_MS", "1000")
        .set("VESMAR_ADMISSION_MEMORY_CHUNK_MB", "64")
        .set("VESMAR_ADMISSION_REQ_OVERHEAD_MB", "256")
        .set("VESMAR_ADMISSION_KV_PER_TOKEN_KIB", "512");
    limits_ = build_admission_limits({8192, 8192, 0.9, 0, 512});
  }
  // No outcome and not cancelled means the request is still waiting.
  struct Probe {
    std::optional<AdmissionOutcome> outcome;
    bool cancelled = false;
  };
  static asio::awaitable<void> admit_task(std::shared_ptr<const AdmissionLimits> limits, std::uint32_t prompt,
                                          Probe* probe) {
    try {
      // The outcome keeps the permit alive, so an admitted request goes on holding its slot and
      // memory until the test resets the outcome.
      probe->outcome.emplace(co_await admit_inference_request(limits, prompt, 0));
    } catch (const boost::system::system_error&) {
      // A cancelled wait arrives as an exception, not as a rejection value, so it is recorded
      // separately.
      probe->cancelled = true;
    }
  }
  void admit(Probe& probe, std::uint32_t prompt, asio::cancellation_signal* cancel = nullptr) {
    if (cancel != nullptr) {
      asio::co_spawn(ioc_, admit_task(limits_, prompt, &probe),
                     asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(ioc_, admit_task(limits_, prompt, &probe), asio::detached);
    }
  }
  void run_a_little() {
    ioc_.restart();
    // Long enough for ready handlers to run, yet far below the 1000 ms queue wait, so a queued
    // request does not time out in between.
    ioc_.run_for(std::chrono::milliseconds(20));
  }
  // Empty for an admitted request as well as for an undecided one; tests that need to tell them
  // apart use admitted().
  static std::optional<AdmissionRejection> rejection(const Probe& p) {
    if (!p.outcome) return std::nullopt;
    if (auto* r = std::get_if<AdmissionRejection>(&*p.outcome)) return *r;
    return std::nullopt;
  }
  static bool admitted(const Probe& p) { return p.outcome && std::holds_alternative<AdmissionPermit>(*p.outcome); }

  test::ScopedEnv env_;
  asio::io_context ioc_;
  std::shared_ptr<const AdmissionLimits> limits_;
};

TEST_F(AdmissionFlow, QueueFullMemoryBudgetAndCancelledWaitRestoresCounters) {
  Probe running, waiting, refused, too_big;
  admit(running, 10);
  run_a_little();
  ASSERT_TRUE(admitted(running));
  // Far over any budget an 8192 MB machine can have. The refusal must leave no count behind, or
  // the next request would find the queue full.
  admit(too_big, 4000000000u);
  asio::cancellation_signal cancel;
  admit(waiting, 10, &cancel);
  run_a_little();
  EXPECT_EQ(rejection(too_big), AdmissionRejection::MemoryBudgetExceeded);
  // The count covers running and queued requests alike: one of each.
  EXPECT_EQ(limits_->admitted->load(), 2u);
  EXPECT_EQ(limits_->running(), 1u);
  EXPECT_EQ(limits_->queue_depth(), 1u);

  // One slot and one queue place are both taken, so a third request is turned away at once and the
  // count stays at 2.
  admit(refused, 10);
  run_a_little();
  EXPECT_EQ(rejection(refused), AdmissionRejection::QueueFull);
  EXPECT_EQ(limits_->admitted->load(), 2u);

  // The waiting client goes away: its place comes back.
  cancel.emit(asio::cancellation_type::terminal);
  run_a_little();
  EXPECT_TRUE(waiting.cancelled);
  EXPECT_EQ(limits_->admitted->load(), 1u);
  EXPECT_EQ(limits_->queue_depth(), 0u);

  // Destroying the permit gives everything back on the spot; the checks below run without another
  // turn of the context.
  running.outcome.reset();  // the running request ends
  EXPECT_EQ(limits_->admitted->load(), 0u);
  EXPECT_EQ(limits_->gate->available(), 1u);
  EXPECT_EQ(limits_->memory_permits->available(), limits_->memory_permits->capacity());
}

TEST_F(AdmissionFlow, WaitTimesOutWhenNoSlotFrees) {
  Probe running, waiting;
  admit(running, 10);
  admit(waiting, 10);
  // Outlasts the 1000 ms queue wait while the first request keeps the only slot.
  ioc_.run_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(admitted(running));
  EXPECT_EQ(rejection(waiting), AdmissionRejection::QueueWaitTimeout);
  // The request that timed out has returned its place; the one left is still running.
  EXPECT_EQ(limits_->admitted->load(), 1u);
  auto error = admission_rejection_error(*limits_, AdmissionRejection::QueueWaitTimeout);
  EXPECT_EQ(error_status(error), 503u);
  EXPECT_EQ(error.code, "queue_wait_timeout");
  // The message carries the configured wait in both its English and its Chinese text.
  EXPECT_NE(error.message.find("exceeded 1000ms before"), std::string::npos);
  EXPECT_NE(error.message.find("超过 1000ms"), std::string::npos);
}

}  // namespace
}  // namespace norvix
