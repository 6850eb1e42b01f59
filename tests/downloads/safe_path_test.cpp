/*
 * Runs one table of paths through both the relative-path check and the join onto a root, so the
 * two must agree on what they refuse.
 */
#include "downloads/safe_path.h"

#include <gtest/gtest.h>

namespace norvix {
namespace {

TEST(ConfinedPath, AcceptsOnlyPlainRelativePaths) {
  struct Case {
    // A view rather than a C string, so the case with an embedded NUL keeps all three bytes.
    std::string_view rel;
    bool ok;
  };
  const Case cases[] = {
      {"model.gguf", true}, {"sub/dir/model.safetensors", true}, {"..hidden", true},
      {"", false},          {"/abs", false},                     {"..", false},
      {"a/../b", false},    {"a/./b", false},                    {".", false},
      {"a//b", false},      {"a/", false},                       {"a\\..\\b", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_confined_relative_path(c.rel), c.ok) << c.rel;
    EXPECT_EQ(confined_join("/root", c.rel).has_value(), c.ok) << c.rel;
  }
  EXPECT_EQ(confined_join("/root", "a/b").value(), std::filesystem::path("/root/a/b"));
}

}  // namespace
}  // namespace norvix
