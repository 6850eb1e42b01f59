// Size limits of one chat request: message count, attachment bytes and the
// weighted prompt size. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvix {

inline constexpr std::uint64_t kMaxChatMessages = 128;
inline constexpr std::uint64_t kMaxAttachmentBytes = 48ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxWeightedPromptBytes = 52ull * 1024 * 1024;

// nullopt when the request fits, else the bilingual refusal text.
std::optional<std::string> check_chat_request_limits(std::uint64_t message_count,
                                                     std::uint64_t weighted_bytes,
                                                     std::uint64_t attachment_bytes);

}  // namespace norvix
