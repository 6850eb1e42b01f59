// Admission control of the inference routes: parallel slots, a bounded queue,
// a memory budget in permits, and a wait time-out.
//
// `AdmissionLimits` is built once per server start and never changed; every
// inference request calls `admit_inference_request` and keeps the returned
// `AdmissionPermit` until its inference (or stream) is over. The permit gives
// everything back in its destructor; a request whose client disconnects while
// it waits (its coroutine is cancelled) leaves the counters as they were.
// All members are safe from any connection task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "server/http/async_semaphore.h"
#include "server/error_response.h"

namespace norvix {

// Unsigned decimal from the pair (read_env_pair of base/env.h), else `fallback`; 0 becomes 1; capped at `max`.
std::uint64_t env_count(const char* first, const char* second, std::uint64_t fallback, std::uint64_t max);
// Unsigned decimal from the pair (read_env_pair of base/env.h), else `fallback`; clamped to [min, max].
std::uint64_t env_clamped(const char* first, const char* second, std::uint64_t fallback, std::uint64_t min,
                          std::uint64_t max);

// The machine and model figures the memory budget is computed from.
struct AdmissionMemoryInputs {
  std::uint64_t total_mib = 0;
  std::uint64_t available_mib = 0;
  double pool_fraction = 0.9;  // share of total memory the inference runtime may use
  std::uint64_t weights_mib = 0;
  std::uint64_t slack_mib = 4096;
};

struct AdmissionLimits {
  std::shared_ptr<AsyncSemaphore> gate;
  std::shared_ptr<std::atomic<std::uint64_t>> admitted;
  std::uint64_t max_parallel = 0;
  std::uint64_t max_admitted = 0;
  std::shared_ptr<AsyncSemaphore> memory_permits;
  std::uint64_t memory_chunk_mb = 0;
  std::uint64_t memory_budget_mb = 0;
  std::uint64_t queue_wait_timeout_ms = 0;

  std::uint64_t running() const;      // requests holding a slot
  std::uint64_t queue_depth() const;  // admitted but not running
};

// The budget formula alone (MiB).
std::uint64_t admission_memory_budget_mb(const AdmissionMemoryInputs& in);

// Reads the admission settings, computes the budget from `in` and logs the summary line.
std::shared_ptr<const AdmissionLimits> build_admission_limits(const AdmissionMemoryInputs& in);
// The same with the current machine and model figures (`current_admission_memory_inputs`).
std::shared_ptr<const AdmissionLimits> build_admission_limits();
AdmissionMemoryInputs current_admission_memory_inputs();

// One admission set for the servers of a process that run at the same time
// (the local and the remote server), so two listeners never double the
// memory budget: a start while another server holds the set gets that set;
// once no server holds it, the next start builds a new one. Any thread.
class SharedAdmission {
 public:
  std::shared_ptr<const AdmissionLimits> acquire(
      const std::function<std::shared_ptr<const AdmissionLimits>()>& build);

 private:
  std::mutex mu_;
  std::weak_ptr<const AdmissionLimits> current_;
};

// kvBits of the process-wide KV-cache preferences (absent when never set).
std::optional<std::uint32_t> current_kv_bits_preference();

enum class AdmissionRejection { QueueFull, QueueWaitTimeout, MemoryBudgetExceeded };
std::string_view admission_rejection_code(AdmissionRejection r);
// The error the inference routes answer with: 503 service_unavailable for the
// queue, 400 invalid_request_error for a request larger than the whole budget.
ErrorDetail admission_rejection_error(const AdmissionLimits& limits, AdmissionRejection r);

// Held for the whole inference: one slot, n memory permits and one admitted count.
class AdmissionPermit {
 public:
  AdmissionPermit(std::shared_ptr<const AdmissionLimits> limits, SemaphorePermit slot, SemaphorePermit memory);
  ~AdmissionPermit();
  AdmissionPermit(AdmissionPermit&&) noexcept = default;
  AdmissionPermit& operator=(AdmissionPermit&&) = delete;
  AdmissionPermit(const AdmissionPermit&) = delete;

  std::uint64_t memory_permits() const { return memory_.count(); }

 private:
  std::shared_ptr<const AdmissionLimits> limits_;
  SemaphorePermit slot_;
  SemaphorePermit memory_;
};

using AdmissionOutcome = std::variant<AdmissionPermit, AdmissionRejection>;

// MiB a request costs: overhead + (prompt + max_tokens) x KV per token, in [64, 131072].
std::uint64_t admission_request_cost_mb(std::uint32_t prompt_tokens, std::uint32_t max_tokens);

// Admits one request (see the file comment). A cancelled wait gives back what it took.
boost::asio::awaitable<AdmissionOutcome> admit_inference_request(std::shared_ptr<const AdmissionLimits> limits,
                                                                std::uint32_t prompt_tokens,
                                                                std::uint32_t max_tokens);

// The WARN line the inference routes write for every rejection.
void log_admission_rejection(const AdmissionLimits& limits, AdmissionRejection r);

// Process-wide counters reported by the runtime route; only ever increased.
struct LegacyConcurrencyStats {
  std::atomic<std::uint64_t> admission_queue_full_rejects{0};
  std::atomic<std::uint64_t> admission_queue_wait_timeout_rejects{0};
  std::atomic<std::uint64_t> nonstream_timeout_retry_attempts{0};
  std::atomic<std::uint64_t> nonstream_timeout_retry_successes{0};
  std::atomic<std::uint64_t> legacy_microbatch_batches{0};
  std::atomic<std::uint64_t> legacy_microbatch_rows_total{0};
  std::atomic<std::uint64_t> legacy_microbatch_single_rows{0};
};
LegacyConcurrencyStats& legacy_concurrency_stats();
// Adds 1 to the queue-full or queue-wait counter (memory rejections are not counted).
void count_admission_rejection(AdmissionRejection r);

// The process-wide inference lock: a single holder, taken without a time limit.
std::shared_ptr<AsyncSemaphore> inference_lock();

}  // namespace norvix
