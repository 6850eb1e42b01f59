// Reading the log file back for the GUI's log commands: the tail of the file,
// the last lines of a text, and one line parsed into an AppLogEntryDto.
//
// Pure functions over their arguments (read_file_tail reads the file); safe
// from any thread. Failures come back as the error's text; missing or short
// files are not failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace norvix {

// One parsed log line, in the order the front end receives its members.
struct AppLogEntryDto {
  std::string timestamp;             // empty when the line has none
  std::string level;                 // "META", "TEXT", or the JSON level ("INFO" when absent)
  std::optional<std::string> target;
  std::string origin;                // "user" or "system"
  std::string status;                // "error", "warning" or "normal"
  std::string summary;
  std::optional<std::string> detail_json;
  bool legacy_line = false;

  bool operator==(const AppLogEntryDto&) const = default;
};

// {"timestamp", "level", "target"?, "origin", "status", "summary", "detail_json"?, "legacy_line"};
// target is written as null when absent, detail_json left out.
nlohmann::ordered_json to_json(const AppLogEntryDto& entry);

// At most `byte_limit` bytes from the end of the file as text (invalid UTF-8
// replaced); with a note line in front when the file is longer. A missing or
// empty file gives an empty text.
Result<std::string, std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t byte_limit);

// At most `line_limit` lines from the end of a text, with a note line in front
// when lines were cut; a limit of 0 gives the text unchanged.
std::string tail_lines(std::string_view text, std::size_t line_limit);

AppLogEntryDto parse_log_entry(std::string_view line);
// The entry of a line that is not a JSON object.
AppLogEntryDto parse_text_log_line(std::string_view line);

// A JSON string's own text; any other value as compact JSON.
std::string json_value_text(const nlohmann::json& value);

}  // namespace norvix
