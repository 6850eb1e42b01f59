/*
 * Measures, cuts and pads UTF-8 text by code points, and quotes text for debug output. Counting
 * rests on one test: a byte that is not a continuation byte starts a new code point. The input is
 * not validated, so stray continuation bytes add nothing to a width.
 */
#include "cli/table_text.h"

#include <cstdio>

namespace norvix::cli {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if (!is_continuation(c)) ++n;
  }
  return n;
}

std::string cut_prefix(std::string_view text, std::size_t count) {
  // Byte offset where code point number `count` starts.
  std::size_t kept = 0;
  // The loop stops at the start of the first code point not kept, so the last kept one retains its
  // continuation bytes: "éa" cut to 1 gives i = 2.
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      if (kept == count) break;
      ++kept;
    }
  }
  return std::string(text.substr(0, i));
}

std::string cut_text(std::string_view text, std::size_t limit) {
  if (code_points(text) <= limit) return std::string(text);
  // There is no room for "…" here, and limit - 1 below would wrap around.
  if (limit == 0) return {};
  // "abcdef" with limit 4 becomes "abc…".
  return cut_prefix(text, limit - 1) + "…";
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = code_points(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  out += "]";
  return out;
}

std::string debug_optional(const std::string* text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

}  // namespace norvix::cli
