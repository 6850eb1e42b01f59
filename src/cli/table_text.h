// Text helpers for the command line's tables and lists.
//
// Widths and limits count Unicode code points of UTF-8 text (not bytes, not
// terminal columns). Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvix::cli {

std::size_t code_points(std::string_view text);

// The text unchanged when it has at most `limit` code points, otherwise its
// first limit-1 code points followed by "…" (exactly `limit` code points).
std::string cut_text(std::string_view text, std::size_t limit);

// The first `count` code points (the whole text when it is shorter).
std::string cut_prefix(std::string_view text, std::size_t count);

// Pads with spaces on the right to `width` code points (never cuts).
std::string pad_right(std::string_view text, std::size_t width);

// ["a", "b"] in debug-list form: each item in double quotes, ", " between.
std::string debug_list(const std::vector<std::string>& items);

// Some("x") / None, the debug form of an optional text.
std::string debug_optional(const std::string* text);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace norvix::cli
