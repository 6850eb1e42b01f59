/*
 * Walks the text one code point at a time, decoding UTF-8 by hand, and copies each to the output
 * as it is or as a visible escape. The decoder reports malformed input with length 0, which sends
 * the single byte at that position through the hex escape. The number of steps taken, not the
 * length of the output, decides where the text is cut.
 */
#include "base/log_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace norvix {
namespace {

// The code point starting at `at` and its length in bytes; length 0 when the
// bytes there are not a well-formed UTF-8 sequence.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t len = 0;
  std::uint32_t cp = 0;
  // Smallest code point this length may encode; a lower result is an overlong form, so C0 8A is
  // refused instead of passing as a line break.
  std::uint32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (at + len > s.size()) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(s[at + i]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

void append_hex_byte(std::string& out, unsigned char byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", byte);
  out += buf;
}

}  // namespace

std::string loggable_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars) + 16);
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Tested before the next code point is read, so a text of exactly max_chars gets no marker.
    if (chars == max_chars) {
      out += "…(" + std::to_string(text.size()) + " bytes)";
      break;
    }
    ++chars;
    const auto [cp, len] = decode_at(text, at);
    if (len == 0) {
      append_hex_byte(out, static_cast<unsigned char>(text[at]));
      // Skipping one byte only lets decoding pick up again at the next valid sequence.
      ++at;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\\') {
      // Keeps a backslash followed by n in the input distinct from an escaped line break.
      out += "\\\\";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_hex_byte(out, static_cast<unsigned char>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(at, len));
    }
    at += len;
  }
  return out;
}

}  // namespace norvix
