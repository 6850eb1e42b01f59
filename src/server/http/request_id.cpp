/*
 * Picks the text a request is known by: a client's value passes the byte check before it is
 * trimmed, and in every other case a random UUID takes its place.
 */
#include "server/http/request_id.h"

#include "base/text.h"
#include "base/uuid.h"

namespace norvix {

bool is_visible_header_text(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

void resolve_request_id(std::optional<std::string_view> incoming, std::string& out) {
  if (incoming && is_visible_header_text(*incoming)) {
    auto trimmed = trim(*incoming);
    if (!trimmed.empty()) {
      out.assign(trimmed);
      return;
    }
  }
  out.resize(36);
  // Fills the string in place, so the resize to 36 characters must come first.
  random_uuid_v4(std::span<char, 36>(out.data(), 36));
}

}  // namespace norvix
