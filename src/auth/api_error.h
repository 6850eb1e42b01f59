// ApiErrorInfo: the error of an HTTP route in the OpenAI error shape
// (message, type, optional param and code) and the builders that key
// verification and key administration use. The HTTP layer turns it into the
// response body and picks the status with `api_error_status`.
// Plain value type; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvix {

struct ApiErrorInfo {
  std::string message;
  std::string type;
  std::optional<std::string> param;
  std::optional<std::string> code;
  // The Retry-After of a 429 or 503 in whole seconds; absent: one second.
  std::optional<std::uint64_t> retry_after = std::nullopt;
  // A refusal that no wait mends (an exhausted quota, a server without key
  // management) carries no Retry-After.
  bool lasting = false;

  bool operator==(const ApiErrorInfo&) const = default;
};

// Status by type and code: 401, 403, 429, 504, 503, 500 (server_error,
// internal_error), 404 (invalid request with code model_not_found or
// key_not_found), else 400.
int api_error_status(const ApiErrorInfo& e);

inline constexpr std::string_view kApiKeyRequired =
    "API key required: send header Authorization: Bearer <your_api_key>";

// Every error a route answers carries a code: OpenAI's where OpenAI has one
// (invalid_api_key, rate_limit_exceeded, insufficient_quota, ...), else a
// stable one of ours; `param` names the field a message names.
inline constexpr std::string_view kInvalidValueCode = "invalid_value";

// 401 "invalid_api_key": a missing, unknown or unusable key.
ApiErrorInfo authentication_error(std::string message);
// 400 "invalid_value": a request value the route refuses.
ApiErrorInfo invalid_request_error(std::string message, std::optional<std::string> param = std::nullopt);
// 403 "insufficient_permissions": the key lacks a permission the request needs.
ApiErrorInfo permission_error(std::string message);
// A key's rate window is full; it opens again in `reset_in_secs`.
ApiErrorInfo rate_limit_error(std::uint64_t reset_in_secs);
// 429 "insufficient_quota": no wait refills it, so it carries no Retry-After.
ApiErrorInfo quota_error(std::string message);
ApiErrorInfo api_error(std::string message, std::string type, std::string code,
                       std::optional<std::string> param = std::nullopt);
ApiErrorInfo key_admin_unavailable_error(std::string message);
ApiErrorInfo unknown_key_id_error(std::string_view key_id);
// The store could not take a key change: 503 "store_busy" while another
// program holds the database, 500 "store_failed" when the file or its disk
// failed. `message` carries the reason.
ApiErrorInfo store_busy_error(std::string message);
ApiErrorInfo store_failed_error(std::string message);

}  // namespace norvix
