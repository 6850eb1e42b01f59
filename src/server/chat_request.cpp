/*
 * Reads a JSON body into a ChatCompletionRequest and writes a message back out as JSON.
 * chat_request_from_json takes model and messages itself, then passes the same body to
 * read_sampling_fields and fill_extras. Fields are looked up through member, which accepts an
 * object by name or an array by position. The readers fill their target in place and stop at the
 * first bad value, whose text NVX_READ hands up to the caller, so a refused target may be half
 * filled and must be dropped.
 */
#include "server/chat_request.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/json_numbers.h"

namespace norvix {
namespace {

using json = nlohmann::json;
using ReadError = Err<std::string>;

// A string sent for `n` gives "n: invalid type: string, expected u32".
std::string type_error(std::string_view field, std::string_view expected, const json& got) {
  return std::string(field) + ": invalid type: " + std::string(got.type_name()) + ", expected " +
         std::string(expected);
}

// Reads `value` into `out`; a refusal is a reader message naming the field.
Result<Unit, std::string> read_text(std::string_view field, const json& v, std::string& out) {
  if (!v.is_string()) return ReadError{type_error(field, "a string", v)};
  out = v.get<std::string>();
  return Unit{};
}

// Accepts whole numbers from 0 to 4294967295. -1 and 4294967296 get the "invalid value" text,
// while 1.0 is stored as a float by the JSON library and gets the type error.
Result<Unit, std::string> read_u32(std::string_view field, const json& v, std::uint32_t& out) {
  if (!v.is_number_integer()) return ReadError{type_error(field, "u32", v)};
  // Unsigned values are compared as 64-bit unsigned, since one above INT64_MAX would turn negative
  // if read as signed.
  const bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= UINT32_MAX
                                               : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= UINT32_MAX;
  if (!in_range) {
    return ReadError{std::string(field) + ": invalid value: integer `" + v.dump() + "`, expected u32"};
  }
  out = static_cast<std::uint32_t>(v.is_number_unsigned() ? v.get<std::uint64_t>()
                                                          : static_cast<std::uint64_t>(v.get<std::int64_t>()));
  return Unit{};
}

Result<Unit, std::string> read_f32(std::string_view field, const json& v, float& out) {
  if (!v.is_number()) return ReadError{type_error(field, "f32", v)};
  const auto value = json_f32(v);
  // A number can still be refused here, when json_f32 yields no value for it.
  if (!value) return ReadError{std::string(field) + ": invalid value: floating point `" + v.dump() + "`, expected f32"};
  out = *value;
  return Unit{};
}

Result<Unit, std::string> read_json_list(std::string_view field, const json& v,
                                         std::vector<json>& out) {
  if (!v.is_array()) return ReadError{type_error(field, "a sequence", v)};
  out.assign(v.begin(), v.end());
  return Unit{};
}

Result<ChatMessageContent, std::string> read_content(const json& v) {
  if (v.is_string()) return ChatMessageContent{v.get<std::string>()};
  // The parts are kept as raw JSON; their shape is not checked at this stage.
  if (v.is_array()) return ChatMessageContent{std::vector<json>(v.begin(), v.end())};
  return ReadError{std::string("data did not match any variant of untagged enum ChatMessageContent")};
}

Result<StopSequence, std::string> read_stop(const json& v) {
  if (v.is_string()) return StopSequence{v.get<std::string>()};
  if (v.is_array()) {
    std::vector<std::string> list;
    for (const auto& item : v) {
      // Stopping early leaves the list shorter than the array, which the size test below turns
      // into a refusal: ["a", 1] gives 1 against 2. An empty array passes as an empty list.
      if (!item.is_string()) break;
      list.push_back(item.get<std::string>());
    }
    if (list.size() == v.size()) return StopSequence{std::move(list)};
  }
  return ReadError{std::string("data did not match any variant of untagged enum StopSequence")};
}

// Looks up a member of an object form or a position of an array form; null
// and missing both count as absent.
const json* member(const json& body, std::string_view name, std::size_t index) {
  // The caller must have made sure that `body` is an object or an array: a plain string or number
  // reports size 1, so position 0 would reach operator[], which throws on such a value. The
  // pointer returned points into `body` and is valid only as long as that is.
  if (body.is_object()) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return nullptr;
    return &*it;
  }
  if (index < body.size() && !body[index].is_null()) return &body[index];
  return nullptr;
}

// Evaluates the expression once and returns its error from the enclosing function, so it fits only
// functions whose result can be built from a ReadError. The do/while wrapper makes it a single
// statement, usable after an `if` without braces.
#define NVX_READ(expr)                                   \
  do {                                                   \
    auto nvx_read_result = (expr);                       \
    if (!nvx_read_result) return ReadError{std::move(nvx_read_result).error()}; \
  } while (0)

// The numbers are the positions in the array form, so ["user", "hi"] reads as role and content.
// Reordering them changes what such a message means.
Result<Unit, std::string> fill_message(const json& v, ChatMessage& m) {
  const json* role = member(v, "role", 0);
  if (role == nullptr) return ReadError{std::string("missing field `role`")};
  NVX_READ(read_text("role", *role, m.role));
  if (const json* c = member(v, "content", 1)) {
    auto content = read_content(*c);
    if (!content) return ReadError{std::move(content).error()};
    m.content = std::move(content).value();
  }
  // emplace() creates the string before it is read, so after a refusal the field is present but
  // empty; the caller discards the message then.
  if (const json* x = member(v, "name", 2)) NVX_READ(read_text("name", *x, m.name.emplace()));
  if (const json* x = member(v, "tool_calls", 3)) m.tool_calls = *x;
  if (const json* x = member(v, "tool_call_id", 4)) {
    NVX_READ(read_text("tool_call_id", *x, m.tool_call_id.emplace()));
  }
  if (const json* x = member(v, "function_call", 5)) m.function_call = *x;
  return Unit{};
}

// Positions 11 to 15 carry on from read_sampling_fields, which uses 2 to 10, after model at 0 and
// messages at 1. A new field must not reuse one of these numbers.
Result<Unit, std::string> fill_extras(const json& body, ChatCompletionRequest& r) {
  if (const json* x = member(body, "user", 11)) NVX_READ(read_text("user", *x, r.user.emplace()));
  if (const json* x = member(body, "tools", 12)) NVX_READ(read_json_list("tools", *x, r.tools.emplace()));
  if (const json* x = member(body, "tool_choice", 13)) r.tool_choice = *x;
  if (const json* x = member(body, "functions", 14)) {
    NVX_READ(read_json_list("functions", *x, r.functions.emplace()));
  }
  if (const json* x = member(body, "response_format", 15)) r.response_format = *x;
  // Only `include_usage: true` matters; other stream options are ignored as before.
  if (const json* x = body.is_object() ? member(body, "stream_options", 0) : nullptr; x && x->is_object()) {
    const json* usage = member(*x, "include_usage", 0);
    // Anything but a boolean true, a string "true" included, counts as false and is not refused.
    r.include_usage = usage != nullptr && usage->is_boolean() && usage->get<bool>();
  }
  return Unit{};
}

}  // namespace

// Gives code outside this file the same lookup, with null treated as absent and the same demand on
// the type of `body`.
const json* body_member(const json& body, std::string_view name, std::size_t index) {
  return member(body, name, index);
}

// Absent fields keep the value `r` already holds, so its defaults stand. `body` must be an object
// or an array, which is not checked here.
Result<Unit, std::string> read_sampling_fields(const json& body, SamplingFields& r) {
  if (const json* x = member(body, "stream", 2)) {
    if (!x->is_boolean()) return ReadError{type_error("stream", "a boolean", *x)};
    r.stream = x->get<bool>();
  }
  if (const json* x = member(body, "n", 3)) NVX_READ(read_u32("n", *x, r.n));
  const json* max_tokens = member(body, "max_tokens", 4);
  if (max_tokens) NVX_READ(read_u32("max_tokens", *max_tokens, r.max_tokens));
  // Checked whenever it is sent, so a value it cannot hold is refused alike
  // beside `max_tokens`, which wins.
  if (const json* x = body.is_object() ? member(body, "max_completion_tokens", 0) : nullptr) {
    // With max_tokens 50 and max_completion_tokens 100 the limit is 50; the second alone gives
    // 100; -1 beside a valid max_tokens is still refused. It has no position, so the array form
    // cannot send it.
    std::uint32_t completion_tokens = 0;
    NVX_READ(read_u32("max_completion_tokens", *x, completion_tokens));
    if (max_tokens == nullptr) r.max_tokens = completion_tokens;
  }
  if (const json* x = member(body, "temperature", 5)) {
    NVX_READ(read_f32("temperature", *x, r.temperature));
    // The number is also kept as a double, because the float is rounded: 0.1 becomes about
    // 0.100000001.
    r.temperature_sent = x->get<double>();
  }
  if (const json* x = member(body, "top_p", 6)) {
    NVX_READ(read_f32("top_p", *x, r.top_p));
    r.top_p_sent = x->get<double>();
  }
  if (const json* x = member(body, "stop", 7)) {
    auto stop = read_stop(*x);
    if (!stop) return ReadError{std::move(stop).error()};
    r.stop = std::move(stop).value();
  }
  if (const json* x = member(body, "logit_bias", 8)) {
    if (!x->is_object()) return ReadError{type_error("logit_bias", "a map", *x)};
    // An empty map leaves the optional set but empty, so users of the field have to test for both.
    // Keys are stored as text without checking that they are token ids.
    auto& bias = r.logit_bias.emplace();
    for (const auto& [k, v] : x->items()) {
      if (!v.is_number()) return ReadError{type_error("logit_bias", "f64", v)};
      bias[k] = v.get<double>();
    }
  }
  if (const json* x = member(body, "frequency_penalty", 9)) {
    // Created only when sent, so an explicit 0 stays distinct from an absent penalty.
    NVX_READ(read_f32("frequency_penalty", *x, r.frequency_penalty.emplace()));
  }
  if (const json* x = member(body, "presence_penalty", 10)) {
    NVX_READ(read_f32("presence_penalty", *x, r.presence_penalty.emplace()));
  }
  return Unit{};
}

Result<ChatMessage, std::string> chat_message_from_json(const json& value) {
  // This test also meets member's demand for an object or an array before fill_message looks
  // anything up.
  if (!value.is_object() && !value.is_array()) {
    return ReadError{type_error("messages", "struct ChatMessage", value)};
  }
  ChatMessage m;
  NVX_READ(fill_message(value, m));
  return m;
}

Result<ChatCompletionRequest, std::string> chat_request_from_json(const json& body) {
  if (!body.is_object() && !body.is_array()) {
    return ReadError{type_error("body", "struct ChatCompletionRequest", body)};
  }
  ChatCompletionRequest r;
  const json* model = member(body, "model", 0);
  // A null model is reported as missing too, since member does not tell the two apart.
  if (model == nullptr) return ReadError{std::string("missing field `model`")};
  NVX_READ(read_text("model", *model, r.model));
  const json* messages = member(body, "messages", 1);
  if (messages == nullptr) return ReadError{std::string("missing field `messages`")};
  if (!messages->is_array()) return ReadError{type_error("messages", "a sequence", *messages)};
  // The first bad message refuses the whole request, and the text does not say which one it was.
  // An empty list passes here.
  for (const auto& item : *messages) {
    auto m = chat_message_from_json(item);
    if (!m) return ReadError{std::move(m).error()};
    r.messages.push_back(std::move(m).value());
  }
  NVX_READ(read_sampling_fields(body, r));
  NVX_READ(fill_extras(body, r));
  return r;
}

#undef NVX_READ

// Every key is written, with null for an absent field, and ordered_json keeps them in the order
// they are assigned. Chat responses embed this object as their message.
nlohmann::ordered_json chat_message_to_json(const ChatMessage& m) {
  nlohmann::ordered_json j;
  j["role"] = m.role;
  if (!m.content) {
    j["content"] = nullptr;
  } else if (const auto* text = std::get_if<std::string>(&*m.content)) {
    j["content"] = *text;
  } else {
    j["content"] = std::get<std::vector<json>>(*m.content);
  }
  // Both branches are wrapped in the same JSON type because the conditional operator needs a
  // common one.
  j["name"] = m.name ? nlohmann::ordered_json(*m.name) : nlohmann::ordered_json(nullptr);
  j["tool_calls"] = m.tool_calls ? nlohmann::ordered_json(*m.tool_calls) : nlohmann::ordered_json(nullptr);
  j["tool_call_id"] = m.tool_call_id ? nlohmann::ordered_json(*m.tool_call_id) : nlohmann::ordered_json(nullptr);
  j["function_call"] = m.function_call ? nlohmann::ordered_json(*m.function_call) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace norvix
