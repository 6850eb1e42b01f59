/*
 * Reads settings from environment variables, folding unusable values into nullopt so callers
 * handle one absent case. The pair and number readers build on read_env and trim its result
 * themselves.
 */
#include "base/env.h"

#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"

namespace norvix {

std::optional<std::string> read_env(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view does not promise, hence the temporary
  // string.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> read_env_pair(std::string_view first, std::string_view second) {
  for (std::string_view name : {first, second}) {
    // A blank first variable does not hide the second: "  " in the first and "x" in the second
    // gives "x".
    if (auto v = read_env(name)) {
      const std::string_view t = trim(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> read_env_u32(std::string_view name) {
  const auto v = read_env(name);
  if (!v) return std::nullopt;
  const auto n = parse_u64(trim(*v));
  // The range test precedes the narrowing cast; 4294967296 would otherwise become 0.
  if (!n || *n == 0 || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace norvix
