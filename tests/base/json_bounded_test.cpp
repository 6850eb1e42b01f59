/*
 * Pins the nesting limit for JSON text: a scan measures the depth first, and text past the limit
 * is refused before the parser runs. The throwing and the optional entry points are held to the
 * same bound.
 */
#include "base/json_bounded.h"

#include <gtest/gtest.h>

#include "downloads/strict_json.h"

namespace norvix {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonBounded, DepthIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  // Objects and arrays count alike: the second text opens object, array, object, array, hence 4,
  // while a bare number is 0.
  const Case cases[] = {
      {"1", 0},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "\"{{{{", "\\"])", 1},
      {R"({"k\"[[":{"v":"]]]]"}})", 2},
      {nested(kMaxJsonDepth), kMaxJsonDepth},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
}

TEST(JsonBounded, DeepTextIsRefusedBeforeParsing) {
  const std::string at_limit = nested(kMaxJsonDepth, "1");
  EXPECT_EQ(parse_json_bounded(at_limit).dump(), at_limit);
  EXPECT_TRUE(try_parse_json_bounded(at_limit));

  // Far past any stack: only the scan runs, and it stops counting early.
  const std::string deep(100000, '[');
  EXPECT_THROW(parse_json_bounded(deep), JsonTooDeep);
  EXPECT_THROW(parse_json_bounded(nested(kMaxJsonDepth + 1)), JsonTooDeep);
  EXPECT_FALSE(try_parse_json_bounded(deep));
  // Shallow but cut off: it passes the depth scan, so the throwing form below ends in the parser's
  // own error.
  EXPECT_FALSE(try_parse_json_bounded("{\"a\":"));
  EXPECT_THROW(parse_json_bounded("{\"a\":"), nlohmann::json::parse_error);
  // The strict reader of manifests and profiles keeps the same bound.
  EXPECT_TRUE(parse_json_no_duplicate_keys(at_limit).ok());
  EXPECT_FALSE(parse_json_no_duplicate_keys(deep).ok());
}

}  // namespace
}  // namespace norvix
