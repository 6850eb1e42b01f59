/*
 * Translates between the backend's chat requests and the JSON that OpenAI-compatible servers take
 * and return. On the way out, a request becomes a chat or completion body, with pictures embedded
 * as data URLs when the vision server is the target. On the way back, a whole reply is read
 * through the usage and text helpers, while a streamed one is fed in raw pieces to the decoder,
 * which returns text deltas and leaves token counts and the finish reason in a shared,
 * mutex-guarded cell. Two further functions refuse undecodable or oversized pictures and cut
 * picture data out of text. Picture numbers agree between these two because both walk messages and
 * files in the same order and apply the same picture test.
 */
#include "server/official_upstream.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "base/base64.h"
#include "base/json_bounded.h"
#include "base/text.h"
#include "base/tokens.h"
#include "server/inference_limits.h"
#include "server/picture_size.h"

namespace norvix {

using nlohmann::json;

namespace {

// A float option as the shortest decimal that reads back, so 0.7f goes out as 0.7.
json float_json(float value) {
  // Widening the float directly would put 0.699999988079071 in the body for 0.7f; going through
  // its shortest text and parsing that as a double avoids the extra digits.
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return json(std::stod(std::string(buf, end)));
}

// Gives nullopt for a missing, negative or non-integer count, so the caller picks the fallback:
// zero in some places, an estimate in another.
std::optional<std::uint32_t> token_count(const json& usage, const char* key) {
  const auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The returned pointer refers into `reply`, which must outlive it. A "usage" of null is treated
// like an absent one.
const json* usage_of(const json& reply) {
  if (!reply.is_object()) return nullptr;
  const auto it = reply.find("usage");
  return it != reply.end() && it->is_object() ? &*it : nullptr;
}

// Finds choices[0].<member>.content, where the member is "message" in a whole reply and "delta" in
// a stream chunk. Each level is checked, since an empty "choices" array is normal in a chunk that
// carries just usage. The result points into `value` and may itself be a JSON null, so callers
// still test its type.
const json* first_choice_member(const json& value, const char* member) {
  if (!value.is_object()) return nullptr;
  const auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty()) return nullptr;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return nullptr;
  const auto inner = first.find(member);
  if (inner == first.end() || !inner->is_object()) return nullptr;
  const auto content = inner->find("content");
  return content == inner->end() ? nullptr : &*content;
}

// The prefix test ignores case, so "IMAGE/PNG" counts. Numbering, pairing and size checks all rely
// on this one test; a second, differing test would shift picture numbers.
bool is_picture_part(const IpcFilePart& f) { return ascii_lower(f.mime).rfind("image/", 0) == 0; }

std::string data_url(const IpcFilePart& f) { return "data:" + f.mime + ";base64," + f.data; }

// A message without a file list keeps plain string content. With one, the content turns into an
// array: the text part first, then the pictures in file order; files that are not pictures are
// left out.
json vision_messages(const std::vector<IpcChatMessage>& messages) {
  json out = json::array();
  for (const auto& m : messages) {
    if (!m.files) {
      out.push_back({{"role", m.role}, {"content", m.content}});
      continue;
    }
    json parts = json::array({{{"type", "text"}, {"text", m.content}}});
    for (const auto& f : *m.files) {
      if (!is_picture_part(f)) continue;
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(f)}}}});
    }
    out.push_back({{"role", m.role}, {"content", std::move(parts)}});
  }
  return out;
}

// The caller's messages as sent, except that each picture part (every part
// but text) becomes the data URL of the picture the core read and checked
// for it, in conversation order: the server is never handed a path or URL
// that it would open by itself. nullopt when the parts and the pictures do
// not pair up.
std::optional<json> raw_messages_with_checked_pictures(const std::vector<json>& raw,
                                                       const std::vector<IpcChatMessage>& messages) {
  // These pointers refer into `messages`, which must stay unchanged until the data URLs are built.
  std::vector<const IpcFilePart*> pictures;
  for (const auto& m : messages) {
    if (!m.files) continue;
    for (const auto& f : *m.files) {
      if (is_picture_part(f)) pictures.push_back(&f);
    }
  }
  std::size_t next = 0;
  json out = json::array();
  for (const auto& m : raw) {
    const auto content = m.is_object() ? m.find("content") : m.end();
    // For a non-object, `content` is just the end iterator, so the object test has to come first.
    // Messages whose content is not an array hold no parts to replace and are copied whole.
    if (!m.is_object() || content == m.end() || !content->is_array()) {
      out.push_back(m);
      continue;
    }
    json message = json::object();
    for (const auto& [key, value] : m.items()) {
      if (key != "content") message[key] = value;
    }
    json parts = json::array();
    for (const auto& part : *content) {
      const auto type = part.is_object() ? part.find("type") : part.end();
      if (part.is_object() && type != part.end() && *type == "text") {
        parts.push_back(part);
        continue;
      }
      // More picture parts than checked pictures: with two parts and one picture, the second part
      // finds `next` at 1 and the pairing is given up. The caller then builds the messages from
      // the checked ones instead.
      if (next == pictures.size()) return std::nullopt;
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(*pictures[next++])}}}});
    }
    message["content"] = std::move(parts);
    out.push_back(std::move(message));
  }
  // Leftover pictures mean the pairing is off as well, even though each part found a partner.
  if (next != pictures.size()) return std::nullopt;
  return out;
}

std::string picture_label(int n, const IpcFilePart& f) {
  return "image " + std::to_string(n) + (f.name ? " (" + *f.name + ")" : std::string());
}

// The standard alphabet with padding. The URL-safe characters '-' and '_' are not in it, so they
// end a run.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Where the payload of a base64 data URL starting at `at` begins: "data:",
// a short header without blanks or quotes that holds ";base64", a comma.
std::optional<std::size_t> data_url_payload(std::string_view text, std::size_t at) {
  // The letter or digit test keeps the tail of a word such as "metadata:" from being taken for the
  // start of a URL.
  if (text.substr(at, 5) != "data:" || (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1])))) {
    return std::nullopt;
  }
  // The comma must come within 256 characters, which bounds the search at each "data:". For
  // "data:image/png;base64,AAAA" at 0 the comma is at 16 in the header, so the payload begins at 0
  // + 5 + 16 + 1 = 22.
  const auto header = text.substr(at + 5, 256);
  const auto comma = header.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto head = header.substr(0, comma);
  if (head.find_first_of(" \t\r\n\"'") != std::string_view::npos || ascii_lower(head).find(";base64") == std::string::npos) {
    return std::nullopt;
  }
  return at + 5 + comma + 1;
}

// The pictures' base64 payloads, in conversation order.
std::vector<std::string_view> picture_payloads(const std::vector<IpcChatMessage>& messages) {
  std::vector<std::string_view> out;
  for (const auto& m : messages) {
    if (!m.files) continue;
    for (const auto& f : *m.files) {
      if (is_picture_part(f)) out.push_back(f.data);
    }
  }
  return out;
}

}  // namespace

// Returns the reason for the first picture that fails, or nullopt when all pass. The limit applies
// to the sum over the whole conversation, so a small picture can be the one refused after larger
// ones.
std::optional<std::string> refused_picture(const std::vector<IpcChatMessage>& messages) {
  int n = 0;
  std::uint64_t pixel_bytes = 0;
  for (const auto& m : messages) {
    if (!m.files) continue;
    for (const auto& f : *m.files) {
      if (!is_picture_part(f)) continue;
      ++n;
      // The whole picture: a later frame header may state a larger size.
      const auto bytes = base64_decode(f.data);
      // Invalid base64 and an unrecognized format both end up as an absent size and get the same
      // message.
      const auto size = bytes ? picture_size(*bytes) : std::nullopt;
      if (!size) return picture_label(n, f) + " cannot be decoded: its bytes are not a known picture format";
      // Below the limit so far, the sum cannot wrap once a huge area stands for itself.
      const std::uint64_t area = std::uint64_t{size->width} * size->height;
      // Three bytes are counted per pixel: a 4000x3000 picture has an area of 12,000,000 and adds
      // 36,000,000. An area already above the limit is not multiplied.
      pixel_bytes = area > kMaxAttachmentBytes ? area : pixel_bytes + area * 3;
      if (pixel_bytes > kMaxAttachmentBytes) {
        return picture_label(n, f) + " (" + std::to_string(size->width) + "x" + std::to_string(size->height) +
               ") exceeds the decoded image limit of " + std::to_string(kMaxAttachmentBytes) + " bytes";
      }
    }
  }
  return std::nullopt;
}

// Copies `text`, replacing payloads of the conversation's pictures with "<image N>" and other
// base64 data URLs with "<data URL>". Ordinary words are base64 runs too; those matching no
// picture are copied unchanged.
std::string without_picture_data(std::string_view text, const std::vector<IpcChatMessage>& messages) {
  // How many leading base64 characters tell the pictures apart.
  constexpr std::size_t kMinRun = 64;
  const auto payloads = picture_payloads(messages);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A data URL: its header up to the comma, then the payload.
    std::size_t start = i;
    std::size_t run = i;
    bool data_url = false;
    // The URL test must precede the run test: "data" consists of base64 characters, so it would
    // otherwise be copied as a plain run and the header would be lost.
    if (auto payload_at = data_url_payload(text, i)) {
      data_url = true;
      run = *payload_at;
    } else if (!is_base64_char(text[i]) || (i > 0 && is_base64_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    std::size_t end = run;
    while (end < text.size() && is_base64_char(text[end])) ++end;
    const auto payload = text.substr(run, end - run);
    std::optional<std::size_t> which;
    for (std::size_t k = 0; k < payloads.size() && !which; ++k) {
      const auto wanted = payloads[k].substr(0, kMinRun);
      // Comparing just the leading characters still recognizes a payload that was cut off later
      // on. Pictures sharing that prefix get the number of the first. An empty payload is skipped
      // because it would match any run.
      if (!wanted.empty() && payload.starts_with(wanted)) which = k;
    }
    if (which) {
      out += "<image " + std::to_string(*which + 1) + ">";
    } else if (data_url) {
      out += "<data URL>";
    } else {
      out.append(text.substr(start, end - start));
    }
    i = std::max(end, start + 1);
  }
  return out;
}

// "choices"[0]."finish_reason" when it is "stop" or "length".
std::optional<std::string> finish_reason_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return std::nullopt;
  }
  const auto reason = (*choices)[0].find("finish_reason");
  if (reason == (*choices)[0].end() || !reason->is_string()) return std::nullopt;
  const auto& text = reason->get_ref<const std::string&>();
  if (text != "stop" && text != "length") return std::nullopt;
  return text;
}

// If the raw messages are absent or cannot be paired, the vision body falls back to the checked
// messages. The text body sends role and content alone, without files.
json official_chat_body(const BackendChatRequest& request, bool vision, bool stream) {
  const auto& o = request.options;
  json messages = json::array();
  auto raw = vision && request.raw_messages ? raw_messages_with_checked_pictures(*request.raw_messages, request.messages)
                                            : std::nullopt;
  if (raw) {
    messages = std::move(*raw);
  } else if (vision) {
    messages = vision_messages(request.messages);
  } else {
    for (const auto& m : request.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
  }
  // An absent penalty goes out as 0.0 (none): mlx_lm.server refuses null there.
  const json penalty_default = json(0.0);
  json body = {
      {"model", request.model_path.value_or("default")},
      {"messages", std::move(messages)},
      {"stream", stream},
      {"max_tokens", request.max_tokens},
      {"temperature", float_json(o.temperature.value_or(0.7f))},
      {"top_p", float_json(o.top_p.value_or(0.9f))},
      {"stop", o.stop ? json(*o.stop) : json(nullptr)},
      {"logit_bias", o.logit_bias ? json(*o.logit_bias) : json(nullptr)},
      {"frequency_penalty", o.frequency_penalty ? float_json(*o.frequency_penalty) : penalty_default},
      {"presence_penalty", o.presence_penalty ? float_json(*o.presence_penalty) : penalty_default},
  };
  // Asks for token counts in the stream, which the decoder stores in the shared cell.
  if (stream) body["stream_options"] = {{"include_usage", true}};
  return body;
}

// Reuses the chat body so that sampling options and defaults stay the same for both endpoints;
// just "messages" gives way to "prompt".
json official_completion_body(const BackendChatRequest& request, const std::string& prompt) {
  auto body = official_chat_body(request, false, false);
  body.erase("messages");
  body["prompt"] = prompt;
  return body;
}

std::uint32_t usage_prompt_tokens(const json& reply) {
  const auto* usage = usage_of(reply);
  return usage ? token_count(*usage, "prompt_tokens").value_or(0) : 0;
}

// A reported count wins, even zero; the estimate from `text` is used when the count is missing or
// unusable.
std::uint32_t usage_completion_tokens(const json& reply, std::string_view text) {
  const auto* usage = usage_of(reply);
  if (usage) {
    if (auto n = token_count(*usage, "completion_tokens")) return *n;
  }
  return estimate_tokens(text);
}

// Accepts string content or an array of parts, whose "text" strings are joined without a
// separator. Other shapes, null included, give an empty string.
std::string official_reply_text(const json& reply) {
  const auto* content = first_choice_member(reply, "message");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string joined;
  if (content->is_array()) {
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const auto t = part.find("text");
      if (t != part.end() && t->is_string()) joined += t->get_ref<const std::string&>();
    }
  }
  return joined;
}

OfficialStreamDecoder::OfficialStreamDecoder(bool vision, std::shared_ptr<StreamUsageCell> usage)
    : vision_(vision), usage_(std::move(usage)) {}

// Network pieces may split a line anywhere, so an unfinished tail stays in `buffer_` until its
// newline arrives. Consumed lines are erased after the loop, because `line` works on views into
// the buffer. Once "[DONE]" is seen, no further line is decoded.
std::vector<std::string> OfficialStreamDecoder::feed(std::string_view bytes) {
  std::vector<std::string> out;
  buffer_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; !done_ && (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    line(trim(std::string_view(buffer_).substr(start, nl - start)), out);
  }
  buffer_.erase(0, start);
  return out;
}

void OfficialStreamDecoder::line(std::string_view text, std::vector<std::string>& out) {
  if (text.rfind("data:", 0) != 0) return;
  const auto payload = trim(text.substr(5));
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  const auto value = try_parse_json_bounded(payload);
  // A payload that does not parse is skipped and the stream goes on.
  if (!value) return;
  // Usage and finish reason are recorded before the delta is looked at, since chunks carrying them
  // often have no content and return early below. A later usage object replaces the earlier one.
  if (const auto* usage = usage_of(*value); usage && usage_) {
    std::lock_guard lock(usage_->mu);
    usage_->usage = std::make_pair(token_count(*usage, "prompt_tokens").value_or(0),
                                   token_count(*usage, "completion_tokens").value_or(0));
  }
  if (auto reason = finish_reason_of(*value); reason && usage_) {
    std::lock_guard lock(usage_->mu);
    usage_->finish_reason = std::move(reason);
  }
  const auto* content = first_choice_member(*value, "delta");
  if (content == nullptr) return;
  if (content->is_string()) {
    if (!content->get_ref<const std::string&>().empty()) out.push_back(content->get<std::string>());
    return;
  }
  // Content given as an array of parts is read for the vision server alone; each non-empty text
  // becomes its own delta.
  if (!vision_ || !content->is_array()) return;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    const auto t = part.find("text");
    if (t != part.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) out.push_back(*t);
  }
}

}  // namespace norvix
