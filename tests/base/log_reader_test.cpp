/*
 * Follows log text from disk to display: reading the end of a file by bytes, cutting text to its
 * last lines, and turning one line into an entry that can be written as JSON. Both cutting steps
 * put a note in front of what they keep, and the entry parser recognises such a note as a META
 * line. Other lines become TEXT entries or, when they hold a JSON object, entries filled from its
 * members.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log_reader.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

TEST(ReadFileTail, MissingEmptyShortAndLongFiles) {
  test::TempDir dir;
  // A missing file reads as empty text and not as an error, unlike the directory in the next test.
  EXPECT_EQ(read_file_tail(dir / "missing.log", 100).value(), "");
  test::write_file(dir / "empty.log", "");
  EXPECT_EQ(read_file_tail(dir / "empty.log", 100).value(), "");
  test::write_file(dir / "short.log", "a\nb\n");
  EXPECT_EQ(read_file_tail(dir / "short.log", 4).value(), "a\nb\n");  // exactly the limit: no note

  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + "\n";
  test::write_file(dir / "big.log", big);
  const std::string tail = read_file_tail(dir / "big.log", 262144).value();
  const std::string note = "…(仅显示末尾 262144 字节，共 " + std::to_string(big.size()) + " 字节)\n";
  ASSERT_TRUE(tail.starts_with(note)) << tail.substr(0, 80);
  // The cut falls on a byte count, not a line start, so the first line after the note may be
  // partial.
  EXPECT_EQ(tail.substr(note.size()), big.substr(big.size() - 262144));
}

TEST(ReadFileTail, CutCharacterBecomesReplacementAndDirectoryIsAnError) {
  test::TempDir dir;
  test::write_file(dir / "zh.log", "中文");  // two 3-byte characters
  // The last 4 of 6 bytes begin at offset 2, the final byte of 中. That stray byte becomes U+FFFD,
  // and 文 follows whole.
  EXPECT_EQ(read_file_tail(dir / "zh.log", 4).value(),
            "…(仅显示末尾 4 字节，共 6 字节)\n\xEF\xBF\xBD文");
  const auto r = read_file_tail(dir.path(), 10);
  EXPECT_FALSE(r.ok());
}

TEST(TailLines, LimitAndNote) {
  // A limit of 0 means no limit.
  EXPECT_EQ(tail_lines("a\nb\nc", 0), "a\nb\nc");
  EXPECT_EQ(tail_lines("a\nb\nc\n", 3), "a\nb\nc\n");  // exactly the limit: unchanged
  // Once lines are cut, the kept ones are rejoined with bare \n: the \r and the final line break
  // are gone.
  EXPECT_EQ(tail_lines("a\r\nb\r\nc\r\n", 2), "…(仅显示末尾 2 行，共 3 行)\nb\nc");
  // The empty line counts, which makes the total 3.
  EXPECT_EQ(tail_lines("a\n\nc", 1), "…(仅显示末尾 1 行，共 3 行)\nc");
  EXPECT_EQ(tail_lines("", 5), "");
}

TEST(ParseLogEntry, MarkerAndTextLines) {
  const auto marker = parse_log_entry("…(仅显示末尾 10 行，共 20 行)");
  EXPECT_EQ(marker.level, "META");
  EXPECT_EQ(marker.summary, "…(仅显示末尾 10 行，共 20 行)");
  EXPECT_EQ(marker.detail_json, std::nullopt);
  EXPECT_TRUE(marker.legacy_line);
  EXPECT_EQ(parse_log_entry("...(cut)").level, "META");

  // Three dots alone do not make a marker; the accepted ones have an opening bracket right after
  // them.
  const std::string long_line = "...not a marker " + std::string(600, 'x');
  const auto text = parse_log_entry(long_line);
  EXPECT_EQ(text.level, "TEXT");
  // The line has 616 bytes: the summary is cut to 500, while the detail keeps the whole line.
  EXPECT_EQ(text.summary.size(), 500u);
  EXPECT_EQ(text.detail_json, long_line);
  EXPECT_EQ(text.origin, "system");
  EXPECT_EQ(text.status, "normal");
  EXPECT_TRUE(text.legacy_line);
  EXPECT_EQ(parse_log_entry("[1, 2]").level, "TEXT");  // JSON, but not an object
  EXPECT_EQ(parse_log_entry("\"str\"").level, "TEXT");
}

TEST(ParseLogEntry, JsonLines) {
  struct Case {
    std::string line;
    std::string level, status, summary, origin, timestamp;
    std::optional<std::string> target;
  };
  const std::string no_target_only_origin = R"({"fields":{"log.origin":"user"},"pad":")" + std::string(300, 'p') + "\"}";
  // The summary is the message if present, even an empty one, then the target, then another
  // field's value, and last the line's first 160 bytes. In the fifth row alpha wins over zeta
  // although it is written later. Values of the wrong type fall back: level 7 gives INFO, and
  // log.origin 5 gives way to log_origin. The origin match is case-sensitive, so USER ends as
  // system.
  const Case cases[] = {
      {R"({"timestamp":"2026-01-01T00:00:00.000001Z","level":"WARN","fields":{"message":"disk low","log.origin":"user"},"target":"tarvel::x"})",
       "WARN", "warning", "disk low", "user", "2026-01-01T00:00:00.000001Z", "tarvel::x"},
      {R"({"level":"ERROR","fields":{"log.origin":"USER","message":""},"target":"t"})",
       "ERROR", "error", "", "system", "", "t"},
      {R"({"fields":{"log.origin":"user"},"target":"model_load"})", "INFO", "normal", "model_load", "user", "", "model_load"},
      {no_target_only_origin, "INFO", "normal", no_target_only_origin.substr(0, 160), "user", "", std::nullopt},
      {R"({"timestamp":1700000000,"fields":{"zeta":1,"alpha":{"k":[1]},"log_origin":"user"}})",
       "INFO", "normal", R"({"k":[1]})", "user", "1700000000", std::nullopt},
      {R"({"level":7,"fields":{"message":42,"log.origin":5,"log_origin":"user"}})", "INFO", "normal", "42", "user", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto e = parse_log_entry(c.line);
    EXPECT_EQ(e.level, c.level) << c.line;
    EXPECT_EQ(e.status, c.status) << c.line;
    EXPECT_EQ(e.summary, c.summary) << c.line;
    EXPECT_EQ(e.origin, c.origin) << c.line;
    EXPECT_EQ(e.timestamp, c.timestamp) << c.line;
    EXPECT_EQ(e.target, c.target) << c.line;
    EXPECT_FALSE(e.legacy_line);
    ASSERT_TRUE(e.detail_json);
    // The detail is re-indented JSON, so the two are compared as parsed values and not as text.
    EXPECT_EQ(nlohmann::json::parse(*e.detail_json), nlohmann::json::parse(c.line));
  }
}

TEST(ParseLogEntry, JsonFormKeepsMemberOrderAndLeavesOutMissingDetail) {
  const auto text = to_json(parse_log_entry("...(x)")).dump();
  // A missing target is written as null, but a missing detail_json drops its key altogether.
  EXPECT_EQ(text,
            R"j({"timestamp":"","level":"META","target":null,"origin":"system","status":"normal",)j"
            R"j("summary":"...(x)","legacy_line":true})j");
  const auto json_line = to_json(parse_log_entry(R"({"fields":{"message":"m"},"target":"t"})"));
  EXPECT_EQ(json_line["detail_json"], "{\n  \"fields\": {\n    \"message\": \"m\"\n  },\n  \"target\": \"t\"\n}");
}

TEST(JsonValueText, StringsBareOthersCompact) {
  EXPECT_EQ(json_value_text("a \"b\""), "a \"b\"");
  // nlohmann::json keeps object keys sorted, so a comes before b whatever the input order.
  EXPECT_EQ(json_value_text(nlohmann::json::parse(R"({"b":1,"a":[true,null]})")), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(json_value_text(nlohmann::json(2.5)), "2.5");
}

}  // namespace
}  // namespace norvix
