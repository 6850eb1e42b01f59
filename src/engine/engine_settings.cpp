/*
 * Turns environment text into bounded numbers. Each reader hands its variable to a pure parser,
 * which answers unusable text with a default or no limit instead of an error.
 */
#include "engine/engine_settings.h"

#include <string>

#include "base/env.h"
#include "base/text.h"

namespace norvix {
namespace {

// The result points into the given string. The readers pass a temporary, which lives just until
// the parser returns.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

std::optional<std::uint32_t> parse_loaded_model_limit(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const auto n = parse_u64(trim(*value));
  if (!n || *n == 0) return std::nullopt;
  // Compared before the cast, so a value beyond 32 bits becomes 32 instead of being truncated.
  return *n > kMaxLoadedModelsCap ? kMaxLoadedModelsCap : static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> loaded_model_limit() {
  return parse_loaded_model_limit(view(read_env_pair("OLLAMA_MAX_LOADED_MODELS", "VESMAR_MAX_LOADED_MODELS")));
}

KeepAlive parse_keep_alive(std::optional<std::string_view> value) {
  if (!value || trim(*value).empty()) return {};
  std::string text = ascii_lower(trim(*value));
  std::uint64_t unit = 1;
  if (text.ends_with('s')) {
    text.pop_back();
  } else if (text.ends_with('m')) {
    unit = 60;
    text.pop_back();
  } else if (text.ends_with('h')) {
    unit = 3600;
    text.pop_back();
  }
  const auto n = parse_u64(trim(text));
  if (!n) return {};
  // Dividing first detects overflow; a product too large becomes the maximum and is then clamped
  // to a day.
  const std::uint64_t secs = *n > UINT64_MAX / unit ? UINT64_MAX : *n * unit;
  // "5s" gives 30, "2h" gives 7200 and "48h" gives 86400.
  return {secs < 30 ? 30 : (secs > 86400 ? 86400 : secs), true};
}

KeepAlive model_keep_alive() {
  return parse_keep_alive(view(read_env_pair("OLLAMA_KEEP_ALIVE", "VESMAR_MODEL_KEEP_ALIVE")));
}

std::uint64_t parse_verify_timeout_secs(std::optional<std::string_view> value) {
  if (!value) return 1800;
  const auto n = parse_u64(trim(*value));
  return n && *n >= 1 && *n <= 7200 ? *n : 1800;
}

std::uint64_t verify_inference_timeout_secs() {
  return parse_verify_timeout_secs(view(read_env("VESMAR_VERIFY_INFERENCE_TIMEOUT_SEC")));
}

}  // namespace norvix
