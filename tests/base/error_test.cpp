/*
 * Checks AppError's two renderings, a Chinese label plus message and a one-member JSON object
 * keyed by variant name, then walks the Kind values to cover names and labels the table leaves
 * out.
 */
#include "base/error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace norvix {
namespace {

struct ErrorCase {
  AppError error;
  std::string text;
  std::string json;
};

TEST(AppErrorTest, TextAndJsonForms) {
  // IoError and Io share one label, as do InternalError and Internal, so the JSON key alone tells
  // them apart.
  const std::vector<ErrorCase> cases = {
      {AppError::model(""), "模型错误: ", R"({"Model":""})"},
      {AppError::io_error("disk"), "IO错误: disk", R"({"IoError":"disk"})"},
      {AppError::io("disk"), "IO错误: disk", R"({"Io":"disk"})"},
      {AppError::internal("x"), "内部错误: x", R"({"Internal":"x"})"},
      {AppError::internal_error("x"), "内部错误: x", R"({"InternalError":"x"})"},
      {AppError::not_found("abc"), "未找到: abc", R"({"NotFound":"abc"})"},
      {AppError::cancelled("a\"b\nc"), "取消错误: a\"b\nc", R"({"Cancelled":"a\"b\nc"})"},
      {AppError::validation("v"), "验证错误: v", R"({"ValidationError":"v"})"},
      {AppError::timeout("t"), "超时错误: t", R"({"Timeout":"t"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.to_json().dump(), c.json);
  }
}

TEST(AppErrorTest, EveryVariantHasItsOwnName) {
  std::set<std::string_view> names;
  // Relies on Cancelled having the highest value and on no gaps from 0; a kind placed after it
  // would go unchecked.
  for (int k = 0; k <= static_cast<int>(AppError::Kind::Cancelled); ++k) {
    auto name = AppError::variant_name(static_cast<AppError::Kind>(k));
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_TRUE(std::string(AppError::label(static_cast<AppError::Kind>(k))).ends_with(": "));
  }
  EXPECT_EQ(names.size(), 14u);
}

}  // namespace
}  // namespace norvix
