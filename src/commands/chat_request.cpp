/*
 * Turns the JSON messages of a chat call into typed ones and answers the questions asked before
 * the router runs: how big the request is, whether it carries media, which model key applies and
 * how many tokens it may produce. The readers nest, list to message to file, and hand back an
 * error text, or nothing on success. Sizes are estimated from the base64 length without decoding.
 * Attachment questions look only at the last user message, while text is counted over the whole
 * conversation. Nothing here keeps state between calls.
 */
#include "commands/chat_request.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "commands/arguments.h"
#include "inference/ipc_errors.h"
#include "inference/mlx_profile.h"
#include "server/inference_limits.h"

namespace norvix::commands {

namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// Equals the largest 64-bit value divided by 4, rounded down: what the 3/4 formula gives at the
// last length whose product still fits. The estimate therefore never drops as the length grows.
constexpr std::uint64_t kOverflowEstimate = (std::uint64_t{1} << 62) - 1;

// Stops at the maximum instead of wrapping; a wrapped sum would look small and could slip under a
// limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }

// Four base64 characters hold three bytes, so 1000 characters count as 750. Padding isn't
// subtracted, which can put the estimate a byte or two high.
std::uint64_t decoded_estimate(std::uint64_t b64_chars) {
  return b64_chars > kMax64 / 3 ? kOverflowEstimate : b64_chars * 3 / 4;
}

// The role is matched without regard to case. The result points into the caller's vector, so it is
// valid only while that is unchanged, and is null when no user message exists. If the newest user
// message has no files, those of earlier ones are not considered.
const IpcChatMessage* last_user_message(const std::vector<IpcChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (ascii_lower(it->role) == "user") return &*it;
  }
  return nullptr;
}

std::optional<std::string> read_file(const Json& value, IpcFilePart& file) {
  static constexpr std::array<std::string_view, 4> kFields = {"kind", "mime", "data", "name"};
  return read_record(value, "ChatFilePayload", kFields, 3, [&](std::string_view key, const Json& v) {
    if (key == "kind") return read_text_field(v, file.kind);
    if (key == "mime") return read_text_field(v, file.mime);
    if (key == "data") return read_text_field(v, file.data);
    // Created only when the key is seen, so a file without a name keeps an absent one, not an
    // empty one.
    file.name.emplace();
    return read_text_field(v, *file.name);
  });
}

std::optional<std::string> read_message(const Json& value, IpcChatMessage& message) {
  static constexpr std::array<std::string_view, 3> kFields = {"role", "content", "files"};
  return read_record(value, "ChatMessage", kFields, 2, [&](std::string_view key, const Json& v) {
    if (key == "role") return read_text_field(v, message.role);
    if (key == "content") return read_text_field(v, message.content);
    if (!v.is_array()) return kind_mismatch(ArgKind::RecordList, v);
    // An empty array still creates the list, so "no files key" and "no files in it" stay distinct.
    // The first bad file ends the reading with its reason.
    message.files.emplace();
    message.files->reserve(v.size());
    for (const Json& item : v) {
      if (auto why = read_file(item, message.files->emplace_back())) return why;
    }
    // Spelled out because the lambda deduces its return type: a plain std::nullopt would clash
    // with the other returns.
    return std::optional<std::string>();
  });
}

}  // namespace

std::optional<std::string> read_text_field(const Json& value, std::string& out) {
  // The kind is checked first because get throws on a value that isn't text; on a mismatch the
  // output is left untouched.
  if (auto why = kind_mismatch(ArgKind::Text, value)) return why;
  out = value.get<std::string>();
  return std::nullopt;
}

Result<std::vector<IpcChatMessage>, std::string> read_chat_messages(const Json& list) {
  return read_record_list<IpcChatMessage>(list, read_message);
}

// With contents of 10 and 20 bytes and one 1000-character file on the last user message,
// attachments come to 750 and the weighted size to 780. Content is counted in bytes, not
// characters.
ChatPayloadSize estimate_chat_payload(const std::vector<IpcChatMessage>& messages) {
  ChatPayloadSize size;
  if (const IpcChatMessage* last = last_user_message(messages); last && last->files) {
    for (const IpcFilePart& file : *last->files) {
      size.attachment_bytes = saturating_add(size.attachment_bytes, decoded_estimate(file.data.size()));
    }
  }
  for (const IpcChatMessage& message : messages) {
    size.weighted_bytes = saturating_add(size.weighted_bytes, message.content.size());
  }
  size.weighted_bytes = saturating_add(size.weighted_bytes, size.attachment_bytes);
  return size;
}

Status<AppError> estimate_and_check_chat_limits(const std::vector<IpcChatMessage>& messages) {
  const ChatPayloadSize size = estimate_chat_payload(messages);
  if (auto refusal = check_chat_request_limits(messages.size(), size.weighted_bytes, size.attachment_bytes)) {
    return Err(AppError::invalid_argument(std::move(*refusal)));
  }
  return {};
}

bool last_user_message_has_media(const std::vector<IpcChatMessage>& messages) {
  const IpcChatMessage* last = last_user_message(messages);
  if (last == nullptr || !last->files) return false;
  static constexpr std::array<std::string_view, 3> kMedia = {"image", "video", "audio"};
  return std::any_of(last->files->begin(), last->files->end(), [](const IpcFilePart& file) {
    const std::string kind = ascii_lower(file.kind);
    const std::string mime = ascii_lower(file.mime);
    return std::any_of(kMedia.begin(), kMedia.end(), [&](std::string_view media) {
      // The slash must follow directly: "image/png" matches, "imagery/x" and a bare "image" MIME
      // type do not. A matching kind is enough by itself, whatever the MIME type says.
      return kind == media || (mime.size() > media.size() && mime.starts_with(media) && mime[media.size()] == '/');
    });
  });
}

std::size_t last_user_file_count(const std::vector<IpcChatMessage>& messages) {
  const IpcChatMessage* last = last_user_message(messages);
  return last != nullptr && last->files ? last->files->size() : 0;
}

void log_chat_attachment_summary(bool warn, std::string_view phase, std::string_view trace_id,
                                 const std::vector<IpcChatMessage>& messages, std::string_view message) {
  // The parts are collected once and serve both the summary and the media flag, so the two
  // describe the same attachments.
  const auto parts = last_user_attachment_logs(messages);
  const auto summary = serialize_attachment_part_logs(parts);
  log::emit(warn ? log::Level::Warn : log::Level::Info, "session_chat", message,
            {{"phase", phase},
             {"trace_id", trace_id},
             {"last_user_attachment_count", summary.count},
             {"last_user_attachment_b64_chars", summary.b64_chars},
             {"last_user_attachment_decoded_est", summary.decoded_est_bytes},
             {"last_user_multimodal", attachments_have_media(parts)},
             {"attachment_detail_json", summary.json}});
}

// Later sources win: the environment or 8192, then the cached profile of a named model, then the
// caller's override. The result lies between 64 and 8192 in each mode. An override of 300 gives
// 300 for standard and quick, but 1024 for deep, since the doubled 600 is raised to the floor. An
// unknown mode counts as standard.
std::uint32_t resolve_max_tokens(const std::optional<std::string>& model_id, std::optional<std::uint32_t> override_tokens,
                                 const std::optional<std::string>& thinking_mode) {
  constexpr std::uint32_t kDefault = 8192, kFloor = 64, kQuickCap = 384, kDeepFloor = 1024;
  std::uint32_t budget = env_u32_exact("VESMAR_MAX_TOKENS").value_or(kDefault);
  if (model_id && !model_id->empty() && ascii_lower(*model_id) != "default") {
    if (auto profile = lookup_cached_mlx_profile(*model_id); profile && profile->max_tokens) budget = *profile->max_tokens;
  }
  if (override_tokens) budget = *override_tokens;
  budget = std::max(budget, kFloor);
  const std::string_view mode = thinking_mode ? std::string_view(*thinking_mode) : "standard";
  if (mode == "quick") return std::min(budget, kQuickCap);
  // The cap comes before the doubling, because doubling a very large 32-bit override would wrap
  // around.
  if (mode == "deep") return std::clamp(std::min(budget, kDefault) * 2, kDeepFloor, kDefault);
  return std::min(budget, kDefault);
}

// Absent, blank and "default" in any case all become no key. Otherwise only the outer spaces go: "
// My-Model " becomes "My-Model", its case kept.
std::optional<std::string> normalize_model_key(const std::optional<std::string>& model_id) {
  if (!model_id) return std::nullopt;
  const std::string_view trimmed = trim(*model_id);
  if (trimmed.empty() || ascii_lower(trimmed) == "default") return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint32_t> env_u32_exact(std::string_view name) {
  const auto raw = read_env(name);
  if (!raw) return std::nullopt;
  const auto value = parse_u64(*raw);
  // A number too large for 32 bits counts as unset; cast directly, 4294967296 would turn into 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace norvix::commands
