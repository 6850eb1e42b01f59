#include "server/log_sanitizer.h"

#include <array>
#include <cstdlib>

namespace norvix {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_bearer_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool is_basic_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A literal prefix, optionally one or more blanks, then a run of at least
// `min_run` token characters; the whole match becomes `replacement`.
struct ScrubRule {
  std::string_view prefix;
  bool blanks_after_prefix;
  bool (*token_char)(char);
  std::size_t min_run;
  std::string_view replacement;
};

constexpr std::array<ScrubRule, 3> kScrubRules{{
    {"sk-", false, is_alnum, 20, "sk-***"},
    {"Bearer", true, is_bearer_char, 1, "Bearer ***"},
    {"Basic", true, is_basic_char, 1, "Basic ***"},
}};

// The end of the rule's match starting at `at`, or npos. A failed attempt
// reads at most the blanks and the short run after one prefix, so a whole
// pass stays linear in the text.
std::size_t match_end(std::string_view text, std::size_t at, const ScrubRule& rule) {
  if (text.substr(at, rule.prefix.size()) != rule.prefix) return std::string_view::npos;
  std::size_t i = at + rule.prefix.size();
  if (rule.blanks_after_prefix) {
    const std::size_t blanks = i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == blanks) return std::string_view::npos;
  }
  const std::size_t run = i;
  while (i < text.size() && rule.token_char(text[i])) ++i;
  return i - run >= rule.min_run ? i : std::string_view::npos;
}

std::string apply_rule(std::string_view text, const ScrubRule& rule) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = match_end(text, i, rule);
    if (end == std::string_view::npos) {
      out += text[i++];
      continue;
    }
    out += rule.replacement;
    i = end;
  }
  return out;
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
  for (const auto& rule : kScrubRules) out = apply_rule(out, rule);
  return out;
}

std::string sanitize_error_message(std::string_view message) {
  return production_mode_enabled() ? scrub_secrets(message) : std::string(message);
}

}  // namespace norvix
