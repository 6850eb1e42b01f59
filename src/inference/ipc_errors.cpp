/*
 * Classifies worker error texts and condenses the attachments of chat messages for the log. An
 * error text may carry a code before its first "|"; the refusal check compares that code whole,
 * while the application-error check searches the entire text. For the log, the files of the last
 * user message become records, which are then summed and serialised, with payloads represented by
 * their sizes.
 */
#include "inference/ipc_errors.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "base/log.h"

namespace norvix {
namespace {

// The prefix must be lower case, since only the text is lowered; a text shorter than the prefix
// never matches.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return ascii_lower(text.substr(0, prefix.size())) == prefix;
}

constexpr std::array<std::string_view, 7> kProtocolFailureMarks = {
    "worker gen JSON", "worker batch JSON", "worker load JSON", "worker ping:",
    "worker_desync",   "unexpected EOF",    "IPC JSON 行解析失败"};

// Codes of a worker's answer that refuse the request itself.
constexpr std::array<std::string_view, 2> kRequestRefusalCodes = {"mlx_vlm_runtime", "invalid_logit_bias"};

constexpr std::array<std::string_view, 3> kMediaKinds = {"image", "video", "audio"};
constexpr std::array<std::string_view, 3> kMediaMimePrefixes = {"image/", "video/", "audio/"};

}  // namespace

// The code must hold no "|", because error_code_of splits at the first one; the message may.
std::string coded_error(std::string_view code, std::string_view message) {
  std::string out(code);
  out += '|';
  out += message;
  return out;
}

// The result views error_text and must not outlive it.
std::string_view error_code_of(std::string_view error_text) {
  const auto bar = error_text.find('|');
  return bar == std::string_view::npos ? std::string_view{} : error_text.substr(0, bar);
}

bool is_worker_application_error(std::string_view e) {
  if (contains(e, "path mismatch") || contains(e, "not running")) return true;
  // Tested before the bar, so "unexpected EOF|x" counts as a protocol failure despite its "|".
  for (auto mark : kProtocolFailureMarks)
    if (contains(e, mark)) return false;
  return contains(e, "|");
}

// A text without a bar has an empty code and matches no refusal.
bool is_request_refusal(std::string_view e) {
  const auto code = error_code_of(e);
  for (auto refusal : kRequestRefusalCodes)
    if (code == refusal) return true;
  return false;
}

bool is_image_part(const IpcFilePart& part) {
  return ascii_lower(part.kind) == "image" || starts_with_ci(part.mime, "image/");
}

bool attachments_have_media(const std::vector<ChatAttachmentPartLog>& parts) {
  for (const auto& p : parts) {
    const auto kind = ascii_lower(p.kind);
    for (auto k : kMediaKinds)
      if (kind == k) return true;
    for (auto prefix : kMediaMimePrefixes)
      if (starts_with_ci(p.mime, prefix)) return true;
  }
  return false;
}

std::vector<ChatAttachmentPartLog> last_user_attachment_logs(const std::vector<IpcChatMessage>& messages) {
  std::vector<ChatAttachmentPartLog> out;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (ascii_lower(it->role) != "user") continue;
    // The newest user message decides alone: without files the result is empty, and older messages
    // are not searched.
    if (!it->files) return out;
    std::uint64_t index = 0;
    for (const auto& f : *it->files) {
      ChatAttachmentPartLog log;
      log.index = index++;
      log.kind = f.kind;
      log.mime = f.mime;
      if (f.name) log.name = std::string(utf8_prefix(*f.name, 200));
      log.b64_chars = f.data.size();
      // Four base64 characters carry three bytes, so 8 give 6; padding is not deducted, so "QUI="
      // counts as 3 instead of 2. Above UINT64_MAX / 3 the multiplication would wrap, hence the
      // fixed ceiling.
      log.decoded_est_bytes = log.b64_chars > UINT64_MAX / 3 ? UINT64_MAX / 4 : log.b64_chars * 3 / 4;
      out.push_back(std::move(log));
    }
    return out;
  }
  return out;
}

AttachmentLogSummary serialize_attachment_part_logs(const std::vector<ChatAttachmentPartLog>& parts) {
  AttachmentLogSummary s;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& p : parts) {
    ++s.count;
    s.b64_chars += p.b64_chars;
    s.decoded_est_bytes += p.decoded_est_bytes;
    nlohmann::ordered_json o;
    o["index"] = p.index;
    o["kind"] = p.kind;
    o["mime"] = p.mime;
    if (p.name) o["name"] = *p.name;
    o["b64_chars"] = p.b64_chars;
    o["decoded_est_bytes"] = p.decoded_est_bytes;
    arr.push_back(std::move(o));
  }
  // With the replace handler, invalid UTF-8 in a kind, type or name becomes a replacement
  // character; the default handler would throw.
  s.json = arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return s;
}

void log_attachment_summary(std::string_view message, std::string_view phase,
                            const std::optional<std::string>& trace_id,
                            const std::vector<IpcChatMessage>& messages) {
  const auto parts = last_user_attachment_logs(messages);
  const auto summary = serialize_attachment_part_logs(parts);
  NVX_LOG_INFO("session_chat", message,
               {{"phase", phase},
                {"ipc_trace", trace_id ? *trace_id : std::string("-")},
                {"last_user_attachment_count", summary.count},
                {"last_user_attachment_b64_chars", summary.b64_chars},
                {"last_user_attachment_decoded_est", summary.decoded_est_bytes},
                {"last_user_multimodal", attachments_have_media(parts)},
                {"attachment_detail_json", summary.json}});
}

std::string output_tail_preview(std::string_view text) { return tail_with_ellipsis(trim(text), 120); }

}  // namespace norvix
