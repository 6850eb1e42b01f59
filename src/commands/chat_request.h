// What the desktop chat and batch commands decide about a conversation before
// any inference runs: reading the page's messages, their size against the
// request limits, whether the last user turn carries media, the output-token
// budget and the model key, and the attachment summary in the log.
//
// The page's messages have exactly the worker's message shape (role, content,
// optional attachments), so they are read straight into IpcChatMessage and
// handed on without a copy. Pure functions (the summary also logs; the budget
// reads VESMAR_MAX_TOKENS and the profile cache); safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "inference/ipc_messages.h"

namespace norvix::commands {

// One record given as an object or as an array of its field values in
// declaration order; `fields` lists the keys, the first `required` of them
// required. Each present field goes to `take` (key, value).
template <class Take>
std::optional<std::string> read_record(const nlohmann::json& value, std::string_view what,
                                       std::span<const std::string_view> fields, std::size_t required, Take take) {
  if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto member = value.find(fields[i]);
      if (member == value.end() || (i >= required && member->is_null())) {
        if (i < required) return "missing field `" + std::string(fields[i]) + "`";
        continue;
      }
      if (auto why = take(fields[i], *member)) return why;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    if (value.size() < required || value.size() > fields.size()) {
      return "invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(what) + " with " +
             std::to_string(required) + " elements";
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i >= required && value[i].is_null()) continue;
      if (auto why = take(fields[i], value[i])) return why;
    }
    return std::nullopt;
  }
  return "invalid type: " + std::string(value.is_null() ? "null" : value.type_name()) + ", expected struct " +
         std::string(what);
}

// A record list read element by element with `read_one`(element, out); the
// first element it refuses refuses the list with its reason.
template <class T, class ReadOne>
Result<std::vector<T>, std::string> read_record_list(const nlohmann::json& list, ReadOne read_one) {
  if (!list.is_array()) return Err(std::string("invalid type: ") + list.type_name() + ", expected a sequence");
  std::vector<T> records;
  records.reserve(list.size());
  for (const nlohmann::json& item : list) {
    if (std::optional<std::string> why = read_one(item, records.emplace_back())) return Err(std::move(*why));
  }
  return records;
}

// A text field's value into `out`, or why it is not text.
std::optional<std::string> read_text_field(const nlohmann::json& value, std::string& out);

// Reads the `messages` argument with the JSON reader's rules: exact keys,
// unknown keys ignored, a missing required key rejects the whole list, and an
// array of the field values in order stands for an object (its optional last
// element may be left out). The error is the reader's reason.
Result<std::vector<IpcChatMessage>, std::string> read_chat_messages(const nlohmann::json& list);

struct ChatPayloadSize {
  std::uint64_t weighted_bytes = 0;    // every content's bytes plus the attachment bytes
  std::uint64_t attachment_bytes = 0;  // decoded estimate of the last user message's attachments
};
ChatPayloadSize estimate_chat_payload(const std::vector<IpcChatMessage>& messages);

// InvalidArgument with the bilingual limit text when the list is over a limit.
Status<AppError> estimate_and_check_chat_limits(const std::vector<IpcChatMessage>& messages);

// Whether the last user message carries an image, audio or video attachment.
bool last_user_message_has_media(const std::vector<IpcChatMessage>& messages);

// How many attachments the last user message carries (0 without one).
std::size_t last_user_file_count(const std::vector<IpcChatMessage>& messages);

// The last user message's attachment summary (never a body), target
// "session_chat", WARN or INFO.
void log_chat_attachment_summary(bool warn, std::string_view phase, std::string_view trace_id,
                                 const std::vector<IpcChatMessage>& messages, std::string_view message);

// The output-token budget: VESMAR_MAX_TOKENS (else 8192), replaced by the
// model's stored maxTokens, replaced by the override; at least 64; then
// "quick" caps at 384, "deep" doubles into 1024..8192, any other mode caps at 8192.
std::uint32_t resolve_max_tokens(const std::optional<std::string>& model_id, std::optional<std::uint32_t> override_tokens,
                                 const std::optional<std::string>& thinking_mode);

// The trimmed id; none when absent, blank or "default" in any letter case.
std::optional<std::string> normalize_model_key(const std::optional<std::string>& model_id);

// A variable's exact value as an unsigned 32-bit decimal number (no blanks,
// no sign); none when unset or not such a number.
std::optional<std::uint32_t> env_u32_exact(std::string_view name);

}  // namespace norvix::commands
