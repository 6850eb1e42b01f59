/*
 * Compares three totals supplied by the caller with fixed caps, one after another, and words a
 * refusal for the first cap exceeded, so a request over several caps is told of only one.
 */
#include "server/inference_limits.h"

namespace norvix {

std::optional<std::string> check_chat_request_limits(std::uint64_t message_count,
                                                     std::uint64_t weighted_bytes,
                                                     std::uint64_t attachment_bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // The cap itself still passes: 128 messages are accepted, 129 refused.
  if (message_count > kMaxChatMessages) {
    const std::string n = std::to_string(message_count);
    const std::string cap = std::to_string(kMaxChatMessages);
    return "Too many messages (" + n + " > " + cap +
           "). Start a new chat or clear history. / 消息条数过多（" + n + " > " + cap +
           "），请新建会话或清空历史。";
  }
  if (attachment_bytes > kMaxAttachmentBytes) {
    // Division drops the fraction, so 50.9 MiB reads as 50.
    const std::string mib = std::to_string(attachment_bytes / kMiB);
    // The 48 here is literal text and must change together with kMaxAttachmentBytes.
    return "Attachments too large (estimated decoded ~" + mib +
           " MiB > limit ~48 MiB). Remove or shrink files. / 附件总体积过大（估算解码约 " + mib +
           " MiB，上限约 48 MiB），请减少或缩小文件。";
  }
  if (weighted_bytes > kMaxWeightedPromptBytes) {
    const std::string mib = std::to_string(weighted_bytes / kMiB);
    // Likewise, 52 repeats kMaxWeightedPromptBytes by hand, in both languages.
    return "Prompt too large (weighted ~" + mib +
           " MiB > limit ~52 MiB). Shorten the conversation or reduce attachments. / 上下文过大（加权约 " +
           mib + " MiB，上限约 52 MiB），请缩短对话或减少附件。";
  }
  return std::nullopt;
}

}  // namespace norvix
