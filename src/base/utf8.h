// UTF-8 helpers: validation, lossy decoding and cutting by code points.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvix {

bool is_valid_utf8(std::string_view s);

// Every invalid sequence (including a character cut at either end) becomes
// U+FFFD, one replacement per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// The first `n` code points of a valid UTF-8 text.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

}  // namespace norvix
