// The chat routers: blocking (generate_chat) and streamed (generate_chat_stream,
// stream_chat_to_channel, resident_delta_stream). Each prefers the resident
// worker and falls back to a per-request child when the resident worker cannot
// serve the request; never after a bound ran out (a read, write or stream
// time-out, a slot wait) nor after a refusal of the request's own input,
// which are answered as they are. Each records the route counters and the
// quantized-KV decision of the request.
//
// Stateless; blocking; any thread. Concurrent calls share the resident worker
// one at a time and run per-request children in parallel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "inference/chat_stream_event.h"
#include "inference/ipc_messages.h"
#include "inference/resident_generation.h"

namespace norvix {

// The whole answer, or an inference error text. Never a placeholder. The
// input's cancellation ends the call within kCancelCheck on either route
// (kCallerGone), stopping the worker exchange or the per-request child.
Result<std::string, std::string> generate_chat(const IpcChatInput& input);

// Streams events into the sink and returns the whole text.
Result<std::string, std::string> generate_chat_stream(const IpcChatInput& input, const ChatEventSink& sink);

struct StreamChatOutcome {
  std::string text;
  std::vector<ChatStreamEvent> events;
  std::optional<std::uint64_t> first_token_ms;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> prompt_tokens_est;
  std::optional<std::uint32_t> completion_tokens_est;
  std::optional<std::uint32_t> total_tokens_est;
};
// generate_chat_stream collecting every event.
Result<StreamChatOutcome, std::string> stream_chat_to_channel(const IpcChatInput& input);

// The HTTP delta stream: text items, then at most one error item (the last).
// A sink returning false ends the stream (and the exchange behind it).
void resident_delta_stream(const IpcChatInput& input, const DeltaSink& sink);

bool is_resident_capability_error(std::string_view error_text);
bool is_stream_fallback_error(std::string_view error_text);

}  // namespace norvix
