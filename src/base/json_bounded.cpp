/*
 * Measures how deeply JSON text nests before handing it to the parser, so overly deep input is
 * refused without building a value. The two parse functions share that scan and differ in
 * reporting failure by exception or by nullopt.
 */
#include "base/json_bounded.h"

namespace norvix {

JsonTooDeep::JsonTooDeep(std::size_t max_depth)
    : std::runtime_error("JSON nesting deeper than " + std::to_string(max_depth) + " levels") {}

// Brackets inside strings do not count, so {"a":["]"]} has depth 2. Stopping early returns limit +
// 1, enough for callers to see the excess.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        // Stray closers must not wrap the unsigned depth below zero.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

nlohmann::json parse_json_bounded(std::string_view text, std::size_t max_depth) {
  if (json_nesting_depth(text, max_depth) > max_depth) throw JsonTooDeep(max_depth);
  return nlohmann::json::parse(text);
}

std::optional<nlohmann::json> try_parse_json_bounded(std::string_view text, std::size_t max_depth) {
  if (json_nesting_depth(text, max_depth) > max_depth) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace norvix
