// The chat load test: sequential warm-ups, then measured requests with a
// bounded number in flight, one sample each, summarised into a report.
//
// The request runner is a parameter (the chat routers, the simulated backend,
// or in tests and benchmarks an HTTP client to our own server). Every
// measured request in flight runs on a thread of its own, so a slow request
// never waits for a pool slot. A run owns its gauge, threads and samples and
// joins every thread before it returns; several runs may go on at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/ipc_messages.h"
#include "performance/chat_load_config.h"
#include "performance/chat_load_report.h"

namespace norvix {

// What one request produced. `output_bytes` counts the reply text's bytes.
struct ChatRequestOutcome {
  bool ok = false;
  std::uint64_t output_bytes = 0;
  std::optional<std::uint64_t> first_token_ms;
  std::optional<std::uint64_t> prompt_tokens_est;
  std::optional<std::uint64_t> completion_tokens_est;
  std::optional<std::string> error;

  static ChatRequestOutcome failure(std::string error) {
    ChatRequestOutcome o;
    o.error = std::move(error);
    return o;
  }
  static ChatRequestOutcome success(std::uint64_t output_bytes, std::optional<std::uint64_t> first_token_ms = {}) {
    ChatRequestOutcome o;
    o.ok = true;
    o.output_bytes = output_bytes;
    o.first_token_ms = first_token_ms;
    return o;
  }
};

// Runs one request to its end; called concurrently from several threads.
// An exception counts as a failed request with its text.
using ChatRequestRunner = std::function<ChatRequestOutcome(const IpcChatInput& input, bool stream)>;

struct PerfLoadProgress {
  std::string phase;  // "warmup" or "measure"
  std::uint64_t phase_current = 0;
  std::uint64_t phase_total = 0;
  std::uint64_t overall_current = 0;
  std::uint64_t overall_total = 0;
  std::optional<ChatRequestPerfSample> sample;  // "measure" only
};
// camelCase; `sample` is left out of "warmup" events.
nlohmann::ordered_json perf_load_progress_json(const PerfLoadProgress& progress);

// Called on the run's own thread, in order.
using PerfLoadProgressSink = std::function<void(const PerfLoadProgress&)>;

// In flight and peak in flight, shared by the requests of one run.
struct InFlightCounters {
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> peak{0};
};
std::shared_ptr<InFlightCounters> new_counter_pair();

// Adds one request in flight (raising the peak) for its lifetime.
class InFlightGuard {
 public:
  explicit InFlightGuard(InFlightCounters& counters);
  ~InFlightGuard();
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

 private:
  InFlightCounters& counters_;
};

// Builds the report; takes over the samples and sorts them by seq.
ChatLoadReport summarize_latencies(std::vector<ChatRequestPerfSample> samples, const ChatLoadConfig& config,
                                   std::uint64_t wall_ms, std::uint64_t peak_in_flight);

// The value at the nearest-rank index round(p * (n - 1) / 100) of a sorted list.
std::uint64_t latency_percentile(const std::vector<std::uint64_t>& sorted, double p);

// The whole run. The configuration must already be within its bounds.
ChatLoadReport run_chat_load(const ChatLoadConfig& config, const ChatRequestRunner& runner,
                             const PerfLoadProgressSink& progress);

// The chat routers: the streaming route when `stream` is set, else the blocking one.
ChatRequestOutcome run_chat_request_through_routers(const IpcChatInput& input, bool stream);

// Waits ttftMs, then perChunkMs per chunk; reports the configured output size.
ChatRequestRunner simulated_chat_runner(SimulatedChatBackend backend);

}  // namespace norvix
