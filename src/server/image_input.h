// Image URLs of chat content parts turned into worker attachments: base64
// data URLs, and local files confined to VESMAR_HTTP_IMAGE_LOCAL_ROOT. Remote
// URLs are never fetched. Safe from any connection task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "inference/ipc_messages.h"
#include "server/error_response.h"

namespace norvix {

// Largest local image file read (the request's attachment limit).
inline constexpr std::uint64_t kMaxLocalImageBytes = 48ull * 1024 * 1024;

// `attached_before` is the decoded size of the request's earlier attachments:
// a local file that would take the total past the request's attachment limit
// is refused by its size, before it is read.
std::variant<IpcFilePart, ErrorDetail> image_url_to_file_part(const std::string& url,
                                                              std::uint64_t attached_before = 0);

// The refusal of a request whose attachments total `attachment_bytes` when
// that is past the limit, else nullopt.
std::optional<ErrorDetail> attachment_total_error(std::uint64_t attachment_bytes);

}  // namespace norvix
