/*
 * Builds the error values of the key routes and maps them to HTTP statuses. The builders fix the
 * type and code strings, and the status function compares those same strings, so a type renamed on
 * one side only would fall through to 400.
 */
#include "auth/api_error.h"

namespace norvix {

int api_error_status(const ApiErrorInfo& e) {
  const std::string& t = e.type;
  if (t == "authentication_error") return 401;
  if (t == "permission_denied") return 403;
  if (t == "rate_limit_error" || t == "quota_exceeded") return 429;
  if (t == "timeout") return 504;
  if (t == "service_unavailable") return 503;
  if (t == "server_error" || t == "internal_error") return 500;
  // The code decides only within this type; with another code, such as invalid_value, the answer
  // is 400.
  if (t == "invalid_request_error" && (e.code == "model_not_found" || e.code == "key_not_found")) return 404;
  return 400;
}

ApiErrorInfo authentication_error(std::string message) {
  return {std::move(message), "authentication_error", {}, "invalid_api_key"};
}
ApiErrorInfo invalid_request_error(std::string message, std::optional<std::string> param) {
  return {std::move(message), "invalid_request_error", std::move(param), std::string(kInvalidValueCode)};
}
ApiErrorInfo permission_error(std::string message) {
  return {std::move(message), "permission_denied", {}, "insufficient_permissions"};
}
ApiErrorInfo rate_limit_error(std::uint64_t reset_in_secs) {
  ApiErrorInfo e{"Rate limit exceeded", "rate_limit_error", {}, "rate_limit_exceeded"};
  // Carries the real wait, in place of the one-second default.
  e.retry_after = reset_in_secs;
  return e;
}
ApiErrorInfo quota_error(std::string message) {
  ApiErrorInfo e{std::move(message), "quota_exceeded", {}, "insufficient_quota"};
  e.lasting = true;
  return e;
}
ApiErrorInfo api_error(std::string message, std::string type, std::string code, std::optional<std::string> param) {
  return {std::move(message), std::move(type), std::move(param), std::move(code)};
}
// Shares its type, and so its 503, with store_busy_error, but is marked lasting because waiting
// does not help.
ApiErrorInfo key_admin_unavailable_error(std::string message) {
  ApiErrorInfo e{std::move(message), "service_unavailable", {}, "key_admin_unavailable"};
  e.lasting = true;
  return e;
}
// The pair of type and code is what makes this a 404.
ApiErrorInfo unknown_key_id_error(std::string_view key_id) {
  return {"Unknown key_id '" + std::string(key_id) + "'", "invalid_request_error", "key_id", "key_not_found"};
}
ApiErrorInfo store_busy_error(std::string message) {
  return {std::move(message), "service_unavailable", {}, "store_busy"};
}
// The type server_error gives 500, which keeps a failed store apart from a busy one.
ApiErrorInfo store_failed_error(std::string message) { return {std::move(message), "server_error", {}, "store_failed"}; }

}  // namespace norvix
