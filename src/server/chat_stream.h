// Streamed chat completions: server-sent events of `chat.completion.chunk`
// objects ending with "[DONE]".
//
// The inference lock and admission are settled before the response starts,
// so a refused stream is answered with its error status; once the events
// flow, a failure sends one `data: {"error": {...}}` event and ends the body
// there (no finish chunk, no "[DONE]").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/http/http_message.h"
#include "server/inference_backend.h"
#include "server/server_state.h"

namespace norvix {

struct ChatStreamStart {
  std::string requested_model;
  std::string resolved_id;
  std::optional<std::string> model_dir;
  std::string preview;
  std::uint64_t message_count = 0;
  std::uint32_t prompt_estimate = 1;
  std::uint32_t token_limit = 1024;
  bool quantized_kv = false;
  bool include_usage = false;  // stream_options.include_usage: a usage chunk before "[DONE]"
  std::string key_id;
  BackendChatRequest request;
};

boost::asio::awaitable<HttpResponse> start_chat_stream(const ApiServerState& state, ChatStreamStart start);

enum class ChunkKind { Role, Content, Finish };
// One chunk's JSON: the role chunk, a content chunk with `content`, or the
// finish chunk with `finish_reason`.
nlohmann::ordered_json chat_chunk_json(const std::string& id, const std::string& model, ChunkKind kind,
                                       const std::string& content = {}, std::string_view finish_reason = "stop");
// The same chunk at `created` seconds.
nlohmann::ordered_json chat_chunk_json_at(std::uint64_t created, const std::string& id, const std::string& model,
                                          ChunkKind kind, const std::string& content = {},
                                          std::string_view finish_reason = "stop");

// The "data: …" events of one stream's content chunks, each byte-equal to
// dumping chat_chunk_json: a template is made once per second and the
// content is escaped into it, so no JSON tree is built per delta.
class ContentEventWriter {
 public:
  ContentEventWriter(std::string id, std::string model);
  // Valid until the next call.
  const std::string& event(std::string_view content, std::uint64_t created);

 private:
  std::string id_;
  std::string model_;
  std::optional<std::uint64_t> created_;
  std::string prefix_;
  std::string suffix_;
  std::string out_;
};

// The closing usage chunk of a stream that asked for it: no choices, the counts.
nlohmann::ordered_json chat_usage_chunk_json(const std::string& id, const std::string& model, std::uint32_t prompt,
                                             std::uint32_t completion);

// The stream's next item or the keep-alive moment (see NextDelta).
boost::asio::awaitable<NextDelta> next_delta_or_keep_alive(TextDeltaStream& deltas,
                                                           std::chrono::steady_clock::time_point keep_alive_at);

// The completion tokens a stream is charged: ceil(bytes / 4), at least 1.
std::uint32_t stream_completion_estimate(std::string_view text);

}  // namespace norvix
