// ApiErrorInfo: the error of an HTTP route in the OpenAI error shape
// (message, type, optional param and code) and the builders that key
// verification and key administration use. The HTTP layer turns it into the
// response body and picks the status with `api_error_status`.
// Plain value type; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvix {

struct ApiErrorInfo {
  std::string message;
  std::string type;
  std::optional<std::string> param;
  std::optional<std::string> code;

  bool operator==(const ApiErrorInfo&) const = default;
};

// Status by type and code: 401, 403, 429, 504, 503, 404 (invalid request with
// code model_not_found or key_not_found), else 400.
int api_error_status(const ApiErrorInfo& e);

inline constexpr std::string_view kApiKeyRequired =
    "API key required: send header Authorization: Bearer <your_api_key>";

ApiErrorInfo authentication_error(std::string message);
ApiErrorInfo invalid_request_error(std::string message);
ApiErrorInfo rate_limit_error();
ApiErrorInfo api_error(std::string message, std::string type);
ApiErrorInfo key_admin_unavailable_error(std::string message);
ApiErrorInfo unknown_key_id_error(std::string_view key_id);

}  // namespace norvix
