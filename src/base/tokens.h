// Token estimates used wherever counts are estimated rather than measured.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvix {

// Number of Unicode code points in UTF-8 text. Each byte that is not a
// continuation byte starts one code point, so malformed input still counts.
std::uint64_t count_code_points(std::string_view utf8);

// ceil(code points / 4), at least 1, at most 1073741823.
std::uint32_t estimate_tokens(std::string_view text);

// Sum of estimate_tokens over the contents plus 4 per message, saturating at
// 4294967295; an empty sum becomes 1. Roles do not count.
using RoleContent = std::pair<std::string, std::string>;
std::uint32_t estimate_prompt_tokens(const std::vector<RoleContent>& conversation);

// Saturating 32-bit add.
inline std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t sum = a + b;
  return sum < a ? UINT32_MAX : sum;
}

}  // namespace norvix
