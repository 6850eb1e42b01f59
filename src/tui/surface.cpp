/*
 * Decodes UTF-8, measures it in terminal columns and puts it on a Surface cell by cell. Measuring,
 * cutting and drawing share decode_utf8 and char_columns, so a width worked out beforehand is the
 * width draw_text will use. use_utf8_ctype has to run before the measuring calls, since wcwidth
 * depends on the character type in force.
 */
#include "tui/surface.h"

#include <clocale>
#include <cstring>
#include <cwchar>
#include <algorithm>

#include <langinfo.h>

namespace norvix::tui {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool ctype_is_utf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

Rect intersect(const Rect& a, const Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

Rect surface_rect(const Surface& s) { return {0, 0, s.width(), s.height()}; }

}  // namespace

bool use_utf8_ctype() {
  std::setlocale(LC_ALL, "");
  if (ctype_is_utf8()) return true;
  // A setlocale that succeeds is not enough: the codeset is read again from the locale now in
  // force.
  return std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr && ctype_is_utf8();
}

int char_columns(char32_t ch) {
  const int w = ::wcwidth(static_cast<wchar_t>(ch));
  // wcwidth answers -1 for characters it cannot print, which would make the column sums run
  // backwards.
  return w < 0 ? 0 : w;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    // The last byte of the sequence must still lie in the text; a character cut off at the end
    // becomes replacements.
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      // Each further byte adds six bits: E4 BD A0 starts as 4, then becomes 0x13D and 0x4F60.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Forms longer than needed are refused, such as C0 AF for 0x2F.
    const bool overlong = (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
    if (!ok || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      // Skips only the one byte, so a valid character right after a broken sequence is still
      // found.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

void append_utf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

int text_columns(std::string_view text) {
  int columns = 0;
  for (char32_t ch : decode_utf8(text)) columns += char_columns(ch);
  return columns;
}

// Walks back from the end and stops at the first character that does not fit: 3 columns of "ab你"
// give "b你", and 2 columns of "你b" give only "b".
std::string text_tail(std::string_view text, int columns) {
  const std::u32string chars = decode_utf8(text);
  std::size_t first = chars.size();
  int used = 0;
  while (first > 0 && used + char_columns(chars[first - 1]) <= columns) used += char_columns(chars[--first]);
  std::string out;
  for (std::size_t i = first; i < chars.size(); ++i) append_utf8(out, chars[i]);
  return out;
}

int draw_text(Surface& surface, const Rect& clip, int x, int y, std::string_view text, Style style) {
  const Rect area = intersect(clip, surface_rect(surface));
  if (y < area.y || y >= area.y + area.h) return x;
  for (char32_t ch : decode_utf8(text)) {
    const int w = char_columns(ch);
    if (w == 0) continue;
    if (x + w > area.x + area.w) break;
    // Left of the area the column still advances without drawing, so clipping there does not shift
    // the text.
    if (x >= area.x) surface.put(x, y, ch, w, style);
    x += w;
  }
  return x;
}

void fill(Surface& surface, const Rect& area, Style style) {
  const Rect r = intersect(area, surface_rect(surface));
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) surface.put(x, y, U' ', 1, style);
  }
}

}  // namespace norvix::tui
