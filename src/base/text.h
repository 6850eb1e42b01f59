// Small text helpers shared by every area. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvix {

// Trims ASCII and Unicode whitespace (as the usual trim of a text does) from both ends.
std::string_view trim(std::string_view s);
std::string ascii_lower(std::string_view s);
// Lower-cases the common cased scripts (Latin, Greek, Cyrillic, full-width
// Latin); other code points, and invalid bytes, pass through unchanged.
std::string unicode_lower(std::string_view s);

// Whether `part` occurs in `text`; whether any of `parts` does.
bool contains(std::string_view text, std::string_view part);
bool contains_any(std::string_view text, std::span<const std::string_view> parts);

// The text itself when it has at most max_chars characters, else "…" and its last max_chars.
std::string tail_with_ellipsis(std::string_view text, std::size_t max_chars);

// Unix time in milliseconds and seconds (wall clock).
std::int64_t now_ms();
std::int64_t now_secs();

// Base-10 parse of the whole text; nullopt on anything else (sign, blanks,
// overflow). A leading '+' is refused as well.
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::int64_t> parse_i64(std::string_view s);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

}  // namespace norvix
