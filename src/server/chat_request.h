// The body records of POST /v1/chat/completions.
//
// `ChatCompletionRequest` and `ChatMessage` as OpenAI clients send them; the
// reader accepts an object with these names or an array of the values in
// field order, and refuses what fits no form with a reader message that the
// route answers as a 422 plain text. Plain value types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace norvix {

// A JSON string is one text; a JSON array a list of content parts (any JSON).
using ChatMessageContent = std::variant<std::string, std::vector<nlohmann::json>>;
// One stop text or a list of them.
using StopSequence = std::variant<std::string, std::vector<std::string>>;

struct ChatMessage {
  std::string role;
  std::optional<ChatMessageContent> content;
  std::optional<std::string> name;
  std::optional<nlohmann::json> tool_calls;  // any JSON value
  std::optional<std::string> tool_call_id;
  std::optional<nlohmann::json> function_call;
};

// The sampling fields the chat and text-completion bodies share, at the same
// positions (3rd to 11th) of their array forms.
struct SamplingFields {
  bool stream = false;
  std::uint32_t n = 1;
  // `max_tokens`, else (object form only) `max_completion_tokens`, which is
  // checked even when `max_tokens` is sent.
  std::uint32_t max_tokens = 1024;
  float temperature = 0.7f;
  float top_p = 0.9f;
  // The two numbers as sent, for their range check: the float may round into range.
  double temperature_sent = 0.7;
  double top_p_sent = 0.9;
  std::optional<StopSequence> stop;
  // Token-id text to bias, kept in key order.
  std::optional<std::map<std::string, double>> logit_bias;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
};

struct ChatCompletionRequest : SamplingFields {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<std::string> user;
  std::optional<std::vector<nlohmann::json>> tools;
  std::optional<nlohmann::json> tool_choice;
  std::optional<std::vector<nlohmann::json>> functions;
  std::optional<nlohmann::json> response_format;
  // `stream_options.include_usage` (object form only).
  bool include_usage = false;
};

// Reads the shared sampling fields of an object or array body.
Result<Unit, std::string> read_sampling_fields(const nlohmann::json& body, SamplingFields& out);
// A member of an object body, or a position of an array body; null counts as absent.
const nlohmann::json* body_member(const nlohmann::json& body, std::string_view name, std::size_t index);

// Fits a parsed JSON body to the record; the error is the reader's message.
Result<ChatCompletionRequest, std::string> chat_request_from_json(const nlohmann::json& body);
Result<ChatMessage, std::string> chat_message_from_json(const nlohmann::json& value);

// The message in field order, absent members written as null (reply form).
nlohmann::ordered_json chat_message_to_json(const ChatMessage& message);

}  // namespace norvix
