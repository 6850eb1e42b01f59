/*
 * Writes a finished load-test report as JSON or as a short text block. Both forms read the report
 * without changing it or computing new figures; the JSON form builds its sample list with the same
 * function that serves single samples. Optional values become null in the JSON and a dash or a
 * fixed note in the text, so an absent time is not mistaken for 0.
 */
#include "performance/chat_load_report.h"

#include <cstdio>

#include "base/json_optional.h"

namespace norvix {
namespace {

// Always shows the given number of decimals: 2.0 with 2 becomes "2.00". snprintf keeps within the
// buffer and terminates it, cutting a longer text.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string number_or_dash(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "-"; }

}  // namespace

nlohmann::ordered_json chat_request_sample_json(const ChatRequestPerfSample& s) {
  nlohmann::ordered_json j;
  j["seq"] = s.seq;
  j["ok"] = s.ok;
  j["latencyMs"] = s.latency_ms;
  j["firstTokenMs"] = json_or_null(s.first_token_ms);
  j["inputBytes"] = s.input_bytes;
  j["outputBytes"] = s.output_bytes;
  j["promptTokensEst"] = json_or_null(s.prompt_tokens_est);
  j["completionTokensEst"] = json_or_null(s.completion_tokens_est);
  j["error"] = json_or_null(s.error);
  return j;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the keys in
// the output.
nlohmann::ordered_json chat_load_report_json(const ChatLoadReport& r) {
  nlohmann::ordered_json j;
  j["configuredConcurrency"] = r.configured_concurrency;
  j["totalRequests"] = r.total_requests;
  j["warmupRequests"] = r.warmup_requests;
  j["peakInFlight"] = r.peak_in_flight;
  j["successfulRequests"] = r.successful_requests;
  j["failedRequests"] = r.failed_requests;
  j["wallTimeMs"] = r.wall_time_ms;
  j["qps"] = r.qps;
  j["latencyMsAvg"] = r.latency_ms_avg;
  j["latencyMsP50"] = r.latency_ms_p50;
  j["latencyMsP95"] = r.latency_ms_p95;
  j["latencyMsP99"] = r.latency_ms_p99;
  j["firstTokenMsAvg"] = json_or_null(r.first_token_ms_avg);
  j["firstTokenMsP50"] = json_or_null(r.first_token_ms_p50);
  j["firstTokenMsP95"] = json_or_null(r.first_token_ms_p95);
  j["firstTokenMsP99"] = json_or_null(r.first_token_ms_p99);
  j["totalInputBytes"] = r.total_input_bytes;
  j["totalOutputBytes"] = r.total_output_bytes;
  j["totalPromptTokensEst"] = r.total_prompt_tokens_est;
  j["totalCompletionTokensEst"] = r.total_completion_tokens_est;
  j["useStream"] = r.use_stream;
  // Made an array explicitly, because a default JSON value is null and a run without samples
  // should give [].
  auto samples = nlohmann::ordered_json::array();
  for (const auto& s : r.samples) samples.push_back(chat_request_sample_json(s));
  j["samples"] = std::move(samples);
  return j;
}

void chat_load_report_text(const ChatLoadReport& r, std::ostream& out) {
  out << "=== Chat load report ===\n";
  out << "concurrency(config)=" << r.configured_concurrency << "  peak_in_flight=" << r.peak_in_flight
      << "  warmup=" << r.warmup_requests << "  measured=" << r.total_requests << "\n";
  out << "ok=" << r.successful_requests << "  fail=" << r.failed_requests << "  wall=" << r.wall_time_ms
      << "ms  QPS≈" << fixed(r.qps, 2) << "  stream=" << (r.use_stream ? "true" : "false") << "\n";
  out << "latency_ms  avg=" << fixed(r.latency_ms_avg, 1) << "  p50=" << r.latency_ms_p50
      << "  p95=" << r.latency_ms_p95 << "  p99=" << r.latency_ms_p99 << "\n";
  // The average stands for all four first-token values, which summarize_latencies sets together or
  // leaves empty together.
  if (r.first_token_ms_avg) {
    out << "first_token_ms  avg=" << fixed(*r.first_token_ms_avg, 1) << "  p50=" << number_or_dash(r.first_token_ms_p50)
        << "  p95=" << number_or_dash(r.first_token_ms_p95) << "  p99=" << number_or_dash(r.first_token_ms_p99)
        << "\n";
  } else {
    // Written in place of the figures, so the block keeps its six lines.
    out << "first_token_ms  (n/a — 非流式或无样本)\n";
  }
  out << "io  total_input_bytes=" << r.total_input_bytes << "  total_output_bytes=" << r.total_output_bytes
      << "  prompt_tokens_est(sum)=" << r.total_prompt_tokens_est
      << "  completion_tokens_est(sum)=" << r.total_completion_tokens_est << "\n";
}

}  // namespace norvix
