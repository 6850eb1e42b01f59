// Image URLs of chat content parts turned into worker attachments: base64
// data URLs, and local files confined to VESMAR_HTTP_IMAGE_LOCAL_ROOT. Remote
// URLs are never fetched. Safe from any connection task.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "inference/ipc_messages.h"
#include "server/error_response.h"

namespace norvix {

// Largest local image file read (the request's attachment limit).
inline constexpr std::uint64_t kMaxLocalImageBytes = 48ull * 1024 * 1024;

std::variant<IpcFilePart, ErrorDetail> image_url_to_file_part(const std::string& url);

}  // namespace norvix
