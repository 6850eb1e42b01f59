/*
 * Decides whether an inference request may start, and holds its share of the machine until it
 * ends. Limits are computed once from environment settings and memory figures, then shared
 * read-only; what changes are the admitted counter and the two semaphores inside them. A request
 * is priced in MiB, checked against the whole budget, counted as admitted, and then waits first
 * for a slot and next for memory permits. Success moves all three holdings into a permit whose
 * destructor returns them, while a refusal becomes an error body, a log line and, for the queue, a
 * counter.
 */
#include "server/admission.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"

namespace norvix {

namespace {
constexpr const char* kLogTarget = "tarvel::inference_limits";
constexpr std::uint64_t kMaxPermits = 4294967295ULL;

// Stops at 0 where plain unsigned subtraction would wrap to a huge number: 3 - 5 gives 0.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// Rounds up without forming a + b - 1, which could overflow: 10 by 4 gives 2 + 1 = 3. `b` must not
// be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// A wait that ended because the caller was cancelled propagates as cancellation,
// so the caller's coroutine unwinds instead of answering a client that is gone.
void throw_if_cancelled(AsyncSemaphore::AcquireStatus status) {
  if (status == AsyncSemaphore::AcquireStatus::Cancelled) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// KiB of KV cache per token, used when no environment setting gives it. An unset preference, or
// bits other than 4 and 8, takes the largest figure.
std::uint64_t kv_per_token_default() {
  auto bits = current_kv_bits_preference();
  if (bits == 4u) return 128;
  if (bits == 8u) return 256;
  return 512;
}
}  // namespace

std::uint64_t env_count(const char* first, const char* second, std::uint64_t fallback, std::uint64_t max) {
  std::uint64_t v = fallback;
  // Text that is not a number counts like an unset variable. The fallback goes through the same
  // bounds as a value that was read.
  if (auto text = read_env_pair(first, second)) v = parse_u64(*text).value_or(fallback);
  return std::min(std::max<std::uint64_t>(v, 1), max);
}

std::uint64_t env_clamped(const char* first, const char* second, std::uint64_t fallback, std::uint64_t min,
                          std::uint64_t max) {
  std::uint64_t v = fallback;
  if (auto text = read_env_pair(first, second)) v = parse_u64(*text).value_or(fallback);
  return std::clamp(v, min, max);
}

std::uint64_t AdmissionLimits::running() const {
  return sat_sub(max_parallel, gate->available());
}

// The counter and the semaphore are read one after the other, so a request may finish in between;
// the saturating subtraction then shows 0. A request that has its slot but still waits for memory
// counts as running.
std::uint64_t AdmissionLimits::queue_depth() const { return sat_sub(admitted->load(), running()); }

// Takes the smaller of 82% of available memory and what the pool leaves after weights and slack.
// Example: total 32768, available 24010, pool 0.9, weights 8000, slack 4096. `m` is 19688; the
// reserve is 4096, as 12% is only 3933; `w` is min(28672, 29491) = 28672; less 12096 that leaves
// 16576, which is the budget.
std::uint64_t admission_memory_budget_mb(const AdmissionMemoryInputs& in) {
  const std::uint64_t total = in.total_mib;
  const auto m = static_cast<std::uint64_t>(std::floor(static_cast<double>(in.available_mib) * 0.82));
  const auto twelve_percent = static_cast<std::uint64_t>(std::ceil(static_cast<double>(total) * 0.12));
  // The first term keeps the reserve from taking all of a small machine: with a total of 4096 the
  // reserve is 3584, not 4096, and 512 remain.
  const std::uint64_t reserve = std::min(sat_sub(total, 512), std::max<std::uint64_t>(twelve_percent, 4096));
  const double pooled = std::floor(std::clamp(in.pool_fraction, 0.0, 1.0) * static_cast<double>(total));
  const std::uint64_t w =
      std::max<std::uint64_t>(std::min(sat_sub(total, reserve), static_cast<std::uint64_t>(pooled)), 512);
  const std::uint64_t need = sat_add(in.weights_mib, in.slack_mib);
  // When the weights and slack exceed the pool the difference is 0, and the floor of 256 still
  // leaves a budget to build permits from.
  return std::max<std::uint64_t>(std::min(m, sat_sub(w, need)), 256);
}

std::shared_ptr<const AdmissionLimits> build_admission_limits() {
  return build_admission_limits(current_admission_memory_inputs());
}

std::shared_ptr<const AdmissionLimits> SharedAdmission::acquire(
    const std::function<std::shared_ptr<const AdmissionLimits>()>& build) {
  // Held across `build`, so two servers starting together cannot both build a set. `build` must
  // therefore not call `acquire` on the same object.
  std::lock_guard lock(mu_);
  if (auto held = current_.lock()) return held;
  auto limits = build();
  // Only a weak reference is kept, so the set ends with its last holder. Admission permits are
  // holders too: a set with requests still in progress is found again even after its server let go
  // of it.
  current_ = limits;
  return limits;
}

std::shared_ptr<const AdmissionLimits> build_admission_limits(const AdmissionMemoryInputs& in) {
  auto limits = std::make_shared<AdmissionLimits>();
  limits->max_parallel = env_count("OLLAMA_NUM_PARALLEL", "VESMAR_NUM_PARALLEL", 4, 64);
  const std::uint64_t max_queue = env_count("OLLAMA_MAX_QUEUE", "VESMAR_MAX_QUEUE", 64, 65536);
  const std::uint64_t chunk =
      env_clamped("VESMAR_ADMISSION_MEMORY_CHUNK_MB", "OLLAMA_ADMISSION_MEMORY_CHUNK_MB", 64, 16, 512);
  limits->memory_budget_mb = admission_memory_budget_mb(in);
  limits->queue_wait_timeout_ms = env_clamped("VESMAR_ADMISSION_QUEUE_WAIT_TIMEOUT_MS",
                                              "OLLAMA_ADMISSION_QUEUE_WAIT_TIMEOUT_MS", 45000, 1000, 300000);
  limits->gate = AsyncSemaphore::create(std::min<std::uint64_t>(limits->max_parallel, 256));
  // Running and waiting requests together: 4 + 64 = 68 with the defaults.
  limits->max_admitted = limits->gate->capacity() + max_queue;
  limits->admitted = std::make_shared<std::atomic<std::uint64_t>>(0);
  limits->memory_chunk_mb = chunk;
  // Rounded up just as the request side is, so a request whose cost fits the budget never needs
  // more permits than exist. A budget of 300 with chunks of 64 gives 5 permits, and a request of
  // 300 takes 5; rounding down here would leave it waiting for a permit that does not exist.
  limits->memory_permits = AsyncSemaphore::create(
      std::min(std::max<std::uint64_t>(ceil_div(limits->memory_budget_mb, chunk), 1), kMaxPermits));

  log::info(kLogTarget,
            "inference admission: parallel=" + std::to_string(limits->max_parallel) +
                " queue=" + std::to_string(max_queue) + " req_mem_budget=" +
                std::to_string(limits->memory_budget_mb) + "MB chunk=" + std::to_string(chunk) +
                "MB wait_timeout=" + std::to_string(limits->queue_wait_timeout_ms) +
                "ms (OLLAMA_NUM_PARALLEL / OLLAMA_MAX_QUEUE or VESMAR_*)");
  return limits;
}

std::string_view admission_rejection_code(AdmissionRejection r) {
  switch (r) {
    case AdmissionRejection::QueueFull:
      return "queue_full";
    case AdmissionRejection::QueueWaitTimeout:
      return "queue_wait_timeout";
    case AdmissionRejection::MemoryBudgetExceeded:
      return "memory_budget_exceeded";
  }
  return "";
}

ErrorDetail admission_rejection_error(const AdmissionLimits& limits, AdmissionRejection r) {
  std::string message;
  switch (r) {
    case AdmissionRejection::QueueFull:
      message =
          "Inference queue is full: raise OLLAMA_NUM_PARALLEL / VESMAR_NUM_PARALLEL or OLLAMA_MAX_QUEUE / "
          "VESMAR_MAX_QUEUE, or retry later. / 推理队列已满：可提高并行数或队列上限环境变量后重试。";
      break;
    case AdmissionRejection::QueueWaitTimeout: {
      const auto ms = std::to_string(limits.queue_wait_timeout_ms);
      message = "Inference queue wait exceeded " + ms +
                "ms before execution slot became available. Retry with lower concurrency or shorter outputs. / "
                "推理请求在队列中等待超过 " +
                ms + "ms，请降低并发或缩短输出后重试。";
      break;
    }
    case AdmissionRejection::MemoryBudgetExceeded:
      message =
          "Request exceeds inference memory budget. Reduce prompt/max_tokens or lower concurrency. / "
          "请求估算内存超过推理预算，请降低上下文或 max_tokens，或降低并发后重试。";
      break;
  }
  // A request that alone costs more than the whole budget can never be
  // admitted, so it is the client's to change (400); the waits are overload (503).
  const bool never_fits = r == AdmissionRejection::MemoryBudgetExceeded;
  return api_error(std::move(message), never_fits ? "invalid_request_error" : "service_unavailable",
                   std::string(admission_rejection_code(r)));
}

AdmissionPermit::AdmissionPermit(std::shared_ptr<const AdmissionLimits> limits, SemaphorePermit slot,
                                 SemaphorePermit memory)
    : limits_(std::move(limits)), slot_(std::move(slot)), memory_(std::move(memory)) {}

AdmissionPermit::~AdmissionPermit() {
  // Moving a permit empties its `limits_`, so only the final owner lowers the admitted count.
  if (!limits_) return;  // moved from
  // Memory goes back before the slot, so the next request to get the slot finds these permits
  // already returned. The count goes last, so no newcomer takes this place in the queue while the
  // slot is still held.
  memory_.reset();
  slot_.reset();
  limits_->admitted->fetch_sub(1);
}

std::uint64_t admission_request_cost_mb(std::uint32_t prompt_tokens, std::uint32_t max_tokens) {
  const std::uint64_t kv = env_clamped("VESMAR_ADMISSION_KV_PER_TOKEN_KIB", "OLLAMA_ADMISSION_KV_PER_TOKEN_KIB",
                                       kv_per_token_default(), 16, 4096);
  const std::uint64_t overhead =
      env_clamped("VESMAR_ADMISSION_REQ_OVERHEAD_MB", "OLLAMA_ADMISSION_REQ_OVERHEAD_MB", 256, 64, 4096);
  // Widened before the addition, since the sum of two 32-bit counts can exceed 32 bits.
  const std::uint64_t tokens = static_cast<std::uint64_t>(prompt_tokens) + max_tokens;
  // With the defaults, 2000 prompt and 1000 output tokens at 512 KiB make 1500 MiB, plus 256
  // overhead = 1756. At 4-bit KV (128 KiB) the same request costs 375 + 256 = 631.
  const std::uint64_t cost = overhead + ceil_div(tokens * kv, 1024);
  return std::clamp<std::uint64_t>(cost, 64, 131072);
}

boost::asio::awaitable<AdmissionOutcome> admit_inference_request(std::shared_ptr<const AdmissionLimits> limits,
                                                                std::uint32_t prompt_tokens,
                                                                std::uint32_t max_tokens) {
  const std::uint64_t cost = admission_request_cost_mb(prompt_tokens, max_tokens);
  // Checked before anything is counted or awaited, so this refusal has nothing to give back.
  if (cost > limits->memory_budget_mb) co_return AdmissionRejection::MemoryBudgetExceeded;

  // Adding first and judging by the old value makes the check atomic. With a limit of 68, the
  // caller that sees 67 gets the last place, and one that sees 68 takes its count back. A separate
  // load and add could let two callers share the last place.
  if (limits->admitted->fetch_add(1) >= limits->max_admitted) {
    limits->admitted->fetch_sub(1);
    co_return AdmissionRejection::QueueFull;
  }
  // From here on the admitted count is ours until a permit owns it; every exit
  // below that does not hand it to a permit gives it back, also on cancellation.
  struct AdmittedGuard {
    // The bare pointer stays valid because `limits`, held by value in the coroutine frame, owns
    // the counter and is destroyed after this guard.
    std::atomic<std::uint64_t>* counter;
    ~AdmittedGuard() {
      if (counter != nullptr) counter->fetch_sub(1);
    }
  } guard{limits->admitted.get()};

  using Clock = AsyncSemaphore::Clock;
  const auto wait = std::chrono::milliseconds(limits->queue_wait_timeout_ms);
  AsyncSemaphore::AcquireStatus status{};
  // Every request takes its slot before its memory. In the opposite order, requests holding memory
  // could wait for slots whose holders wait for that memory.
  auto slot = co_await limits->gate->acquire(1, Clock::now() + wait, &status);
  // The comma operator runs the check first: a cancelled wait throws there, and any other failed
  // wait goes on to return the time-out.
  if (!slot) co_return throw_if_cancelled(status), AdmissionRejection::QueueWaitTimeout;

  // A cost of 1756 with chunks of 64 takes 28 permits.
  const std::uint64_t n =
      std::min(std::max<std::uint64_t>(ceil_div(cost, limits->memory_chunk_mb), 1), kMaxPermits);
  // The deadline starts afresh here, so with the default of 45000 ms a request may wait up to 90
  // seconds in total. If this wait fails, leaving the coroutine destroys `slot` and returns it.
  auto memory = co_await limits->memory_permits->acquire(n, Clock::now() + wait, &status);
  if (!memory) co_return throw_if_cancelled(status), AdmissionRejection::QueueWaitTimeout;

  // From here the permit's destructor lowers the count; a guard left armed would lower it a second
  // time.
  guard.counter = nullptr;
  co_return AdmissionPermit(limits, std::move(*slot), std::move(*memory));
}

// The refused request has already given back its own count when its caller gets the rejection, so
// `admitted` covers the others. The figures are read one by one and may differ slightly from each
// other under load.
void log_admission_rejection(const AdmissionLimits& limits, AdmissionRejection r) {
  log::warn(kLogTarget, "inference admission: request rejected or timed out waiting",
            {{"reason", admission_rejection_code(r)},
             {"admitted", limits.admitted->load()},
             {"in_flight", limits.running()},
             {"queue_depth", limits.queue_depth()},
             {"max_parallel", limits.max_parallel},
             {"max_admitted", limits.max_admitted},
             {"queue_wait_timeout_ms", limits.queue_wait_timeout_ms},
             {"memory_budget_mb", limits.memory_budget_mb}});
}

LegacyConcurrencyStats& legacy_concurrency_stats() {
  // Created on first use, which the language makes thread-safe, and shared by all callers until
  // the process ends.
  static LegacyConcurrencyStats stats;
  return stats;
}

void count_admission_rejection(AdmissionRejection r) {
  auto& stats = legacy_concurrency_stats();
  if (r == AdmissionRejection::QueueFull) stats.admission_queue_full_rejects.fetch_add(1);
  if (r == AdmissionRejection::QueueWaitTimeout) stats.admission_queue_wait_timeout_rejects.fetch_add(1);
}

std::shared_ptr<AsyncSemaphore> inference_lock() {
  // Callers get a shared reference to the same one-permit semaphore, so holding the lock in one
  // place excludes every other user of it.
  static const std::shared_ptr<AsyncSemaphore> lock = AsyncSemaphore::create(1);
  return lock;
}

}  // namespace norvix
