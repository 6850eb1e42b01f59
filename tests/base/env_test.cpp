/*
 * Checks how settings are read from environment variables and how broken UTF-8 is handled. The two
 * topics meet in the reader of variable pairs, which skips a value that is not valid UTF-8 and
 * trims Unicode blanks as well as ASCII ones. Each environment case sets its variables through its
 * own ScopedEnv.
 */
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/utf8.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

constexpr const char* kA = "NORVIX_TEST_ENV_A";
constexpr const char* kB = "NORVIX_TEST_ENV_B";

TEST(Env, PairTakesTheFirstNonBlankValueTrimmed) {
  struct Case {
    std::optional<std::string> a, b, expected;
  };
  const Case cases[] = {
      {"  8g ", "16g", "8g"},
      {"   ", "16g", "16g"},
      {std::nullopt, "\t16g\n", "16g"},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"\xFF\xFE", "4g", "4g"},  // not UTF-8: counts as unset
      {"\xE3\x80\x80 9g \xE3\x80\x80", std::nullopt, "9g"},  // Unicode blanks are trimmed too
  };
  for (const Case& c : cases) {
    test::ScopedEnv env;
    env.set(kA, c.a).set(kB, c.b);
    EXPECT_EQ(read_env_pair(kA, kB), c.expected) << c.a.value_or("<unset>") << " / " << c.b.value_or("<unset>");
  }
}

TEST(Env, U32ParsesTrimmedPositiveDecimals) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::uint32_t> expected;
  };
  // 4294967295 is the largest 32-bit value and passes, while one more gives no value instead of
  // wrapping to 0. Zero and signed numbers, even "+5", count as unset.
  const Case cases[] = {
      {" 42 ", 42u},          {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"0", std::nullopt},    {"-1", std::nullopt},         {"+5", std::nullopt},
      {"12ab", std::nullopt}, {"", std::nullopt},           {std::nullopt, std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env;
    env.set(kA, c.raw);
    EXPECT_EQ(read_env_u32(kA), c.expected) << c.raw.value_or("<unset>");
  }
}

TEST(Utf8, LossyReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"\xB8\xAD" "x", "\xEF\xBF\xBD\xEF\xBF\xBD" "x"},    // a character cut at the start
      {"x\xE4\xB8", "x\xEF\xBF\xBD"},                     // cut at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Text is valid exactly when the lossy conversion leaves it unchanged, so each row tests both
    // functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
  // The limit counts characters and not bytes: three characters here take seven bytes.
  EXPECT_EQ(utf8_prefix("中文abc", 3), "中文a");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

}  // namespace
}  // namespace norvix
