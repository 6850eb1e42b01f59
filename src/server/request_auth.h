// Authorisation of one HTTP request against the server's key manager: the
// principal (the caller's key, or the anonymous principal on a server without
// key management) or the error to answer. Verification touches the key
// manager's locks and the store, so it runs on the blocking pool.
// Safe from any connection coroutine.
#pragma once

#include "base/result.h"
#include "auth/api_error.h"
#include "storage/api_key.h"
#include "server/http/http_message.h"
#include "server/http/router.h"
#include "server/server_state.h"

namespace norvix {

// Inference and model-management routes.
Awaitable<Result<APIKey, ApiErrorInfo>> authorize_request(const ApiServerState& state, const HttpRequest& req,
                                                          KeyPermission required);

// The gate of the key-administration routes (systemconfig, no quota or rate).
Awaitable<Result<APIKey, ApiErrorInfo>> authorize_key_admin_request(const ApiServerState& state,
                                                                    const HttpRequest& req);

// The head check of a route that needs a key holding `required`: a request
// whose Authorization header names no usable key with that permission gets
// the handler's own 401 (or 403) before its body is read. Counts nothing; the
// handler still authorises the request. Passes everything on a server without
// key management.
HeadCheck key_head_check(const ApiServerState& state, KeyPermission required);

}  // namespace norvix
