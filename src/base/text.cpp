/*
 * Scans, lower-cases and parses text byte by byte, independent of the locale. Word counting and
 * trimming share one matcher that returns the byte length of the whitespace at a position, so both
 * agree on what a blank is. Lower-casing decodes each code point, maps it by fixed ranges and
 * encodes it again only when it changed. The number parsers accept a text only when it is consumed
 * to its end.
 */
#include "base/text.h"
#include "base/word_count.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "base/tokens.h"

namespace norvix {
namespace {

// Length of a Unicode whitespace sequence starting at s[i] (0 if none).
std::size_t space_len_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Multi-byte whitespace code points in UTF-8.
  static constexpr std::array<std::string_view, 20> kWide{
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xE2\x80\x8B"};
  // The last entry is left out by the k + 1 bound, so a new whitespace sequence has to go before
  // it.
  for (std::size_t k = 0; k + 1 < kWide.size(); ++k) {  // zero-width space is not whitespace
    if (s.substr(i).starts_with(kWide[k])) return kWide[k].size();
  }
  return 0;
}

}  // namespace

std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = space_len_at(s, i)) {
      in_word = false;
      i += n;
      continue;
    }
    if (!in_word) ++words;
    in_word = true;
    // Stepping by bytes is enough, because a continuation byte (0x80 to 0xBF) never begins a
    // listed whitespace sequence.
    ++i;
  }
  return words;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = space_len_at(s, b);
    if (n == 0) break;
    b += n;
  }
  s.remove_prefix(b);
  // Walk back over whitespace: find the start of the last code point each time.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = space_len_at(s, start);
    // The match has to reach the end of the text. With a space followed by a stray 0x80, start
    // lands on the space, 1 byte matches out of 2, and trimming stops.
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of 0x80 and above lie outside A to Z, so UTF-8 sequences stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  // Upper and lower case alternate here with the capital even, so 0x100 becomes 0x101 and 0x101
  // stays; 0x130 is left alone.
  if (c >= 0x100 && c <= 0x137 && c != 0x130) return c | 1;
  // In these two ranges the capital is odd: 0x139 becomes 0x13A.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

// For example, 0x3C3 takes the two-byte form: 0xC0 | 0x0F and 0x80 | 0x03 give CF 83.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Only the first byte is copied and the bytes after it are looked at afresh, so C3 41 comes
    // out as C3 61.
    if (!ok) {
      out += s[i++];
      continue;
    }
    const char32_t lower = lower_code_point(c);
    if (lower == c) {
      out.append(s.substr(i, len));
    } else {
      append_utf8(out, lower);
    }
    i += len;
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::span<const std::string_view> parts) {
  // An empty list gives false, while an empty part is found in every text.
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_secs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first non-digit without an error, so "12x" is caught by the end
  // pointer; overflow shows in ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::int64_t v = 0;
  // A leading '-' is left to from_chars, so "-42" parses to -42.
  if (s.empty() || s.front() == '+') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string tail_with_ellipsis(std::string_view text, std::size_t max_chars) {
  if (count_code_points(text) <= max_chars) return std::string(text);
  std::size_t start = text.size();
  // Walks back counting only bytes that start a code point, so the cut does not fall inside one:
  // the last 2 of "aéb" begin at byte 1 and give "…éb".
  for (std::size_t seen = 0; seen < max_chars && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
  }
  return "…" + std::string(text.substr(start));
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace norvix
