// LogFilter: which events pass, from a directive text such as
// "tarvel=info,warn,session_chat=info".
//
// Pieces are separated by commas. "target=level" sets the level of a target and
// of every target that starts with it (the longest matching target wins; a
// later piece for the same target replaces an earlier one); a bare level sets
// the level of all other targets; a bare target passes every level of it.
// Levels: trace, debug, info, warn, error, off. Without a bare level, targets
// that match no piece are off. Immutable after parsing; safe to share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace norvix::log {

// The filter used when VESMAR_LOG is unset or does not parse.
inline constexpr std::string_view kDefaultFilterDirective =
    "tarvel=info,warn,session_chat=info,model_load=info,mlx_resident=info,app_startup=info,"
    "model_download=info,api_key_audit=info";
inline constexpr std::string_view kFilterEnvVar = "VESMAR_LOG";

class LogFilter {
 public:
  // nullopt when any non-empty piece does not parse.
  static std::optional<LogFilter> parse(std::string_view directives);
  // VESMAR_LOG when it is set and parses, else the default directive.
  static LogFilter from_env();
  static LogFilter default_filter();

  bool enabled(Level level, std::string_view target) const;

 private:
  static constexpr std::uint8_t kOff = 5;  // above every level
  struct Directive {
    std::string target;
    std::uint8_t min_level;
  };
  std::vector<Directive> directives_;  // longest target first
  std::uint8_t fallback_ = kOff;
};

}  // namespace norvix::log
