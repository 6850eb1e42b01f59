// The model table, the query filter and the search listing.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/model_views.h"
#include "cli/table_text.h"

namespace norvix::cli {
namespace {

// getline drops the newline and yields no extra empty line after a final one, so the size is the
// number of printed lines. A missing last newline would go unnoticed here.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ModelViews, QueryMatchesAnyFieldIgnoringCase) {
  // Each of the first three queries fits a different field: QWEN the repository, TINY the name,
  // and "A MOD" the description, across a space. Once the repository is reset, qwen must no longer
  // match.
  ModelRow row{"org__weights", "Tiny", "a model", std::string("mlx-community/Qwen3-0.6B"), std::nullopt, true, {}};
  EXPECT_TRUE(model_matches_query(row, "QWEN"));
  EXPECT_TRUE(model_matches_query(row, "TINY"));
  EXPECT_TRUE(model_matches_query(row, "A MOD"));
  EXPECT_FALSE(model_matches_query(row, "llama"));
  row.hf_repo.reset();
  EXPECT_FALSE(model_matches_query(row, "qwen"));

  // Letters beyond ASCII fold the way model aliases do, in either direction.
  const struct {
    std::string name;
    std::string query;
    bool match;
  } folded[] = {
      {"Éclair-7B", "éclair", true},
      {"éclair-7b", "ÉCLAIR", true},
      {"Модель Мини", "модель мини", true},
      {"ΑΛΦΑ", "αλφα", true},
      {"Ｑｗｅｎ", "ＱＷＥＮ", true},
      {"Eclair-7B", "éclair", false},  // an accent is a different letter, not a case
  };
  for (const auto& c : folded) {
    // The repository was reset above, so the match can come from the name set here.
    row.name = c.name;
    EXPECT_EQ(model_matches_query(row, c.query), c.match) << c.name << " / " << c.query;
  }
}

TEST(ModelViews, TableCellsAndWarnings) {
  // 30 characters for a column of 28: the cell keeps 27 of them, a to z and 0, and the ellipsis
  // takes the last place.
  const std::string name30 = "abcdefghijklmnopqrstuvwxyz0123";
  std::vector<ModelRow> rows = {
      {"org/a", name30, "", std::nullopt, std::nullopt, true, std::nullopt},
      {"org/b", "名字", "", std::nullopt, std::string("/m/org__b"), false, std::string("缺少文件「config.json」，可能下载未完成")},
  };
  std::ostringstream out;
  print_model_table(rows, out);
  const auto lines = lines_of(out.str());
  // Header, rule, two rows, and one warning line under the row that has a warning.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], pad_right("ID / Repo", 42) + " " + pad_right("名称", 28) + " " + pad_right("校验", 8) + " 本机路径");
  EXPECT_EQ(lines[1], std::string(120, '-'));
  EXPECT_EQ(lines[2], pad_right("org/a", 42) + " abcdefghijklmnopqrstuvwxyz0… ok       -");
  // Two code points are padded with 26 spaces to reach 28. Counting bytes would give 22 spaces, as
  // each character takes three bytes.
  EXPECT_EQ(lines[3], pad_right("org/b", 42) + " 名字" + std::string(26, ' ') + " !        /m/org__b");
  EXPECT_EQ(lines[4], "    ⚠ 缺少文件「config.json」，可能下载未完成");

  out.str("");
  print_model_table({}, out);
  EXPECT_EQ(lines_of(out.str()).back(),
            "（无匹配项。使用 `vesm model download <id>` 下载，或 `vesm model search <词>` 浏览目录。）");
}

TEST(ModelViews, SearchShowsFiftyThenTheRest) {
  std::vector<ModelRow> rows;
  // 53 rows give 52 lines: the count, 50 rows, and a last line for the 3 left over.
  for (int i = 0; i < 53; ++i) rows.push_back({"org/m" + std::to_string(i), "n", "", {}, {}, true, {}});
  rows[0].local_path = "/lib/org__m0";
  std::ostringstream out;
  print_search_results("m", rows, out);
  auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 52u);
  EXPECT_EQ(lines[0], "共 53 条（关键词: m）");
  EXPECT_EQ(lines[1], "  org/m0 | n | local: /lib/org__m0");
  EXPECT_EQ(lines[2], "  org/m1 | n | local: -");
  EXPECT_EQ(lines[50], "  org/m49 | n | local: -");
  EXPECT_EQ(lines[51], "  … 另有 3 条未显示");

  // Exactly 50 rows is the edge: 51 lines, with no line about a remainder.
  rows.resize(50);
  out.str("");
  print_search_results("m", rows, out);
  lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines.back(), "  org/m49 | n | local: -");
}

}  // namespace
}  // namespace norvix::cli
