/*
 * Pins the small text helpers: token estimates, model family detection, trimming, strict number
 * parsing and lowercasing.
 */
#include <gtest/gtest.h>

#include "base/model_family.h"
#include "base/text.h"
#include "base/tokens.h"

namespace norvix {
namespace {

TEST(TokenEstimateTest, CountsCodePointsNotBytes) {
  // Four code points make one token, rounded up and at least 1: nine emoji give 3, whatever their
  // byte length.
  const struct {
    std::string text;
    std::uint32_t tokens;
  } cases[] = {
      {"", 1}, {"abcd", 1}, {"abcde", 2}, {"你好世界", 1}, {"你好世界你", 2}, {"😀😀😀😀😀😀😀😀😀", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text;
}

TEST(TokenEstimateTest, PromptAddsFourPerMessage) {
  EXPECT_EQ(estimate_prompt_tokens({}), 1u);
  // The empty text counts 1 and the eight letters 2, plus 4 for each message: 11 in all. The role
  // names add nothing.
  EXPECT_EQ(estimate_prompt_tokens({{"system", ""}, {"user", "abcdefgh"}}), 1u + 4 + 2 + 4);
  EXPECT_EQ(saturating_add_u32(UINT32_MAX - 1, 5), UINT32_MAX);
}

TEST(ModelFamilyTest, FirstContainedFamilyWins) {
  // Position in the id does not decide: deepseek-llama-distill gives llama although deepseek
  // stands first.
  const std::pair<std::string, std::string> cases[] = {
      {"  Qwen2.5-7B  ", "qwen"}, {"mlx-community/Llama-3-phi", "llama"}, {"01-ai/Yi-6B", "yi"},
      {"   ", "other"},           {"deepseek-llama-distill", "llama"},    {"GLM-4", "glm"},
  };
  for (const auto& [id, family] : cases) EXPECT_EQ(detect_model_family(id), family) << id;
}

TEST(TextTest, TrimAndParse) {
  EXPECT_EQ(trim("\u3000 ab c\t\n"), "ab c");
  EXPECT_EQ(trim("\u00a0"), "");
  EXPECT_EQ(parse_u64("0010"), 10u);
  EXPECT_FALSE(parse_u64("-5"));
  EXPECT_FALSE(parse_u64("+5"));
  // Twenty nines exceed the 64-bit maximum, so parsing fails instead of wrapping.
  EXPECT_FALSE(parse_u64("99999999999999999999"));
  EXPECT_EQ(parse_i64("-5"), -5);
}

}  // namespace
}  // namespace norvix

namespace norvix {
namespace {

TEST(TextTest, UnicodeLowerCoversCommonScripts) {
  EXPECT_EQ(unicode_lower("FAST Ünïcode ΑΒΓ ДЖ Ａ"), "fast ünïcode αβγ дж ａ");
  // The invalid byte passes through unchanged.
  EXPECT_EQ(unicode_lower("中文 \xff ok"), "中文 \xff ok");
}

}  // namespace
}  // namespace norvix
