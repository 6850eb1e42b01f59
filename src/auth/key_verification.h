// Request authorisation for the HTTP routes: the bearer token of a request,
// the per-route check of inference and model-management routes, and the gate
// of the key-administration routes. Free functions over an optional
// AuthManager (a server without one serves the anonymous principal); safe
// from any thread, and blocking like the manager's operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "auth/api_error.h"
#include "storage/api_key.h"

namespace norvix {

class AuthManager;

// The token of an "authorization" header value: "Bearer <token>" (scheme
// case-insensitive, blanks trimmed). A value with bytes outside tab and
// 32..126, another scheme or an empty token gives nullopt.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

// Inference and model-management routes: without a manager the anonymous
// principal; with one, a missing token is 401 and the rest is verify_key.
Result<APIKey, ApiErrorInfo> authorize_request(AuthManager* manager, std::optional<std::string_view> authorization,
                                               KeyPermission required);

// The same answer without counting anything or applying quotas and rate: a
// request's refusal on its key alone, given before its body is read (the
// handler then verifies the key with authorize_request as usual).
Result<APIKey, ApiErrorInfo> check_request_key(AuthManager* manager, std::optional<std::string_view> authorization,
                                               KeyPermission required);

// Key-administration routes: 503 without a manager, 401 without a token,
// then verify_key with SystemConfig (quotas and rate are not applied).
Result<APIKey, ApiErrorInfo> authorize_key_admin_request(AuthManager* manager,
                                                         std::optional<std::string_view> authorization);

// The manager, or the 503 "AuthManager not configured".
Result<AuthManager*, ApiErrorInfo> require_auth_manager(AuthManager* manager);

}  // namespace norvix
