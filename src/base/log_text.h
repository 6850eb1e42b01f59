// Text from outside (a request field, a key name, a setting) made safe for a
// log line: escaped so it can never start a line of its own or drive a
// terminal, and cut so a large field cannot flood the log.
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvix {

// Longest run of code points kept by loggable_text by default.
inline constexpr std::size_t kLoggableTextChars = 200;

// `text` with its control characters (C0, DEL, C1, the Unicode line and
// paragraph separators) written as escapes ("\n", "\r", "\t", "\x1B",
// "\u{2028}"), backslashes doubled, bytes that are not UTF-8 written as
// "\xNN"; after `max_chars` code points the rest is replaced by "…" and the
// whole size ("…(31457280 bytes)").
std::string loggable_text(std::string_view text, std::size_t max_chars = kLoggableTextChars);

}  // namespace norvix
