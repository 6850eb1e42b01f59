/*
 * Approximates token counts at four code points per token, clamping at the 32-bit maximum instead
 * of wrapping.
 */
#include "base/tokens.h"

namespace norvix {

std::uint64_t count_code_points(std::string_view utf8) {
  std::uint64_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::uint32_t estimate_tokens(std::string_view text) {
  const std::uint64_t chars = count_code_points(text);
  const std::uint32_t n = chars > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(chars);
  // Adding 3 first makes the division round up: 5 code points give 8 / 4 = 2, while empty text
  // gives 0 and is raised to 1.
  const std::uint32_t est = saturating_add_u32(n, 3) / 4;
  return est == 0 ? 1 : est;
}

std::uint32_t estimate_prompt_tokens(const std::vector<RoleContent>& conversation) {
  std::uint32_t total = 0;
  for (const auto& [role, content] : conversation) {
    (void)role;
    total = saturating_add_u32(total, estimate_tokens(content));
    total = saturating_add_u32(total, 4);
  }
  return total == 0 ? 1 : total;
}

}  // namespace norvix
