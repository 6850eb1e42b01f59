/*
 * Runs a chat load test: warm-up requests one after another on the caller's thread, then the
 * measured requests on threads of their own, and at the end a fold of their samples into a report.
 * Requests pass through run_guarded, which turns a std::exception from the runner into a failed
 * outcome. Workers hand their samples to the run's thread through a queue under a mutex; that
 * thread joins them, sends progress and starts the next ones. The peak of the shared gauge is read
 * after the last join.
 */
#include "performance/chat_load.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/json_optional.h"
#include "inference/chat_router.h"
#include "server/program_stop.h"

namespace norvix {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, cut off rather than rounded: 1.9 ms gives 1. The clock is steady, so the
// difference is not negative and the cast keeps its value.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

IpcChatInput request_input(const ChatLoadConfig& config, const std::optional<std::string>& model_path,
                           std::vector<IpcChatMessage> messages) {
  IpcChatInput input;
  input.messages = std::move(messages);
  input.model_path = model_path;
  input.max_tokens = config.max_tokens;
  input.options = config.generation;
  return input;
}

// On a worker thread an escaping exception would end the program through std::terminate, so the
// error's text is carried back as a failed outcome instead.
ChatRequestOutcome run_guarded(const ChatRequestRunner& runner, const IpcChatInput& input, bool stream) {
  try {
    return runner(input, stream);
  } catch (const std::exception& e) {
    return ChatRequestOutcome::failure(std::string("load-test request ended abnormally: ") + e.what());
  }
}

// One measured request, from taking the gauge to its sample.
ChatRequestPerfSample measured_request(const ChatLoadConfig& config, const std::optional<std::string>& model_path,
                                       const ChatRequestRunner& runner, InFlightCounters& gauge,
                                       std::uint64_t seq) {
  // Taken first and released on return, so the request counts as in flight while its message is
  // built too.
  const InFlightGuard guard(gauge);
  auto messages = chat_message_to_ipc(config, seq);
  ChatRequestPerfSample s;
  s.seq = seq;
  s.input_bytes = ipc_messages_input_bytes(messages);
  // The clock starts once the message is built and measured, which keeps that work out of the
  // latency.
  const auto start = Clock::now();
  auto outcome = run_guarded(runner, request_input(config, model_path, std::move(messages)), config.use_stream);
  s.latency_ms = ms_since(start);
  s.ok = outcome.ok;
  // A failed request keeps its latency and input size, but its output size stays 0 and its
  // first-token time and estimates stay empty.
  if (outcome.ok) {
    s.output_bytes = outcome.output_bytes;
    s.first_token_ms = outcome.first_token_ms;
    s.prompt_tokens_est = outcome.prompt_tokens_est;
    s.completion_tokens_est = outcome.completion_tokens_est;
  } else {
    s.error = outcome.error.value_or("request failed");
  }
  return s;
}

void emit(const PerfLoadProgressSink& progress, PerfLoadProgress event) {
  if (!progress) return;
  try {
    progress(event);
  } catch (...) {
    // An event that cannot be delivered is dropped.
  }
}

template <class Value>
double average(const std::vector<Value>& values) {
  if (values.empty()) return 0.0;
  long double sum = 0;
  for (const auto v : values) sum += static_cast<long double>(v);
  return static_cast<double>(sum / static_cast<long double>(values.size()));
}

// The test subtracts instead of adding, so it cannot wrap itself: with b = 3 and a = UINT64_MAX -
// 1, a is above UINT64_MAX - 3 and the result is UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Measured requests, each on its own thread, at most `limit` at a time; the
// samples in completion order.
class MeasuredRequests {
 public:
  MeasuredRequests(const ChatLoadConfig& config, std::optional<std::string> model_path,
                   const ChatRequestRunner& runner, InFlightCounters& gauge)
      : config_(config), model_path_(std::move(model_path)), runner_(runner), gauge_(gauge) {}

  // Each round fills the free slots, waits for one finished request and joins its thread. With 5
  // requests and a limit of 2, requests 0 and 1 start, and each one that ends makes room for the
  // next until 4 has started; the last rounds just drain. With 0 requests the loop is not entered.
  std::vector<ChatRequestPerfSample> run(const PerfLoadProgressSink& progress) {
    const std::uint64_t total = config_.total_requests;
    // A limit of 0 would start no thread, and the wait below would never end.
    const std::uint64_t limit = std::max<std::uint64_t>(config_.concurrency, 1);
    std::vector<ChatRequestPerfSample> samples;
    samples.reserve(total);
    std::uint64_t next = 0;
    while (next < total || !threads_.empty()) {
      while (threads_.size() < limit && next < total) start(next++);
      std::unique_lock lock(mu_);
      // At least one thread is in the map here, so a sample is queued or will be. The predicate
      // covers spurious wake-ups and a sample queued before the wait began.
      cv_.wait(lock, [&] { return !finished_.empty(); });
      auto [index, sample] = std::move(finished_.front());
      finished_.pop_front();
      // Released before the join and the progress call, so that other workers can queue their
      // samples meanwhile.
      lock.unlock();
      // The worker has queued its sample, so the join is short. It must come before the erase:
      // destroying a joinable std::thread ends the program.
      threads_.at(index).join();
      threads_.erase(index);
      // Copied here because the event below takes the original by move.
      samples.push_back(sample);
      const std::uint64_t k = samples.size();
      // The overall figures include the warm-ups: with 2 warm-ups and 10 requests, the third
      // sample reports 3 of 10 and 5 of 12.
      emit(progress, {.phase = "measure",
                      .phase_current = k,
                      .phase_total = total,
                      .overall_current = k + config_.warmup,
                      .overall_total = total + config_.warmup,
                      .sample = std::move(sample)});
    }
    return samples;
  }

 private:
  // The index counts measured requests from 0 and is the key in threads_. The sequence number goes
  // on from the warm-ups: with 2 of them, index 0 gets seq 2.
  void start(std::uint64_t index) {
    threads_.emplace(index, std::thread([this, index] {
                       auto sample = measured_request(config_, model_path_, runner_, gauge_, config_.warmup + index);
                       const std::lock_guard lock(mu_);
                       finished_.emplace_back(index, std::move(sample));
                       cv_.notify_one();
                     }));
  }

  const ChatLoadConfig& config_;
  const std::optional<std::string> model_path_;
  const ChatRequestRunner& runner_;
  InFlightCounters& gauge_;
  // Touched by the run's thread alone and so needs no lock, unlike finished_, which mu_ guards.
  std::map<std::uint64_t, std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, ChatRequestPerfSample>> finished_;
};

}  // namespace

nlohmann::ordered_json perf_load_progress_json(const PerfLoadProgress& p) {
  nlohmann::ordered_json j;
  j["phase"] = p.phase;
  j["phaseCurrent"] = p.phase_current;
  j["phaseTotal"] = p.phase_total;
  j["overallCurrent"] = p.overall_current;
  j["overallTotal"] = p.overall_total;
  if (p.sample) j["sample"] = chat_request_sample_json(*p.sample);
  return j;
}

std::shared_ptr<InFlightCounters> new_counter_pair() { return std::make_shared<InFlightCounters>(); }

InFlightGuard::InFlightGuard(InFlightCounters& counters) : counters_(counters) {
  const std::uint64_t now = counters_.in_flight.fetch_add(1) + 1;
  std::uint64_t peak = counters_.peak.load();
  // A failed exchange reloads `peak`, and the loop ends once the stored value is high enough: with
  // now = 3 and peak = 2, if another thread stores 4 first, the retry sees 4 and stops.
  while (now > peak && !counters_.peak.compare_exchange_weak(peak, now)) {
  }
}

InFlightGuard::~InFlightGuard() { counters_.in_flight.fetch_sub(1); }

std::uint64_t latency_percentile(const std::vector<std::uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // With 10 values, p = 50 gives 4.5, rounded to index 5, and p = 95 gives 8.55, rounded to index
  // 9, the last. The clamp below keeps a p under 0 or over 100 inside the list.
  const double at = std::round(p * static_cast<double>(sorted.size() - 1) / 100.0);
  const auto index = std::min(static_cast<std::size_t>(std::max(at, 0.0)), sorted.size() - 1);
  return sorted[index];
}

ChatLoadReport summarize_latencies(std::vector<ChatRequestPerfSample> samples, const ChatLoadConfig& config,
                                   std::uint64_t wall_ms, std::uint64_t peak_in_flight) {
  std::stable_sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  ChatLoadReport r;
  std::vector<std::uint64_t> latencies;
  std::vector<std::uint64_t> first_tokens;
  for (const auto& s : samples) {
    r.total_input_bytes = saturating_add(r.total_input_bytes, s.input_bytes);
    // Failed requests add their input bytes but stay out of the latencies, the output totals and
    // the rate.
    if (!s.ok) continue;
    latencies.push_back(s.latency_ms);
    if (s.first_token_ms) first_tokens.push_back(*s.first_token_ms);
    r.total_output_bytes = saturating_add(r.total_output_bytes, s.output_bytes);
    r.total_prompt_tokens_est = saturating_add(r.total_prompt_tokens_est, s.prompt_tokens_est.value_or(0));
    r.total_completion_tokens_est =
        saturating_add(r.total_completion_tokens_est, s.completion_tokens_est.value_or(0));
  }
  std::sort(latencies.begin(), latencies.end());
  std::sort(first_tokens.begin(), first_tokens.end());
  r.successful_requests = latencies.size();
  r.failed_requests = samples.size() - latencies.size();
  r.latency_ms_avg = average(latencies);
  r.latency_ms_p50 = latency_percentile(latencies, 50);
  r.latency_ms_p95 = latency_percentile(latencies, 95);
  r.latency_ms_p99 = latency_percentile(latencies, 99);
  if (!first_tokens.empty()) {
    r.first_token_ms_avg = average(first_tokens);
    r.first_token_ms_p50 = latency_percentile(first_tokens, 50);
    r.first_token_ms_p95 = latency_percentile(first_tokens, 95);
    r.first_token_ms_p99 = latency_percentile(first_tokens, 99);
  }
  // A wall time of 0 counts as 1 ms to avoid dividing by zero. 50 successes in 2000 ms give 25 per
  // second.
  r.qps = static_cast<double>(r.successful_requests) / (static_cast<double>(std::max<std::uint64_t>(wall_ms, 1)) / 1000.0);
  r.configured_concurrency = std::max<std::uint64_t>(config.concurrency, 1);
  r.total_requests = config.total_requests;
  r.warmup_requests = config.warmup;
  r.use_stream = config.use_stream;
  r.wall_time_ms = wall_ms;
  r.peak_in_flight = peak_in_flight;
  r.samples = std::move(samples);
  return r;
}

ChatLoadReport run_chat_load(const ChatLoadConfig& config, const ChatRequestRunner& given,
                             const PerfLoadProgressSink& progress) {
  // The run is work of the program: the stop's grace waits for it, and each
  // of its requests enters its exchange with the run's ticket. A run begun
  // after the stop began holds none: the exchange owner refuses each request
  // with the stop's answer, and no worker starts.
  const auto accepted = accept_program_work();
  // `given` is held by reference, which is enough because each request ends before this function
  // returns. The input is const, so the ticket goes into a copy.
  const ChatRequestRunner runner = [&given, work = accepted.ticket()](const IpcChatInput& input, bool stream) {
    IpcChatInput ticketed = input;
    ticketed.work = work;
    return given(ticketed, stream);
  };
  const auto model_path = load_test_model_path(config);
  const auto gauge = new_counter_pair();
  const std::uint64_t overall_total = config.total_requests + config.warmup;
  // Warm-ups use seq 0 to warmup - 1, their outcomes are dropped, and they do not touch the gauge.
  for (std::uint64_t i = 0; i < config.warmup; ++i) {
    (void)run_guarded(runner, request_input(config, model_path, chat_message_to_ipc(config, i)), config.use_stream);
    emit(progress, {.phase = "warmup",
                    .phase_current = i + 1,
                    .phase_total = config.warmup,
                    .overall_current = i + 1,
                    .overall_total = overall_total,
                    .sample = std::nullopt});
  }
  // Started after the warm-ups, so wall time and rate cover the measured requests alone.
  const auto start = Clock::now();
  auto samples = MeasuredRequests(config, model_path, runner, *gauge).run(progress);
  return summarize_latencies(std::move(samples), config, ms_since(start), gauge->peak.load());
}

// Only the streaming route yields a first-token time and token estimates; a blocking reply gives
// its size alone.
ChatRequestOutcome run_chat_request_through_routers(const IpcChatInput& input, bool stream) {
  if (stream) {
    auto r = stream_chat_to_channel(input);
    if (!r) return ChatRequestOutcome::failure(r.error());
    auto outcome = ChatRequestOutcome::success(r->text.size(), r->first_token_ms);
    outcome.prompt_tokens_est = r->prompt_tokens_est;
    outcome.completion_tokens_est = r->completion_tokens_est;
    return outcome;
  }
  auto r = generate_chat(input);
  if (!r) return ChatRequestOutcome::failure(r.error());
  return ChatRequestOutcome::success(r->size());
}

// Ignores the input and the stream flag, and blocks the calling thread. A first wait of 200 ms and
// 10 chunks of 20 ms take at least 400 ms.
ChatRequestRunner simulated_chat_runner(SimulatedChatBackend backend) {
  return [backend](const IpcChatInput&, bool) {
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(backend.ttft_ms));
    const auto first_token_ms = ms_since(start);
    for (std::uint64_t i = 0; i < backend.chunks; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(backend.per_chunk_ms));
    return ChatRequestOutcome::success(backend.output_bytes, first_token_ms);
  };
}

}  // namespace norvix
