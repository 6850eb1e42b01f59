/*
 * Turns a directive text into a list of target prefixes with minimum levels, and tests events
 * against it. Parsing is all or nothing: one bad piece rejects the whole text, and from_env then
 * falls back to the default directive. The sort at the end of parsing lets enabled() stop at its
 * first match. Levels are compared as numbers, with 5 for "off" above Error at 4.
 */
#include "base/log_filter.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace norvix::log {
namespace {

// The colon admits targets such as tarvel::inference_limits; inner spaces and a second "=" are
// refused.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '.' || c == '-';
  });
}

// Level number, or 5 for "off"; nullopt when the text names no level.
std::optional<std::uint8_t> parse_min_level(std::string_view text) {
  if (ascii_lower(text) == "off") return std::uint8_t{5};
  if (auto level = parse_level(text)) return static_cast<std::uint8_t>(*level);
  return std::nullopt;
}

}  // namespace

std::string_view level_name(Level level) {
  static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return kNames[static_cast<int>(level)];
}

std::optional<Level> parse_level(std::string_view text) {
  struct Row {
    std::string_view name;
    Level level;
  };
  static constexpr Row kLevels[] = {{"trace", Level::Trace}, {"debug", Level::Debug},
                                    {"info", Level::Info},   {"warn", Level::Warn},
                                    {"warning", Level::Warn}, {"error", Level::Error}};
  const std::string lower = ascii_lower(text);
  for (const Row& row : kLevels) {
    if (row.name == lower) return row.level;
  }
  return std::nullopt;
}

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  std::size_t pos = 0;
  // `<=` allows one last empty piece after a trailing comma; `pos` then moves past the size and
  // ends the loop.
  while (pos <= directives.size()) {
    const std::size_t comma = std::min(directives.find(',', pos), directives.size());
    const std::string_view piece = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried before targets, so a bare "info" or "off" is never a target. The last
      // bare level wins.
      if (auto level = parse_min_level(piece)) {
        filter.fallback_ = *level;
      } else if (valid_target(piece)) {
        // 0 is Trace, so all levels pass.
        filter.directives_.push_back({std::string(piece), 0});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(piece.substr(0, eq));
    const auto level = parse_min_level(trim(piece.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  // Longest target first; among equal targets the later piece wins, so keep it first.
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  // Stability keeps the reversed order: "a=info,b=warn,a=debug" ends as a=debug, b=warn, a=info,
  // and debug is found first.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

// The constant must parse, or this dereferences an empty optional.
LogFilter LogFilter::default_filter() { return *parse(kDefaultFilterDirective); }

LogFilter LogFilter::from_env() {
  const char* raw = std::getenv(std::string(kFilterEnvVar).c_str());
  if (raw != nullptr && *raw != '\0') {
    if (auto parsed = parse(raw)) return std::move(*parsed);
  }
  return default_filter();
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  const auto n = static_cast<std::uint8_t>(level);
  for (const Directive& d : directives_) {
    // A plain text prefix: "tarvel" also covers "tarvelx".
    if (target.starts_with(d.target)) return n >= d.min_level;
  }
  return n >= fallback_;
}

}  // namespace norvix::log
