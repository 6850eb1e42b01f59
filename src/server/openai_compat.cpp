/*
 * Turns a parsed chat request into the text, attachments and proxy messages a backend can run, or
 * into the ErrorDetail of the first rule it breaks. A check answers nullopt to let the request
 * pass; the two apply functions may also edit it in place, and tool injection has an effect only
 * when it runs before convert_messages reads the messages. That conversion takes each message
 * through walk_parts, flatten_agent_turn and raw_message in this order and keeps running byte
 * totals. Between calls only the two policy modes are kept, each in a function-local static.
 */
#include "auth/api_error.h"
#include "server/openai_compat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_bounded.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/text.h"
#include "inference/sampling_range.h"
#include "platform/small_file.h"
#include "server/image_input.h"
#include "server/tokenizer_size.h"

namespace norvix {
namespace {

using json = nlohmann::json;

// Counts bytes, not characters, and bounds each dumped JSON value on its own: an assistant turn
// with both tool_calls and function_call may carry two texts of this size. The truncation mark
// comes on top, so a cut text can reach 24015 bytes.
constexpr std::size_t kCompatJsonCap = 24000;
constexpr std::string_view kToolsInjectHeader =
    "[Vesmar OpenAI tools compat]\nThe HTTP client sent OpenAI `tools`, which this server does not "
    "execute as native tool_calls. The following JSON is for model context only; reply in plain "
    "text unless the user asks otherwise.\nDeclared tools (JSON):\n";

// A tool or function feature the server does not offer, refused under the reject policy.
constexpr const char* kUnsupported = "unsupported_parameter";

// Callers name the field before the code, while api_error takes the code before the field; the two
// are swapped here.
ErrorDetail invalid_request(std::string message, std::string param, std::string code) {
  return api_error(std::move(message), "invalid_request_error", std::move(code), std::move(param));
}

ErrorDetail message_error(std::string message, std::string code) {
  return ErrorDetail{std::move(message), "invalid_request_error", "messages", std::move(code)};
}

// An empty array counts as absent, so a client that sends "tools": [] passes the reject policy
// too.
bool tools_present(const ChatCompletionRequest& r) { return r.tools && !r.tools->empty(); }
bool functions_present(const ChatCompletionRequest& r) { return r.functions && !r.functions->empty(); }
// Null and the exact string "none" ask for no tool call and count as absent. The comparison keeps
// case, so "None" or "auto" counts as present.
bool tool_choice_present(const ChatCompletionRequest& r) {
  return r.tool_choice && !r.tool_choice->is_null() &&
         !(r.tool_choice->is_string() && r.tool_choice->get<std::string>() == "none");
}

bool is_system_role(const std::string& role) { return ascii_lower(role) == "system"; }

// Needs r.tools to hold a value, which apply_tools_compat checks first. The text goes into the
// first system message only; later system messages stay as they are.
void inject_tools(ChatCompletionRequest& r) {
  json normalised = json::array();
  for (const auto& tool : *r.tools) {
    // The object test comes first because value() throws on other JSON types. A function tool is
    // rebuilt from its two known members, so extra keys beside them do not use up the byte cap.
    if (tool.is_object() && tool.value("type", json()) == "function" && tool.contains("function")) {
      normalised.push_back(json{{"type", "function"}, {"function", tool["function"]}});
    } else {
      normalised.push_back(tool);
    }
  }
  std::string injected(kToolsInjectHeader);
  // Only the JSON is cut; the header in front of it stays whole.
  injected += truncate_compat_json(dump_compact(normalised));

  for (auto& m : r.messages) {
    if (!is_system_role(m.role)) continue;
    if (!m.content) {
      m.content = injected;
    } else if (auto* text = std::get_if<std::string>(&*m.content)) {
      *text = text->empty() ? injected : injected + "\n\n" + *text;
    } else {
      // A part list gets the tools as a new first text part, which walk_parts later joins to the
      // next text with a line feed.
      auto& parts = std::get<std::vector<json>>(*m.content);
      parts.insert(parts.begin(), json{{"type", "text"}, {"text", injected}});
    }
    return;
  }
  // Reached only when no message has the system role, whatever its letter case.
  ChatMessage system;
  system.role = "system";
  system.content = injected;
  r.messages.insert(r.messages.begin(), std::move(system));
}

// One walk over a part list: text pieces and image URLs, or a refusal.
struct PartWalk {
  std::string text;
  std::vector<std::string> image_urls;
  // When this is set, the other two members hold only what came before the refused part, and
  // convert_messages drops them.
  std::optional<ErrorDetail> error;
};

// The pointer aims into `obj` and is valid only as long as that object lives unchanged. A missing
// member and one of another type both give null.
const std::string* string_member(const json& obj, std::string_view name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> non_blank(const std::string* s) {
  if (s == nullptr) return std::nullopt;
  std::string t(trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> image_url_of_image_url_part(const json& part) {
  auto it = part.find("image_url");
  if (it == part.end()) return std::nullopt;
  if (it->is_string()) return non_blank(it->get_ptr<const std::string*>());
  if (it->is_object()) return non_blank(string_member(*it, "url"));
  return std::nullopt;
}

// Tries image_url.url, then image_url as a string, then url, then image. The first one that is a
// string decides, even if blank: a blank image_url beside a filled url still yields nullopt.
std::optional<std::string> image_url_of_input_image_part(const json& part) {
  auto it = part.find("image_url");
  const std::string* candidate = nullptr;
  if (it != part.end() && it->is_object()) candidate = string_member(*it, "url");
  if (candidate == nullptr) candidate = string_member(part, "image_url");
  if (candidate == nullptr) candidate = string_member(part, "url");
  if (candidate == nullptr) candidate = string_member(part, "image");
  return non_blank(candidate);
}

// Kinds that are refused by name. Any other unknown kind is skipped by walk_parts without an
// error.
constexpr std::array<std::string_view, 5> kRefusedKinds{"input_audio", "audio", "video",
                                                         "input_video", "video_url"};

// Example: the parts text "a", an image, text "b" give the text "a\nb" and one URL, so the
// position of the picture between the texts is lost.
PartWalk walk_parts(const std::vector<json>& parts) {
  PartWalk walk;
  // A flag rather than a test for empty text, so that an empty first piece still counts: "" and
  // "a" give "\na".
  bool first_text = true;
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    const std::string* kind_ptr = string_member(part, "type");
    // A part without a string type gets an empty kind, which matches no branch and is skipped.
    const std::string kind = kind_ptr ? *kind_ptr : std::string();
    if (kind == "text" || kind == "input_text") {
      if (const std::string* t = string_member(part, "text")) {
        if (!first_text) walk.text += '\n';
        walk.text += *t;
        first_text = false;
      }
    } else if (kind == "image_url") {
      auto url = image_url_of_image_url_part(part);
      if (!url) {
        walk.error = message_error("Invalid image_url part: missing non-empty image_url/url",
                                   "invalid_message_content");
        return walk;
      }
      walk.image_urls.push_back(std::move(*url));
    } else if (kind == "input_image" || kind == "image") {
      auto url = image_url_of_input_image_part(part);
      if (!url) {
        walk.error = message_error("Invalid input_image/image part: missing non-empty URL/image field",
                                   "invalid_message_content");
        return walk;
      }
      walk.image_urls.push_back(std::move(*url));
    } else if (std::find(kRefusedKinds.begin(), kRefusedKinds.end(), kind) != kRefusedKinds.end()) {
      walk.error = message_error("Unsupported content part type '" + kind + "' for chat/completions v1",
                                 "unsupported_modality");
      return walk;
    }
  }
  return walk;
}

// False and 0 count as content here; null, [] and {} do not.
bool adds_calls_text(const json& calls) {
  if (calls.is_boolean() || calls.is_number() || calls.is_string()) return true;
  return (calls.is_array() || calls.is_object()) && !calls.empty();
}

// Writes the calls before the turn's own text. An assistant turn with the text "Hi" and one call
// becomes "[assistant tool_calls]\n[...]\n\nHi"; roles other than assistant and tool keep their
// text, and their tool_calls are ignored.
std::string flatten_agent_turn(const ChatMessage& m, std::string text) {
  const std::string role = ascii_lower(m.role);
  if (role == "assistant") {
    std::string calls;
    if (m.tool_calls && adds_calls_text(*m.tool_calls)) {
      calls = "[assistant tool_calls]\n" + truncate_compat_json(dump_compact(*m.tool_calls));
    }
    // Unlike tool_calls, only null is left out, so an empty object is still written as {}.
    if (m.function_call && !m.function_call->is_null()) {
      if (!calls.empty()) calls += "\n\n";
      calls += "[assistant function_call]\n" + truncate_compat_json(dump_compact(*m.function_call));
    }
    return calls.empty() ? text : calls + "\n\n" + text;
  }
  if (role == "tool") {
    const std::string id = m.tool_call_id.value_or("?");
    // Trimming serves the test only; a result with visible text keeps its own white space.
    if (!trim(text).empty()) return "[tool result tool_call_id=" + id + "]\n" + text;
    return "[tool result tool_call_id=" + id + "] (empty content)";
  }
  return text;
}

// The kinds must match those walk_parts takes as images. One missing here would be attached for
// the worker but left out of the proxy message.
constexpr std::array<std::string_view, 3> kMediaKinds{"image_url", "input_image", "image"};

// The message for the proxy backend: text, or text part plus the media parts.
json raw_message(const ChatMessage& m, const std::string& text, bool with_media) {
  json raw = json::object();
  raw["role"] = m.role;
  raw["name"] = m.name ? json(*m.name) : json(nullptr);
  raw["tool_call_id"] = m.tool_call_id ? json(*m.tool_call_id) : json(nullptr);
  if (!with_media) {
    raw["content"] = text;
    return raw;
  }
  // The flattened text stands first, even when empty, and replaces the caller's text parts, so
  // that tool-call text reaches the proxy as well.
  json content = json::array({json{{"text", text}, {"type", "text"}}});
  // Needs content that holds a part list. The caller passes with_media only when walk_parts found
  // a URL in one.
  for (const auto& part : std::get<std::vector<json>>(*m.content)) {
    if (!part.is_object()) continue;
    const std::string* kind = string_member(part, "type");
    if (kind && std::find(kMediaKinds.begin(), kMediaKinds.end(), *kind) != kMediaKinds.end()) {
      content.push_back(part);
    }
  }
  raw["content"] = std::move(content);
  return raw;
}

ErrorDetail logit_bias_error(std::string message) {
  return ErrorDetail{std::move(message), "invalid_request_error", "logit_bias", "invalid_logit_bias"};
}

// "vocab_size" of the model's config.json (or of its text_config), when named.
std::optional<std::uint64_t> config_vocab_size(const std::string& model_dir) {
  // A model's config.json is a few KiB; a larger one is not read.
  constexpr std::size_t kMaxModelConfigBytes = 4u << 20;
  const auto text = platform::read_small_file_or_none(std::filesystem::path(model_dir) / "config.json", kMaxModelConfigBytes);
  if (!text) return std::nullopt;
  const auto config = try_parse_json_bounded(*text);
  if (!config || !config->is_object()) return std::nullopt;
  auto vocab_of = [](const json& scope) -> std::optional<std::uint64_t> {
    auto it = scope.find("vocab_size");
    // Negative numbers, fractions and strings count as no size given.
    if (it == scope.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  // The top-level size wins; text_config is looked at only when the top level has no usable one.
  if (auto vocab = vocab_of(*config)) return vocab;
  auto text_config = config->find("text_config");
  if (text_config != config->end() && text_config->is_object()) return vocab_of(*text_config);
  return std::nullopt;
}

// The ids a request may name: below the model's output rows and within its
// tokenizer's table (a padding row names no token the worker could show).
std::optional<std::uint64_t> model_vocab_size(const std::string& model_dir) {
  const auto rows = config_vocab_size(model_dir);
  const auto known = tokenizer_size(model_dir);
  // The smaller bound holds: with 1000 output rows and 990 known tokens, ids from 990 up are
  // refused. With one source missing the other decides alone, and with neither the id range goes
  // unchecked.
  if (rows && known) return std::min(*rows, *known);
  return rows ? rows : known;
}

// Unsigned addition wraps, so a sum below `a` shows an overflow: UINT64_MAX + 1 gives 0 and is
// held at UINT64_MAX. A byte total therefore cannot wrap round to a small value and slip under a
// limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

}  // namespace

std::string_view tools_compat_mode_name(ToolsCompatMode mode) {
  switch (mode) {
    case ToolsCompatMode::Reject: return "Reject";
    case ToolsCompatMode::Strip: return "Strip";
    case ToolsCompatMode::StripAndInject: return "StripAndInject";
  }
  return "Strip";
}

// Case and outer blanks do not matter, so " Strict " means Reject. An unknown value is logged and
// treated as strip rather than stopping the server.
ToolsCompatMode parse_tools_compat_mode(std::optional<std::string_view> value) {
  const std::string v = value ? ascii_lower(trim(*value)) : std::string();
  if (v.empty() || v == "strip") return ToolsCompatMode::Strip;
  if (v == "reject" || v == "strict") return ToolsCompatMode::Reject;
  if (v == "inject" || v == "soft" || v == "strip_inject" || v == "strip-inject") {
    return ToolsCompatMode::StripAndInject;
  }
  log::warn("tarvel::server::openai_tools_compat",
            "Unknown VESMAR_OPENAI_TOOLS=" + loggable_text(v) + "; falling back to strip");
  return ToolsCompatMode::Strip;
}

// Knows no inject spellings: "inject" is an unknown value here and falls back to strip.
ResponseFormatCompatMode parse_response_format_compat_mode(std::optional<std::string_view> value) {
  const std::string v = value ? ascii_lower(trim(*value)) : std::string();
  if (v.empty() || v == "strip") return ResponseFormatCompatMode::Strip;
  if (v == "reject" || v == "strict") return ResponseFormatCompatMode::Reject;
  log::warn("tarvel::server::openai_response_format_compat",
            "Unknown VESMAR_OPENAI_RESPONSE_FORMAT=" + loggable_text(v) + "; falling back to strip");
  return ResponseFormatCompatMode::Strip;
}

ToolsCompatMode tools_compat_mode() {
  // C++ runs this initialiser once even when several threads arrive together; a later change of
  // the environment has no effect.
  static const ToolsCompatMode mode = [] {
    const char* v = std::getenv("VESMAR_OPENAI_TOOLS");
    return parse_tools_compat_mode(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return mode;
}

ResponseFormatCompatMode response_format_compat_mode() {
  static const ResponseFormatCompatMode mode = [] {
    const char* v = std::getenv("VESMAR_OPENAI_RESPONSE_FORMAT");
    return parse_response_format_compat_mode(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return mode;
}

// Under Reject the request is left untouched and the first match of tools, tool_choice, functions
// names the field. The other modes do not refuse anything.
std::optional<ErrorDetail> apply_tools_compat(ChatCompletionRequest& r, ToolsCompatMode mode) {
  const bool tools = tools_present(r);
  const bool choice = tool_choice_present(r);
  const bool functions = functions_present(r);
  if (mode == ToolsCompatMode::Reject) {
    if (tools) {
      return invalid_request("tools / function calling is not supported on this server", "tools", kUnsupported);
    }
    if (choice) {
      return invalid_request("tool_choice is not supported except the string \"none\"", "tool_choice", kUnsupported);
    }
    if (functions) return invalid_request("functions (legacy) is not supported", "functions", kUnsupported);
    return std::nullopt;
  }
  // Has to run before r.tools is emptied below. Legacy functions are removed without being
  // injected.
  if (mode == ToolsCompatMode::StripAndInject && tools) inject_tools(r);
  const std::string name(tools_compat_mode_name(mode));
  if (tools) log::debug("vesmar::openai_compat", "stripping non-empty `tools` per " + name + " policy");
  if (functions) {
    log::debug("vesmar::openai_compat", "stripping non-empty legacy `functions` per " + name + " policy");
  }
  r.tools = std::vector<json>{};
  r.functions = std::vector<json>{};
  // A null or "none" choice was not counted as present and stays in the request.
  if (choice) r.tool_choice.reset();
  return std::nullopt;
}

std::optional<ErrorDetail> apply_response_format_compat(ChatCompletionRequest& r,
                                                        ResponseFormatCompatMode mode) {
  if (!r.response_format || !r.response_format->is_object()) return std::nullopt;
  auto it = r.response_format->find("type");
  if (it == r.response_format->end()) return std::nullopt;
  if (it->is_string() && it->get<std::string>() == "text") return std::nullopt;
  // A type that is not a string appears as '' in the refusal and is stripped without a log line.
  const std::string type = it->is_string() ? it->get<std::string>() : std::string();
  if (mode == ResponseFormatCompatMode::Reject) {
    return invalid_request("response_format type '" + type + "' is not supported (only default text)",
                           "response_format", "unsupported_value");
  }
  if (it->is_string()) {
    log::debug("vesmar::openai_compat", "stripping response_format type '" + loggable_text(type) + "' per strip policy");
  }
  // The whole format goes, including a schema sent with it, so a json_schema request is answered
  // as plain text under strip.
  r.response_format.reset();
  return std::nullopt;
}

std::optional<ErrorDetail> check_n(const ChatCompletionRequest& r) {
  if (r.n == 1) return std::nullopt;
  if (r.n == 0) return invalid_request("n must be >= 1", "n", "integer_below_min_value");
  return invalid_request("Only n=1 is supported (multiple chat completions are not implemented)", "n",
                         "unsupported_value");
}

std::optional<ErrorDetail> check_sampling_ranges(const SamplingFields& r) {
  for (const auto& [field, value] : {std::pair{"temperature", r.temperature_sent}, std::pair{"top_p", r.top_p_sent}}) {
    if (auto refusal = sampling_range_error(field, value)) {
      // Both ranges begin at 0, so the sign tells which end was passed: -0.1 is below the minimum,
      // a temperature of 2.5 above the maximum.
      return invalid_request(std::move(*refusal), field,
                             value < 0 ? "decimal_below_min_value" : "decimal_above_max_value");
    }
  }
  return std::nullopt;
}

std::optional<ErrorDetail> check_logit_bias(const std::optional<std::map<std::string, double>>& bias,
                                            const std::optional<std::string>& model_dir) {
  if (!bias || bias->empty()) return std::nullopt;
  if (bias->size() > kMaxLogitBiasEntries) {
    return logit_bias_error("logit_bias has " + std::to_string(bias->size()) + " entries; at most " +
                            std::to_string(kMaxLogitBiasEntries) + " are allowed");
  }
  // The files are read once for the whole map, and only after the cheap entry count has passed.
  const auto vocab = model_dir ? model_vocab_size(*model_dir) : std::nullopt;
  for (const auto& [key, value] : *bias) {
    // INT32_MAX, 2147483647, has ten digits, so a longer key is refused unparsed, even one padded
    // with zeros. Ten digits may still exceed it, as 2147483648 does, hence the second test.
    const auto id = key.size() <= 10 ? parse_u64(key) : std::nullopt;
    if (!id || *id > INT32_MAX) return logit_bias_error("logit_bias keys must be token ids (decimal integers)");
    if (!std::isfinite(value)) return logit_bias_error("logit_bias value for token " + key + " is not a finite number");
    // Ids start at 0: with a vocabulary of 32000 the id 31999 passes and 32000 does not.
    if (vocab && *id >= *vocab) {
      return logit_bias_error("logit_bias token id " + key + " is outside the model's vocabulary of " +
                              std::to_string(*vocab) + " tokens");
    }
  }
  return std::nullopt;
}

bool image_input_enabled(std::optional<std::string_view> vlm_header) {
  auto on = [](std::string_view v) {
    const std::string s = ascii_lower(trim(v));
    return s == "1" || s == "true" || s == "yes" || s == "on";
  };
  // The variable can only switch images on. With it set to "0" the header still decides, and it is
  // read again at each call.
  if (const char* env = std::getenv("VESMAR_HTTP_VLM"); env != nullptr && on(env)) return true;
  return vlm_header && on(*vlm_header);
}

ConvertResult convert_messages(const std::vector<ChatMessage>& messages, bool image_input) {
  ConvertedMessages out;
  for (const auto& m : messages) {
    std::string text;
    std::vector<std::string> urls;
    const bool part_list = m.content && std::holds_alternative<std::vector<json>>(*m.content);
    if (m.content && !part_list) {
      text = std::get<std::string>(*m.content);
    } else if (part_list) {
      PartWalk walk = walk_parts(std::get<std::vector<json>>(*m.content));
      if (walk.error) return {std::nullopt, std::move(walk.error)};
      text = std::move(walk.text);
      urls = std::move(walk.image_urls);
    }
    // Runs before the bytes are counted, so that the call and result markers count as text too.
    text = flatten_agent_turn(m, std::move(text));
    out.text_bytes = saturating_add(out.text_bytes, text.size());

    IpcChatMessage converted{m.role, text, std::nullopt};
    if (!urls.empty()) {
      // Asked only once a URL was found; part lists that hold just text pass with image input off.
      if (!image_input) {
        return {std::nullopt,
                message_error("multimodal image input is disabled; set VESMAR_HTTP_VLM=1 or header "
                              "x-vesmar-http-vlm: 1",
                              "multimodal_http_disabled")};
      }
      auto& files = converted.files.emplace();
      for (const auto& url : urls) {
        // Gets the bytes counted so far, those of earlier messages included, because the
        // attachment limit covers the whole request.
        auto part = image_url_to_file_part(url, out.attachment_bytes);
        if (auto* err = std::get_if<ErrorDetail>(&part)) return {std::nullopt, std::move(*err)};
        auto& file = std::get<IpcFilePart>(part);
        const std::uint64_t len = file.data.size();
        const std::uint64_t cap = (std::uint64_t{1} << 62) - 1;
        // Estimates the decoded size as three quarters of the data length, the base64 ratio: 4000
        // characters count as 3000 bytes. The cap keeps the multiplication by 3 from overflowing.
        const std::uint64_t times3 = len > cap / 3 ? cap : len * 3;
        out.attachment_bytes = saturating_add(out.attachment_bytes, times3 / 4);
        // Stop at the first part past the limit instead of reading the rest.
        if (auto refusal = attachment_total_error(out.attachment_bytes)) return {std::nullopt, std::move(*refusal)};
        files.push_back(std::move(file));
      }
      out.has_images = true;
    }
    // Pushed together with the entry of out.messages, so both lists hold the same message at the
    // same index.
    out.raw_messages.push_back(raw_message(m, text, part_list && !urls.empty()));
    out.messages.push_back(std::move(converted));
  }
  return {std::move(out), std::nullopt};
}

// Empty strings are dropped: ["", "END"] gives ["END"], while "" or [] gives nullopt, the same as
// no stop at all.
std::optional<std::vector<std::string>> stop_sequences(const std::optional<StopSequence>& stop) {
  if (!stop) return std::nullopt;
  std::vector<std::string> out;
  if (const auto* one = std::get_if<std::string>(&*stop)) {
    if (!one->empty()) out.push_back(*one);
  } else {
    for (const auto& s : std::get<std::vector<std::string>>(*stop)) {
      if (!s.empty()) out.push_back(s);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string truncate_compat_json(std::string text) {
  if (text.size() <= kCompatJsonCap) return text;
  // The text is longer than the cap, so text[cut] exists. If a three-byte character starts at byte
  // 23999, the cut moves from 24000 to 23999 and drops that character whole.
  std::size_t cut = kCompatJsonCap;
  // Step back to the start of the character that straddles the cut.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\n...[truncated]";
  return text;
}

// An empty list means no restriction. Otherwise the id must match exactly, letter case included.
bool key_allows_model(const std::vector<std::string>& allowed_models, std::string_view model) {
  if (allowed_models.empty()) return true;
  return std::find(allowed_models.begin(), allowed_models.end(), model) != allowed_models.end();
}

// Blank and "default" in any letter case mean no particular model. Other ids come back trimmed,
// with their case kept.
std::optional<std::string> model_id_unless_default(std::string_view model) {
  const std::string t(trim(model));
  if (t.empty() || ascii_lower(t) == "default") return std::nullopt;
  return t;
}

}  // namespace norvix
