/*
 * Reads the end of a log file, cuts text to its last lines, and turns a single line into a display
 * entry. The two cutting functions may put a note line in front, and parse_log_entry recognises
 * that line by its opening characters and marks it META. Other lines become entries from their
 * JSON object, or plain TEXT entries when they hold none. No state is kept between calls.
 */
#include "base/log_reader.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/json_bounded.h"
#include "base/json_optional.h"
#include "base/utf8.h"

namespace norvix {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

std::string errno_text() { return std::strerror(errno); }

// Lines as a text editor counts them: split at "\n", a "\r" before it
// dropped, no empty last line after a final line break.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; an
  // unterminated last line keeps its "\r".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string status_for(std::string_view level) {
  if (level == "ERROR") return "error";
  if (level == "WARN") return "warning";
  return "normal";
}

std::optional<std::string> summary_candidate(const nlohmann::json& fields) {
  if (!fields.is_object()) return std::nullopt;
  if (auto it = fields.find("message"); it != fields.end()) {
    std::string text = json_value_text(*it);
    if (!text.empty()) return text;
  }
  for (const auto& [key, value] : fields.items()) {  // std::map: alphabetical
    if (key != "log.origin" && key != "log_origin") return json_value_text(value);
  }
  return std::nullopt;
}

std::string origin_of(const nlohmann::json& fields) {
  if (!fields.is_object()) return "system";
  for (const char* key : {"log.origin", "log_origin"}) {
    // The first key holding a string decides; a non-string value lets the second key be tried.
    if (auto it = fields.find(key); it != fields.end() && it->is_string()) {
      return it->get<std::string>() == "user" ? "user" : "system";
    }
  }
  return "system";
}

}  // namespace

nlohmann::ordered_json to_json(const AppLogEntryDto& e) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["timestamp"] = e.timestamp;
  j["level"] = e.level;
  j["target"] = json_or_null(e.target);
  j["origin"] = e.origin;
  j["status"] = e.status;
  j["summary"] = e.summary;
  if (e.detail_json) j["detail_json"] = *e.detail_json;
  j["legacy_line"] = e.legacy_line;
  return j;
}

Result<std::string, std::string> read_file_tail(const fs::path& path, std::uint64_t byte_limit) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // A missing file leaves `ec` clear; it is set only when the check itself fails, for example on
    // a directory that may not be searched.
    if (ec) return Err(ec.message());
    return std::string();
  }
  const std::uint64_t length = fs::file_size(path, ec);
  if (ec) return Err(ec.message());
  if (length == 0) return std::string();
  const std::uint64_t n = std::min(length, byte_limit);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(errno_text());
  std::string bytes(n, '\0');
  std::size_t got = 0;
  // With 1000 bytes and a limit of 300, reading starts at offset 700.
  const off_t start = static_cast<off_t>(length - n);
  while (got < n) {
    const ssize_t r = ::pread(fd, bytes.data() + got, n - got, start + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Saved before close, which may overwrite errno.
      const std::string e = errno_text();
      ::close(fd);
      return Err(e);
    }
    if (r == 0) break;  // the file shrank meanwhile: keep what was there
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  // Removes the zero bytes that were reserved but never read.
  bytes.resize(got);
  // The cut can fall inside a multi-byte character, whose leftover bytes are replaced here.
  std::string text = utf8_lossy(bytes);
  if (length <= byte_limit) return text;
  return std::string(kEllipsis) + "(仅显示末尾 " + std::to_string(n) + " 字节，共 " + std::to_string(length) +
         " 字节)\n" + text;
}

std::string tail_lines(std::string_view text, std::size_t line_limit) {
  if (line_limit == 0) return std::string(text);
  const auto lines = split_lines(text);
  // Uncut text comes back as it was. Cut text is rejoined with "\n" and loses its final break:
  // "a\nb\nc\n" with limit 2 gives the note, then "b\nc". A note already in front counts as a
  // line.
  if (lines.size() <= line_limit) return std::string(text);
  std::string out = std::string(kEllipsis) + "(仅显示末尾 " + std::to_string(line_limit) + " 行，共 " +
                    std::to_string(lines.size()) + " 行)\n";
  for (std::size_t i = lines.size() - line_limit; i < lines.size(); ++i) {
    if (i != lines.size() - line_limit) out += '\n';
    out += lines[i];
  }
  return out;
}

AppLogEntryDto parse_text_log_line(std::string_view line) {
  AppLogEntryDto e;
  e.level = "TEXT";
  e.origin = "system";
  e.status = "normal";
  e.summary = std::string(utf8_prefix(line, 500));
  // Holds the full raw line, not JSON, since the summary may be shortened.
  e.detail_json = std::string(line);
  e.legacy_line = true;
  return e;
}

AppLogEntryDto parse_log_entry(std::string_view line) {
  // Tested before parsing, because a note is not JSON and would otherwise become a TEXT entry.
  if (line.starts_with(kEllipsis) || line.starts_with("...(")) {
    AppLogEntryDto e;
    e.level = "META";
    e.origin = "system";
    e.status = "normal";
    e.summary = std::string(line);
    e.legacy_line = true;
    return e;
  }
  // A failed parse becomes null, so it takes the same path as valid JSON that is not an object,
  // such as an array.
  const nlohmann::json j = try_parse_json_bounded(line).value_or(nlohmann::json());
  if (!j.is_object()) return parse_text_log_line(line);

  AppLogEntryDto e;
  if (auto it = j.find("timestamp"); it != j.end()) {
    if (it->is_string()) e.timestamp = it->get<std::string>();
    else if (it->is_number()) e.timestamp = it->dump();
  }
  const auto level = j.find("level");
  e.level = level != j.end() && level->is_string() ? level->get<std::string>() : "INFO";
  if (auto it = j.find("target"); it != j.end() && it->is_string()) e.target = it->get<std::string>();
  const auto fields_it = j.find("fields");
  // Without "fields" this is null, which gives no summary candidate and the origin "system".
  const nlohmann::json fields = fields_it != j.end() ? *fields_it : nlohmann::json();
  if (auto candidate = summary_candidate(fields)) {
    e.summary = std::move(*candidate);
  } else if (e.target) {
    e.summary = *e.target;
  } else {
    e.summary = std::string(utf8_prefix(line, 160));
  }
  e.origin = origin_of(fields);
  // The match is case-sensitive: a level of "error" in lower case gives "normal".
  e.status = status_for(e.level);
  // Keys come out sorted, not in file order, because nlohmann::json stores them that way. The
  // replace handler substitutes invalid UTF-8, where the default would throw.
  e.detail_json = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  e.legacy_line = false;
  return e;
}

std::string json_value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace norvix
