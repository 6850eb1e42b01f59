/*
 * Validates, repairs and cuts UTF-8 text. Validation and repair step through the bytes with one
 * strict decoder, which yields either a sequence length or the number of bytes to skip. Cutting
 * only looks for continuation bytes, so it relies on valid input.
 */
#include "base/utf8.h"

namespace norvix {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the sequence at s[i]. Returns its length when valid; otherwise 0 and
// sets *bad to the length of the maximal invalid subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // A smaller second byte would be an overlong form of a code point below U+0800.
    if (b0 == 0xE0) lo = 0xA0;
    // From 0xA0 up, the result would be a surrogate (U+D800 to U+DFFF).
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    // Anything higher would exceed U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool in_range = i + k < s.size() && (k == 1 ? (byte(i + k) >= lo && byte(i + k) <= hi)
                                                      : (byte(i + k) >= 0x80 && byte(i + k) <= 0xBF));
    // The k bytes before the mismatch form the invalid subpart: E2 82 41 fails at k = 2, so one
    // replacement covers E2 82 and decoding resumes at 41.
    if (!in_range) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_at(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_at(bytes, i, &bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

}  // namespace norvix
