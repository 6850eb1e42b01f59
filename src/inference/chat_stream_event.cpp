/*
 * Builds the closing events of a chat stream, for failure or for success, and turns any event into
 * JSON. Both builders measure the duration at the moment they are called, so they belong at the
 * end of the stream, and both leave unset what they do not know, which the JSON step then omits.
 */
#include "inference/chat_stream_event.h"

#include <nlohmann/json.hpp>

#include "base/tokens.h"

namespace norvix {

// The order of these statements is the key order of the output, since ordered_json keeps insertion
// order. Only "done" is written unconditionally.
nlohmann::ordered_json chat_stream_event_json(const ChatStreamEvent& e) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (e.delta) o["delta"] = *e.delta;
  o["done"] = e.done;
  if (e.error) o["error"] = *e.error;
  if (e.error_code) o["errorCode"] = *e.error_code;
  if (e.prompt_tokens_est) o["promptTokensEst"] = *e.prompt_tokens_est;
  if (e.completion_tokens_est) o["completionTokensEst"] = *e.completion_tokens_est;
  if (e.total_tokens_est) o["totalTokensEst"] = *e.total_tokens_est;
  if (e.first_token_ms) o["firstTokenMs"] = *e.first_token_ms;
  if (e.duration_ms) o["durationMs"] = *e.duration_ms;
  if (e.max_tokens) o["maxTokens"] = *e.max_tokens;
  if (e.finish_reason) o["finishReason"] = *e.finish_reason;
  if (e.generation_tps) o["generationTps"] = *e.generation_tps;
  return o;
}

// Fractions are cut off, so 1999 microseconds give 1. `since` must not lie in the future: a
// negative difference would turn into a huge unsigned number.
std::uint64_t elapsed_ms(SteadyInstant since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Token estimates and the first-token time stay unset, even if text was streamed before the
// failure.
ChatStreamEvent stream_error_event(std::string error, std::string code, std::uint32_t max_tokens,
                                   SteadyInstant started) {
  ChatStreamEvent e;
  e.done = true;
  e.error = std::move(error);
  e.error_code = std::move(code);
  e.duration_ms = elapsed_ms(started);
  e.max_tokens = max_tokens;
  return e;
}

ChatStreamEvent final_stream_event(const std::string& text, std::uint32_t prompt_estimate,
                                   std::uint32_t max_tokens, SteadyInstant started,
                                   std::optional<SteadyInstant> first_delta, const StreamFinish& finish) {
  ChatStreamEvent e;
  e.done = true;
  e.prompt_tokens_est = prompt_estimate;
  e.completion_tokens_est = estimate_tokens(text);
  // A plain 32-bit addition would wrap to a small total past 4294967295.
  e.total_tokens_est = saturating_add_u32(prompt_estimate, *e.completion_tokens_est);
  // A stream that produced no delta reports no first-token time, which keeps it distinct from a
  // first token at 0 ms. Both instants must come from the same steady clock, with `started` the
  // earlier one.
  if (first_delta) {
    e.first_token_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*first_delta - started).count());
  }
  e.duration_ms = elapsed_ms(started);
  e.max_tokens = max_tokens;
  e.finish_reason = finish.finish_reason;
  e.generation_tps = finish.generation_tps;
  return e;
}

}  // namespace norvix
