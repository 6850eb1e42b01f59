// Settings of the model engine read from the environment: the loaded-model
// limit, the model keep-alive and the verification time-out. The parse_*
// functions are pure; the readers take the process environment as it is and
// may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvix {

// Most models that may be registered at once; values above it count as it.
inline constexpr std::uint32_t kMaxLoadedModelsCap = 32;

// An unsigned decimal; 0, unparsable or absent means no limit.
std::optional<std::uint32_t> parse_loaded_model_limit(std::optional<std::string_view> value);
// OLLAMA_MAX_LOADED_MODELS, then VESMAR_MAX_LOADED_MODELS (first non-blank).
std::optional<std::uint32_t> loaded_model_limit();

struct KeepAlive {
  std::uint64_t secs = 600;
  bool explicit_value = false;  // a valid value was given (and is worth a log line)
};
// "30s", "5m", "2h" or plain seconds, clamped to 30..86400; absent, blank or
// unparsable gives 600 s.
KeepAlive parse_keep_alive(std::optional<std::string_view> value);
// OLLAMA_KEEP_ALIVE, then VESMAR_MODEL_KEEP_ALIVE.
KeepAlive model_keep_alive();

// VESMAR_VERIFY_INFERENCE_TIMEOUT_SEC: 1..7200 seconds, anything else 1800.
std::uint64_t parse_verify_timeout_secs(std::optional<std::string_view> value);
std::uint64_t verify_inference_timeout_secs();

}  // namespace norvix
