// The real program in a real terminal: each test drives `vesm -t` (or its
// other spellings) inside its own tmux server and reads the screen back.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "tui/surface.h"
#include "tui/tmux_pane.h"

namespace norvix::tui {
namespace {

using test::TmuxPane;

const char* const kTabTitles[] = {"Dashboard", "Models", "Chat", "Cache", "Settings"};

bool shows(const std::string& screen, std::string_view text) { return screen.find(text) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& screen) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The terminal column of the last box-drawing right edge on a line (-1: none).
int right_border_column(const std::string& line) {
  int column = 0, found = -1;
  for (char32_t ch : decode_utf8(line)) {
    if (ch == U'│' || ch == U'┐' || ch == U'┘') found = column;
    column += char_columns(ch);
  }
  return found;
}

// The Dashboard as it shows at start: tab bar, blocks, footer.
bool dashboard_shown(const std::string& s) {
  return shows(s, "Norvix · 演示界面，数据为模拟 · Demo screen, simulated figures") && shows(s, " Dashboard │ Models │ Chat │ Cache │ Settings ") && shows(s, "内存使用") &&
         shows(s, "GPU 内存") && shows(s, "CPU 使用率") && shows(s, "性能指标") && shows(s, "快速操作") &&
         shows(s, " 演示 Demo | 就绪 | 内存: ") && shows(s, "[q]退出 [Tab]切换页面");
}

// Whether any SGR sequence in terminal output sets a colour (30-49, 90-107).
bool sets_colour(std::string_view output) {
  for (std::size_t at = output.find("\x1b["); at != std::string_view::npos; at = output.find("\x1b[", at + 2)) {
    const auto end = output.find_first_not_of("0123456789;", at + 2);
    if (end == std::string_view::npos || output[end] != 'm') continue;
    std::istringstream params(std::string(output.substr(at + 2, end - at - 2)));
    for (std::string p; std::getline(params, p, ';');) {
      const int n = p.empty() ? 0 : std::atoi(p.c_str());
      if ((n >= 30 && n <= 49) || (n >= 90 && n <= 107)) return true;
    }
  }
  return false;
}

// After the command ended: its status line, the terminal modes as before.
void expect_restored(TmuxPane& pane, const std::string& exit_line) {
  std::string screen;
  ASSERT_TRUE(pane.wait_for([&](const std::string& s) { return shows(s, exit_line) && test::stty_lines(s).size() == 2; },
                            &screen))
      << screen;
  const auto stty = test::stty_lines(screen);
  EXPECT_EQ(stty[0], stty[1]) << screen;
  EXPECT_EQ(pane.modes(), "0 1") << "alternate screen left, cursor shown";
}

class TuiInTmux : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(use_utf8_ctype()); }
};

TEST_F(TuiInTmux, StartsOnEveryWayOfAskingAndQuitsWithQ) {
  const struct {
    std::string command;
    bool colours;
  } cases[] = {
      {test::vesm_command() + " -t", true},
      {test::norvix_command() + " --tui", true},
      {test::vesm_command() + " model list -t", true},
      {"TERM=vt100 " + test::vesm_command() + " -t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    TmuxPane pane(c.command);
    std::string screen;
    ASSERT_TRUE(pane.wait_for(dashboard_shown, &screen)) << screen;
    if (c.colours) {
      EXPECT_TRUE(pane.wait_for_modes("1 0")) << pane.modes();
      const test::CellStyle current = test::style_at(pane.screen_with_styles(), " Dashboard ");
      EXPECT_TRUE(current.found && current.bold && current.fg == 33);
    } else {
      // No colour sequence ever reaches the terminal; bold still marks the current tab.
      EXPECT_FALSE(sets_colour(pane.output_log()));
      const test::CellStyle current = test::style_at(pane.screen_with_styles(), " Dashboard ");
      EXPECT_TRUE(current.found && current.bold && current.fg == 39);
    }
    pane.keys({"q"});
    if (c.colours) {
      expect_restored(pane, "EXIT=0");
      EXPECT_TRUE(sets_colour(pane.output_log()));
    } else {
      // A vt100 has no alternate screen: the frame stays and the status line follows it.
      EXPECT_TRUE(pane.wait_for_text("EXIT=0", &screen)) << screen;
      EXPECT_TRUE(pane.wait_for_modes("0 1"));
    }
  }
}

// One session, keys sent step by step; after each step the screen must show
// what the step names.
TEST_F(TuiInTmux, KeyTable) {
  TmuxPane pane(test::vesm_command() + " -t");
  ASSERT_TRUE(pane.wait_for(dashboard_shown));
  struct Step {
    std::vector<std::string> keys;
    int tab;                      // whose title is yellow and bold
    std::string shown;            // a text the screen must show
    std::string highlighted = "";  // a model row that must be yellow and bold
  };
  const std::string row0 = "Qwen2.5-7B-Instruct", row1 = "Llama-3.2-3B-Instruct", row2 = "Mistral-7B-Instruct-v0.3";
  const Step steps[] = {
      {{"Tab"}, 1, "模型列表 (↑↓ 选择, Enter 加载)", row0},
      {{"Tab"}, 2, "欢迎使用 Norvix"},
      {{"Tab"}, 3, "L1 CPU 缓存命中率"},
      {{"Tab"}, 4, "按数字键选择设置项"},
      {{"Tab"}, 0, "最近活动"},
      {{"BTab"}, 4, "镜像源设置"},
      {{"BTab"}, 3, "缓存统计"},
      {{"BTab"}, 2, "输入 (Enter 发送)"},
      {{"BTab"}, 1, "模型列表", row0},
      {{"BTab"}, 0, "快速操作"},
      {{"Tab", "k"}, 1, "模型列表", row0},
      {{"Up"}, 1, "模型列表", row0},
      {{"j"}, 1, "模型列表", row1},
      {{"Down"}, 1, "模型列表", row2},
      {{"j", "Down"}, 1, "模型列表", row2},
      {{"Up"}, 1, "模型列表", row1},
      {{"k", "j"}, 1, "模型列表", row1},
      {{"Enter"}, 1, " 加载模型: Llama-3.2-3B-Instruct | 内存: ", row1},
      {{"Tab", "a", "Q", "C-a"}, 2, "> aQa"},
      {{"j", "k", "1", "BSpace", "Escape", "z"}, 2, "> aQa1z"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.keys));
    pane.keys(step.keys);
    std::string screen;
    ASSERT_TRUE(pane.wait_for([&](const std::string& s) { return shows(s, step.shown); }, &screen)) << screen;
    std::string styled;
    const auto highlighted_as_expected = [&] {
      styled = pane.screen_with_styles();
      for (int t = 0; t < 5; ++t) {
        const auto title = test::style_at(styled, std::string(" ") + kTabTitles[t] + " ");
        const bool current = title.found && title.bold && title.fg == 33;
        if (current != (t == step.tab)) return false;
      }
      for (const std::string& row : {row0, row1, row2}) {
        const auto style = test::style_at(styled, row);
        if (style.found && (style.bold && style.fg == 33) != (row == step.highlighted)) return false;
        if (!style.found && !step.highlighted.empty()) return false;
      }
      return true;
    };
    ASSERT_TRUE(pane.wait_for([&](const std::string&) { return highlighted_as_expected(); })) << styled;
  }
  // The Enter on Models changed only the footer: no mark turned into "loading".
  EXPECT_FALSE(shows(pane.screen(), "⏳"));
  pane.keys({"q"});
  expect_restored(pane, "EXIT=0");
}

// With CJK text and the two-column status marks on screen, every right border
// of a full-width block stands in the same terminal column.
TEST_F(TuiInTmux, RightBordersStayInOneColumn) {
  TmuxPane pane(test::vesm_command() + " -t");
  ASSERT_TRUE(pane.wait_for(dashboard_shown));
  const struct {
    std::vector<std::vector<std::string>> sends;
    std::string shown;
  } tabs[] = {
      {{{"Tab"}}, "✅ Qwen2.5-7B-Instruct"},
      {{{"Tab"}, {"-l", "中文输入✅x"}}, "> 中文输入✅x"},
      {{{"Tab", "Tab"}}, "[6] 首选镜像: HF-Mirror（默认）"},
  };
  for (const auto& tab : tabs) {
    for (const auto& send : tab.sends) pane.keys(send);
    std::string screen;
    ASSERT_TRUE(pane.wait_for_text(tab.shown, &screen)) << screen;
    const auto lines = lines_of(screen);
    int framed = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      const int column = right_border_column(lines[i]);
      if (column < 0) continue;
      ++framed;
      EXPECT_EQ(column, 98) << "line " << i << ": " << lines[i];
    }
    EXPECT_GE(framed, 25) << screen;
  }
  pane.keys({"C-c"});
  expect_restored(pane, "EXIT=0");
}

TEST_F(TuiInTmux, ResizeRedrawsAtOnceAndTinySizesKeepRunning) {
  TmuxPane pane(test::vesm_command() + " -t");
  ASSERT_TRUE(pane.wait_for(dashboard_shown));
  const int pid = pane.child_pid();
  ASSERT_GT(pid, 0);

  pane.resize(60, 20);
  std::string screen;
  ASSERT_TRUE(pane.wait_for(
      [](const std::string& s) {
        const auto lines = lines_of(s);
        return lines.size() == 20 && right_border_column(lines[1]) == 58 && shows(lines[16], " 演示 Demo | 就绪 | 内存: ") &&
               right_border_column(lines[15]) == 58;
      },
      &screen))
      << screen;

  pane.resize(20, 5);
  ASSERT_TRUE(pane.wait_for(
      [](const std::string& s) {
        const auto lines = lines_of(s);
        return lines.size() == 5 && lines[1] == " ┌Norvix · 演示界─┐" && right_border_column(lines[3]) == 18;
      },
      &screen))
      << screen;
  EXPECT_TRUE(test::process_alive(pid));

  pane.resize(1, 1);
  ASSERT_TRUE(pane.wait_for([](const std::string& s) { return lines_of(s).size() == 1; }, &screen)) << screen;
  // Back to a size that shows something: the UI survived 1×1 and draws again.
  pane.resize(30, 6);
  ASSERT_TRUE(pane.wait_for_text(" ┌Norvix · 演示界面，数据为─┐", &screen)) << screen;
  pane.resize(1, 1);
  ASSERT_TRUE(pane.wait_for([](const std::string& s) { return lines_of(s).size() == 1; }));
  pane.keys({"q"});
  EXPECT_TRUE(test::wait_until_gone(pid));
  EXPECT_TRUE(pane.wait_for_log("EXIT=0"));
  EXPECT_TRUE(pane.wait_for_modes("0 1"));
}

TEST_F(TuiInTmux, QuitAndEndingSignalsRestoreTheTerminal) {
  const struct {
    std::string key;  // a key to send, or empty to send `signal`
    int signal;
    std::string exit_line;
  } cases[] = {
      {"q", 0, "EXIT=0"},
      {"C-c", 0, "EXIT=0"},
      {"C-q", 0, "EXIT=0"},
      {"", SIGTERM, "EXIT=143"},
      {"", SIGINT, "EXIT=130"},
      {"", SIGHUP, "EXIT=129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_line + " " + c.key);
    TmuxPane pane(test::vesm_command() + " -t");
    ASSERT_TRUE(pane.wait_for(dashboard_shown));
    ASSERT_TRUE(pane.wait_for_modes("1 0"));
    const int pid = pane.child_pid();
    ASSERT_GT(pid, 0);
    if (c.signal != 0) {
      ASSERT_EQ(::kill(pid, c.signal), 0);
    } else {
      pane.keys({c.key});
    }
    expect_restored(pane, c.exit_line);
    EXPECT_FALSE(test::process_alive(pid));
  }
}

TEST_F(TuiInTmux, HangUpLeavesNoProcess) {
  TmuxPane pane(test::vesm_command() + " -t");
  ASSERT_TRUE(pane.wait_for(dashboard_shown));
  const int pid = pane.child_pid();
  ASSERT_GT(pid, 0);
  pane.tmux({"kill-session"});
  EXPECT_TRUE(test::wait_until_gone(pid));
}

// A set-up that cannot work fails at once with its reason, before the
// terminal is touched: no alternate screen, no spinning process.
TEST_F(TuiInTmux, SetUpThatCannotWorkFailsWithItsReason) {
  const norvix::test::TempDir dir;
  const std::string out_file = (dir / "out").string();
  const struct {
    std::string command;
    std::string reason;
  } cases[] = {
      {test::vesm_command() + " -t < /dev/null", "standard input is not a terminal"},
      {test::vesm_command() + " -t > " + out_file, "standard output is not a terminal"},
      {"TERM=unknown " + test::vesm_command() + " -t", "terminal type \"unknown\" is unknown"},
      {"env -u TERM " + test::vesm_command() + " -t", "TERM is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    TmuxPane pane(c.command);
    // The status line shows the command has ended: it did not stay to spin.
    expect_restored(pane, "EXIT=1");
    EXPECT_TRUE(shows(pane.screen_joined(), "ERROR vesm: TUI运行失败: " + c.reason)) << pane.screen_joined();
    EXPECT_TRUE(pane.wait_for_log("EXIT=1"));
    EXPECT_EQ(pane.output_log().find("\x1b[?1049h"), std::string::npos) << "the alternate screen was entered";
  }
  std::ifstream written(out_file);
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_EQ(text.str(), "") << "nothing was drawn into the file";
}

}  // namespace
}  // namespace norvix::tui
