// ChatLoadReport: the result of one chat load test, and its two printed forms.
//
// The load test fills the record; the command line prints it as a six-line
// text block or as pretty JSON with the keys in declaration order.
// Plain value types; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvix {

struct ChatRequestPerfSample {
  std::uint64_t seq = 0;
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> first_token_ms;
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
  std::optional<std::uint64_t> prompt_tokens_est;
  std::optional<std::uint64_t> completion_tokens_est;
  std::optional<std::string> error;
};

struct ChatLoadReport {
  std::uint64_t configured_concurrency = 0;
  std::uint64_t total_requests = 0;
  std::uint64_t warmup_requests = 0;
  std::uint64_t peak_in_flight = 0;
  std::uint64_t successful_requests = 0;
  std::uint64_t failed_requests = 0;
  std::uint64_t wall_time_ms = 0;
  double qps = 0;
  double latency_ms_avg = 0;
  std::uint64_t latency_ms_p50 = 0;
  std::uint64_t latency_ms_p95 = 0;
  std::uint64_t latency_ms_p99 = 0;
  std::optional<double> first_token_ms_avg;
  std::optional<std::uint64_t> first_token_ms_p50;
  std::optional<std::uint64_t> first_token_ms_p95;
  std::optional<std::uint64_t> first_token_ms_p99;
  std::uint64_t total_input_bytes = 0;
  std::uint64_t total_output_bytes = 0;
  std::uint64_t total_prompt_tokens_est = 0;
  std::uint64_t total_completion_tokens_est = 0;
  bool use_stream = false;
  std::vector<ChatRequestPerfSample> samples;
};

// One sample in camelCase, keys in declaration order, absent values as null.
nlohmann::ordered_json chat_request_sample_json(const ChatRequestPerfSample& sample);

// The camelCase JSON form; every key is written, absent values as null.
nlohmann::ordered_json chat_load_report_json(const ChatLoadReport& report);

// The six-line text block, each line ending with "\n".
void chat_load_report_text(const ChatLoadReport& report, std::ostream& out);

}  // namespace norvix
