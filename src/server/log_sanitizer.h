// Scrubbing of secrets from error messages in production mode.
//
// Production mode is on only when PRODUCTION_MODE is exactly "true" or "1";
// the environment is read on every call so switching needs no restart.
// Stateless; scrubbing scans the text once per rule. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace norvix {

bool production_mode_enabled();

// Replaces API keys ("sk-" + 20 or more letters and digits), bearer tokens and
// basic credentials by masks. Applies always; callers decide when to call it.
std::string scrub_secrets(std::string_view message);

// The message as an error response should carry it: scrubbed in production mode.
std::string sanitize_error_message(std::string_view message);

}  // namespace norvix
