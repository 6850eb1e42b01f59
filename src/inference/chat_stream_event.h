// One message of a chat stream as the front ends receive it, and the sinks
// the streaming paths send events into.
//
// Plain values; an event sink is called from the thread running the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace norvix {

struct ChatStreamEvent {
  std::optional<std::string> delta;
  bool done = false;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<std::uint32_t> prompt_tokens_est;
  std::optional<std::uint32_t> completion_tokens_est;
  std::optional<std::uint32_t> total_tokens_est;
  std::optional<std::uint64_t> first_token_ms;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> finish_reason;
  std::optional<double> generation_tps;
};

// camelCase keys in declaration order; unset members left out.
nlohmann::ordered_json chat_stream_event_json(const ChatStreamEvent& event);

// Receives events; returns false when the receiver has gone away, which ends
// the stream ("channel closed").
using ChatEventSink = std::function<bool(const ChatStreamEvent&)>;

using SteadyInstant = std::chrono::steady_clock::time_point;

// Whole milliseconds from `since` to now.
std::uint64_t elapsed_ms(SteadyInstant since);

ChatStreamEvent stream_error_event(std::string error, std::string code, std::uint32_t max_tokens,
                                   SteadyInstant started);

struct StreamFinish {
  std::optional<std::string> finish_reason;
  std::optional<double> generation_tps;
};

ChatStreamEvent final_stream_event(const std::string& text, std::uint32_t prompt_estimate,
                                   std::uint32_t max_tokens, SteadyInstant started,
                                   std::optional<SteadyInstant> first_delta, const StreamFinish& finish);

}  // namespace norvix
