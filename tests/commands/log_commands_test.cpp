// The log commands over a real log file in a temporary home, and the folder
// reveals with fake file-manager tools on PATH that record their argv.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cache/cache_layers.h"
#include "commands/dispatch_harness.h"
#include "commands/fake_tools.h"
#include "commands/logs.h"
#include "platform/paths.h"
#include "platform/reveal.h"
#include "support/temp_dir.h"

namespace norvix::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::DispatchHarness;
using test::FakeTools;
using test::TempDir;
using test::TempHome;

// One structured line as the logger writes it.
std::string event_line(const std::string& level, const std::string& target, const std::string& message) {
  // A brace list of pairs with string keys becomes a JSON object, and dump() without an indent
  // keeps it on one line, so one event is one log line.
  return json{{"timestamp", "2026-01-02T03:04:05Z"}, {"level", level}, {"target", target},
              {"fields", {{"message", message}}}}
      .dump();
}

std::string repeated_lines(std::size_t count, const std::string& line) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += line + "\n";
  return text;
}

// The excerpt's parts: header, blocks, and the closing note when there is one.
std::vector<std::string> excerpt_parts(const std::string& excerpt) {
  // Keeps what lies between the separators. A text without one comes back as a single part, so the
  // result is never empty and parts[0] is the header.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    // The separator takes the line break before the dashes with it, so a part ends with a line
    // break just when a blank line stood before the dashes.
    const std::size_t at = excerpt.find("\n---\n", start);
    parts.push_back(excerpt.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 5;
  }
}

// The log file is never created here. A missing log has to count as an empty one, not as an error,
// since the results are dereferenced unchecked.
TEST(LogCommandsTest, MissingLogFileGivesEmptyAnswersAndTheNoMatchNote) {
  TempDir dir;
  const fs::path file = dir / "norvix.log";
  EXPECT_EQ(*app_log_tail(file, {}), "");
  EXPECT_EQ(*app_log_entries(file, {}), json::array());
  const auto parts = excerpt_parts(*app_log_diagnostics(file, {}, "2026-12-15T00:00:00Z"));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].starts_with("# Norvix diagnostic excerpt\n# generated_utc: 2026-12-15T00:00:00Z\n# hint: "));
  EXPECT_TRUE(parts[0].ends_with("\n"));
  EXPECT_EQ(parts[1], "# (no matching lines in this tail — try Refresh after reproducing, or use Copy all)");
}

TEST(LogCommandsTest, ByteAndLineLimitsOfTheTail) {
  TempDir dir;
  const fs::path wide = dir / "wide.log";
  const fs::path many = dir / "many.log";
  // 1023 characters and a line break make 1024 bytes a line, so byte limits that are multiples of
  // 1024 cut between lines and the counts come out whole: 262144 / 1024 = 256 and 2097152 / 1024 =
  // 2048.
  const std::string three_mib = repeated_lines(3072, std::string(1023, 'x'));  // 3 MiB in 3,072 lines
  const std::string short_lines = repeated_lines(5000, "x");
  test::write_file(wide, three_mib);
  test::write_file(many, short_lines);
  struct Case {
    std::string name;
    fs::path file;
    LogLimitArgs limits;
    std::string note;              // the first line, with its line break
    std::size_t line_breaks_shown;  // in the text after the note
  };
  // The byte limit comes first and its note then counts as a line: 4096 bytes leave 4 lines, the
  // note makes 5, and the last 3 are shown. A line cut also drops the final line break, hence 2
  // breaks for 3 lines and 3999 for 4000; without one the break stays, hence 256 and 5000.
  const std::vector<Case> cases = {
      {"defaults keep 256 KiB", wide, {}, "…(仅显示末尾 262144 字节，共 3145728 字节)\n", 256},
      {"maxBytes above the cap is the cap", wide, {std::nullopt, 10'000'000},
       "…(仅显示末尾 2097152 字节，共 3145728 字节)\n", 2048},
      {"a line limit cuts after the byte limit", wide, {3, 4096}, "…(仅显示末尾 3 行，共 5 行)\n", 2},
      {"default line limit", many, {}, "…(仅显示末尾 4000 行，共 5000 行)\n", 3999},
      {"maxLines 0 keeps every line", many, {0, std::nullopt}, "", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tail = *app_log_tail(c.file, c.limits);
    EXPECT_TRUE(tail.starts_with(c.note)) << tail.substr(0, 80);
    const std::string shown = tail.substr(c.note.size());
    EXPECT_EQ(static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n')), c.line_breaks_shown);
    std::string file_text = test::read_file(c.file);
    const std::string lines = shown.substr(shown.find('x'));
    // After a line cut the tail has no final line break while the file has one, so it is removed
    // before the two ends are compared.
    if (!lines.ends_with('\n')) file_text.pop_back();
    EXPECT_TRUE(file_text.ends_with(lines));
  }
}

TEST(LogCommandsTest, EntriesComeNewestFirstSkippingBlankLines) {
  TempDir dir;
  const fs::path file = dir / "norvix.log";
  // Five lines go in, one of them empty and one all spaces. The plain text line is no JSON but
  // still becomes an entry, which makes three.
  test::write_file(file, event_line("INFO", "a", "first") + "\n\n   \nplain text line\n" +
                             event_line("ERROR", "b", "last") + "\n");
  const json entries = *app_log_entries(file, {});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["summary"], "last");
  EXPECT_EQ(entries[0]["status"], "error");
  EXPECT_EQ(entries[1]["legacy_line"], true);
  EXPECT_EQ(entries[2]["summary"], "first");
  EXPECT_EQ(entries[2]["target"], "a");
}

TEST(LogCommandsTest, DiagnosticsKeepOnlyMatchingLinesInFileOrder) {
  TempDir dir;
  const fs::path file = dir / "norvix.log";
  struct Case {
    std::string line;
    bool kept;
  };
  // WARN and ERROR lines are kept for their level alone, INFO and DEBUG lines for what their
  // target or message says, in either letter case and in Chinese. The note of a cut tail is kept
  // although it is no JSON.
  const std::vector<Case> cases = {
      {event_line("INFO", "tarvel::server", "request served"), false},
      {event_line("WARN", "tarvel::server", "slow"), true},
      {event_line("ERROR", "x", "broken"), true},
      {event_line("INFO", "tarvel::model_load", "loaded"), true},
      {event_line("DEBUG", "api_key_audit", "key used"), true},
      {event_line("INFO", "x", "Running PIP INSTALL now"), true},
      {event_line("INFO", "x", "创建 VENV"), true},
      {event_line("INFO", "x", "下载失败"), true},
      {"…(仅显示末尾 10 行，共 20 行)", true},
      {"a plain line", false},
  };
  std::string text;
  std::vector<std::string> kept_lines;
  for (const Case& c : cases) {
    text += c.line + "\n";
    if (c.kept) kept_lines.push_back(c.line);
  }
  test::write_file(file, text);
  const auto parts = excerpt_parts(*app_log_diagnostics(file, {}, "now"));
  // Eight kept lines and the header make nine parts; a closing note would make ten. Blocks follow
  // file order, so part 3 is the model_load event and part 8 the cut tail's note.
  ASSERT_EQ(parts.size(), kept_lines.size() + 1);
  EXPECT_EQ(parts[1].substr(0, parts[1].find('\n')), "[2026-01-02T03:04:05Z] WARN [tarvel::server] slow");
  EXPECT_EQ(parts[8], "[—] META [-] …(仅显示末尾 10 行，共 20 行)");
  // The space after the colon comes from an indented dump. event_line writes none, so the match
  // shows that the block carries the event printed anew, not the raw line.
  EXPECT_NE(parts[3].find("\"message\": \"loaded\""), std::string::npos) << parts[3];
}

TEST(LogCommandsTest, DiagnosticsStopAtFourHundredBlocks) {
  TempDir dir;
  const fs::path file = dir / "norvix.log";
  const std::string warn = event_line("WARN", "x", "w");
  struct Case {
    std::size_t matching;
    std::size_t blocks;
    bool truncated;
  };
  // Reaching 400 is enough for the closing note: in that case the one line left over matches
  // nothing, yet the note appears. 399 matches give 1 + 399 parts, 400 and 401 both give 1 + 400 +
  // 1.
  for (const Case& c : std::vector<Case>{{399, 399, false}, {400, 400, true}, {401, 400, true}}) {
    SCOPED_TRACE(c.matching);
    test::write_file(file, repeated_lines(c.matching, warn) + "quiet plain line\n");
    const auto parts = excerpt_parts(*app_log_diagnostics(file, {}, "now"));
    ASSERT_EQ(parts.size(), 1 + c.blocks + (c.truncated ? 1 : 0));
    if (c.truncated) {
      EXPECT_EQ(parts.back(), "\n# (truncated at 400 diagnostic lines)");
    }
    else EXPECT_TRUE(parts.back().starts_with("[2026-01-02T03:04:05Z] WARN [x] w"));
  }
}

TEST(LogCommandsTest, RevealCacheFolderOpensEachLayerFolder) {
  TempDir dir;
  const CacheLayerDirs dirs{dir / "hub", dir / "models", dir / "app-cache"};
  FakeTools tools;
  tools.add("xdg-open", 0);
  struct Case {
    std::string layer;
    fs::path folder;
  };
  // Aliases and letter case lead to the same folder. Repeated folders cover both the first reveal,
  // which has to create the folder, and later ones that find it there.
  const std::vector<Case> cases = {
      {"l1", dirs.hub_cache},          {"HUB", dirs.hub_cache},          {"hf", dirs.hub_cache},
      {"l2", dirs.models_root},        {"Models", dirs.models_root},     {"l3", dirs.app_cache_root},
      {"APP", dirs.app_cache_root},    {"l3biz", dirs.business_dir()},   {"L3_Business", dirs.business_dir()},
      {"l3business", dirs.business_dir()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer);
    const std::size_t before = tools.calls().size();
    auto revealed = reveal_cache_folder(c.layer, dirs);
    ASSERT_TRUE(revealed.ok()) << revealed.error().to_string();
    EXPECT_EQ(*revealed, c.folder.string());
    EXPECT_TRUE(fs::is_directory(c.folder));
    ASSERT_EQ(tools.calls().size(), before + 1);
    EXPECT_EQ(tools.calls().back(), c.folder.string() + "|");
  }
}

TEST(LogCommandsTest, RevealCacheFolderFailuresAreInternal) {
  TempDir dir;
  // A regular file in the middle of the path makes creating blocker/hub fail, whatever rights the
  // user running the test has.
  test::write_file(dir / "blocker", "a file where a folder should go");
  const CacheLayerDirs dirs{dir / "blocker" / "hub", dir / "models", dir / "app-cache"};
  FakeTools tools;
  struct Case {
    std::string layer;
    int exit_code;  // of the fake xdg-open; -1: none on PATH
    std::string message_start;
  };
  // Each row fails one step further on: the layer name, creating the folder, starting the tool,
  // the tool's exit code. The first two have a working tool, so it cannot be the cause.
  const std::vector<Case> cases = {
      {"l4", 0, "未知缓存层: l4（请使用 l1 / l2 / l3 / l3biz）"},
      {"l1", 0, "创建目录失败 " + (dir / "blocker" / "hub").string() + ": "},
      {"l2", -1, "打开文件管理器失败: "},
      {"l3", 3, "文件管理器未成功打开该路径"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer);
    // A tool added for one row stays for the next, so the row without a tool has to delete it.
    // PATH is used whole as a folder name, which needs it to hold a single entry.
    if (c.exit_code >= 0) tools.add("xdg-open", c.exit_code);
    else fs::remove(fs::path(std::getenv("PATH")) / "xdg-open");
    auto revealed = reveal_cache_folder(c.layer, dirs);
    ASSERT_FALSE(revealed.ok());
    EXPECT_EQ(revealed.error().kind(), AppError::Kind::Internal);
    EXPECT_TRUE(revealed.error().message().starts_with(c.message_start)) << revealed.error().message();
  }
}

// Through the dispatcher: a text answer, the null of a reveal, an AppError object.
TEST(LogCommandsTest, WireFormsThroughTheDispatcher) {
  // The temporary home has to stand before log_file_path() is asked, or the path could point into
  // the real home.
  TempHome home;
  FakeTools tools;
  tools.add("gdbus", 0);
  tools.add("xdg-open", 0);
  const fs::path log_file = platform::log_file_path();
  DispatchHarness harness;

  const auto revealed = harness.call("reveal_app_log_file");
  EXPECT_TRUE(revealed.ok) << revealed.value;
  EXPECT_EQ(revealed.value, nullptr);
  ASSERT_TRUE(fs::exists(log_file));
  EXPECT_EQ(fs::file_size(log_file), 0u);
  // Both tools are present but one call is recorded: once gdbus succeeds, xdg-open is not tried.
  // The log file was created empty beforehand, so there is an item to show.
  ASSERT_EQ(tools.calls().size(), 1u);
  EXPECT_NE(tools.calls()[0].find("org.freedesktop.FileManager1.ShowItems"), std::string::npos);
  EXPECT_NE(tools.calls()[0].find(platform::file_uri(log_file)), std::string::npos) << tools.calls()[0];

  test::write_file(log_file, "one\ntwo\nthree\n");
  const auto tail = harness.call("get_app_log_tail", {{"maxLines", 2}});
  EXPECT_TRUE(tail.ok);
  EXPECT_EQ(tail.value, "…(仅显示末尾 2 行，共 3 行)\ntwo\nthree");

  const auto unknown = harness.call("reveal_cache_folder", {{"layer", "l9"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, DispatchHarness::internal("未知缓存层: l9（请使用 l1 / l2 / l3 / l3biz）"));
}

}  // namespace
}  // namespace norvix::commands
