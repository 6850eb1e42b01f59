/*
 * Builds each image part as a bare JPEG payload first, then overwrites type and data when the
 * entry is a data URL; payloads are neither decoded nor checked.
 */
#include "inference/image_data_url.h"

#include <string_view>

#include "base/text.h"

namespace norvix {

std::vector<IpcFilePart> image_data_url_parts(const std::vector<std::string>& entries) {
  constexpr std::string_view kPrefix = "data:";
  std::vector<IpcFilePart> parts;
  for (const auto& entry : entries) {
    const std::string_view text = trim(entry);
    if (text.empty()) continue;
    IpcFilePart part{.kind = "image", .mime = "image/jpeg", .data = std::string(text), .name = std::nullopt};
    if (text.starts_with(kPrefix)) {
      const std::string_view rest = text.substr(kPrefix.size());
      const auto comma = rest.find(',');
      if (comma == std::string_view::npos) continue;
      const std::string_view header = rest.substr(0, comma);
      // Without a ";" find returns npos and substr keeps the whole header, so "image/png;base64"
      // and "image/png" both give "image/png".
      part.mime = std::string(header.substr(0, header.find(';')));
      part.data = std::string(rest.substr(comma + 1));
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace norvix
