#include "server/log_sanitizer.h"

#include <cstdlib>
#include <regex>
#include <vector>

namespace norvix {

namespace {
struct ScrubRule {
  std::regex pattern;
  const char* replacement;
};

const std::vector<ScrubRule>& scrub_rules() {
  static const std::vector<ScrubRule> rules = {
      {std::regex("sk-[a-zA-Z0-9]{20,}"), "sk-***"},
      {std::regex(R"(Bearer\s+[a-zA-Z0-9_\-\.]+)"), "Bearer ***"},
      {std::regex(R"(Basic\s+[a-zA-Z0-9+/=]+)"), "Basic ***"},
  };
  return rules;
}
}  // namespace

bool production_mode_enabled() {
  const char* v = std::getenv("PRODUCTION_MODE");
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "true" || s == "1";
}

std::string scrub_secrets(std::string_view message) {
  std::string out(message);
  for (const auto& rule : scrub_rules()) out = std::regex_replace(out, rule.pattern, rule.replacement);
  return out;
}

std::string sanitize_error_message(std::string_view message) {
  return production_mode_enabled() ? scrub_secrets(message) : std::string(message);
}

}  // namespace norvix
