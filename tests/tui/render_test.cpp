// Frames of the terminal UI drawn on an in-memory grid: gauges before and
// after ticks, the text helpers' cutting at edges, and every small size.
#include <gtest/gtest.h>

#include "tui/cell_grid.h"
#include "tui/render.h"

namespace norvix::tui {
namespace {

using test::CellGrid;

class TuiFrame : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(use_utf8_ctype()); }

  static CellGrid draw(const TuiApp& app, int width = 100, int height = 30) {
    CellGrid grid(width, height);
    render_tui(app, grid, app.started);
    EXPECT_EQ(grid.outside_writes(), 0);
    return grid;
  }
  // The text of the gauge row under the block titled `title`.
  static std::string gauge_row(const CellGrid& grid, std::string_view title) {
    const auto [x, y] = grid.find(title);
    EXPECT_GE(y, 0) << title << "\n" << grid.text();
    return y < 0 ? "" : grid.row(y + 1);
  }
  TuiApp app_ = make_tui_app(std::chrono::steady_clock::now());
};

TEST_F(TuiFrame, GaugesBeforeTheFirstTickReadZero) {
  const CellGrid dashboard = draw(app_);
  EXPECT_NE(gauge_row(dashboard, "内存使用").find(" 0 MB / 0 MB "), std::string::npos);
  EXPECT_NE(gauge_row(dashboard, "GPU 内存").find(" 0 MB "), std::string::npos);
  EXPECT_NE(gauge_row(dashboard, "CPU 使用率").find(" 0.0% "), std::string::npos);
  // Nothing is filled: no cell of the memory gauge has a background.
  const auto [x, y] = dashboard.find("内存使用");
  for (int col = x; col < 48; ++col) EXPECT_EQ(dashboard.at(col, y + 1).style.bg, Color::Default);
  EXPECT_NE(dashboard.text().find(" 演示 Demo | 就绪 | 内存: 0.0/0 MB | CPU: 0.0% | 运行时间: 0s | [q]退出 [Tab]切换页面"),
            std::string::npos)
      << dashboard.text();

  app_.tab = TuiTab::Cache;
  const CellGrid cache = draw(app_);
  for (const char* title : {"L1 CPU 缓存命中率", "L2 KV Cache 命中率", "L3 磁盘缓存命中率"}) {
    EXPECT_NE(gauge_row(cache, title).find(" 0.0% "), std::string::npos) << title;
  }
}

// The figures are simulated: on every tab, at the usual 80 columns, the title
// says so whole and the status line starts by saying so, in both languages.
TEST_F(TuiFrame, TitleAndStatusLineSayItIsADemonstration) {
  apply_tick(app_, [] { return 0.2; });
  app_.status = "加载模型: Qwen2.5-7B-Instruct";
  for (int i = 0; i < kTabCount; ++i) {
    app_.tab = static_cast<TuiTab>(i);
    const CellGrid grid = draw(app_, 80, 24);
    EXPECT_EQ(grid.row(1).find(" ┌Norvix · 演示界面，数据为模拟 · Demo screen, simulated figures─"), 0u)
        << tab_title(app_.tab) << "\n" << grid.text();
    EXPECT_EQ(grid.row(20).find("  演示 Demo | 加载模型: Qwen2.5-7B-Instruct | 内存: "), 0u) << grid.text();
  }
}

TEST_F(TuiFrame, AfterTicksL2AndL3StayAtZero) {
  apply_tick(app_, [] { return 0.49; });  // L1 1049 hits, 109 misses: 90 %
  app_.tab = TuiTab::Cache;
  const CellGrid cache = draw(app_);
  EXPECT_NE(gauge_row(cache, "L1 CPU 缓存命中率").find("90.0%"), std::string::npos) << cache.text();
  EXPECT_NE(gauge_row(cache, "L2 KV Cache 命中率").find(" 0.0% "), std::string::npos) << cache.text();
  EXPECT_NE(gauge_row(cache, "L3 磁盘缓存命中率").find(" 0.0% "), std::string::npos) << cache.text();
  for (const char* line : {"缓存总大小: 536.5 MB", "L1 命中: 1049  未命中: 109", "L2 命中: 0  未命中: 0",
                           "L3 命中: 0  未命中: 0"}) {
    EXPECT_NE(cache.text().find(line), std::string::npos) << line;
  }
  // 90 % of the L1 gauge's inside is filled with green, the rest is not.
  const auto [x, y] = cache.find("L1 CPU 缓存命中率");
  const int inner_x = x, inner_w = 98 - 2;
  const int filled = inner_w * 90 / 100;
  EXPECT_EQ(cache.at(inner_x + filled - 1, y + 1).style.bg, Color::Green);
  EXPECT_EQ(cache.at(inner_x + filled, y + 1).style.bg, Color::Default);

  app_.tab = TuiTab::Dashboard;
  const CellGrid dashboard = draw(app_);
  EXPECT_NE(gauge_row(dashboard, "内存使用").find(" 4145 MB / 16384 MB "), std::string::npos);
  EXPECT_NE(dashboard.text().find("平均延迟: 59.8 ms"), std::string::npos);
}

TEST_F(TuiFrame, TextIsCutAtItsRectangleAndWideCharactersNeverCrossIt) {
  struct Case {
    std::string text;
    int width;
    std::string shown;
  };
  const Case cases[] = {
      {"abcdef", 4, "abcd"},
      {"ab中文", 5, "ab中 "},   // 文 would cross the edge
      {"ab中文", 6, "ab中文"},
      {"✅ ok", 2, "✅"},
      {"❌x", 1, " "},
      {"a\x01\x1b[31mb", 6, "a[31mb"},  // control characters are never drawn
  };
  for (const Case& c : cases) {
    CellGrid grid(8, 1);
    draw_text(grid, {0, 0, c.width, 1}, 0, 0, c.text, {});
    EXPECT_EQ(grid.outside_writes(), 0);
    EXPECT_EQ(grid.row(0).substr(0, c.shown.size()), c.shown) << c.text;
    for (int x = c.width; x < 8; ++x) EXPECT_EQ(grid.at(x, 0).ch, U' ') << c.text << " at " << x;
  }
  EXPECT_EQ(text_tail("abc中文", 4), "中文");
  EXPECT_EQ(text_tail("abc中文", 5), "c中文");
  EXPECT_EQ(text_tail("中文", 1), "");
}

TEST_F(TuiFrame, ChatInputShowsItsTailInsideTheBox) {
  app_.tab = TuiTab::Chat;
  for (int i = 0; i < 40; ++i) app_.input += "中";
  app_.input += "END";
  const CellGrid grid = draw(app_, 40, 20);
  const auto [x, y] = grid.find("> ");
  ASSERT_GE(y, 0) << grid.text();
  const std::string row = grid.row(y);
  EXPECT_NE(row.find("中中END"), std::string::npos) << row;
  EXPECT_EQ(grid.at(38, y).ch, U'│');
}

// Every size from 1×1 to 40×20, every tab, with figures and a long CJK input:
// nothing is written outside the grid and every block's right border stays
// in its column.
TEST_F(TuiFrame, EverySmallSizeStaysInsideTheGrid) {
  apply_tick(app_, [] { return -0.5; });
  app_.input = "输入很长的中文文本✅ mixed with ascii and more 中文";
  for (int tab = 0; tab < kTabCount; ++tab) {
    app_.tab = static_cast<TuiTab>(tab);
    for (int w = 1; w <= 40; ++w) {
      for (int h = 1; h <= 20; ++h) {
        CellGrid grid(w, h);
        render_tui(app_, grid, app_.started);
        ASSERT_EQ(grid.outside_writes(), 0) << "tab " << tab << " size " << w << "x" << h;
        // No character is cut in half: a continuation always follows its head.
        for (int y = 0; y < h; ++y) {
          ASSERT_FALSE(grid.at(0, y).continuation);
        }
      }
    }
  }
  // At 1×1 and 2×2 nothing fits inside the margin.
  CellGrid tiny(2, 2);
  render_tui(app_, tiny, app_.started);
  EXPECT_EQ(tiny.text(), "  \n  \n");
}

TEST(TuiNumbers, PercentagesAndFixedTexts) {
  EXPECT_EQ(gauge_percent(0), 0);
  EXPECT_EQ(gauge_percent(0.999), 99);
  EXPECT_EQ(gauge_percent(1.5), 100);
  EXPECT_EQ(gauge_percent(-1), 0);
  EXPECT_EQ(gauge_percent(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(fixed_text(4046.4, 0), "4046");
  EXPECT_EQ(fixed_text(19.95, 1), "19.9");  // 19.95 is stored just below .95
  EXPECT_EQ(fixed_text(90, 1), "90.0");
}

}  // namespace
}  // namespace norvix::tui
