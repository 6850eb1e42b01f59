/*
 * Carries the key checks from a connection coroutine to the blocking pool and back. Each function
 * copies the key manager's pointer, the Authorization header and any required permission into a
 * closure, so the pool job never touches the request. Its outcome is the principal or error, or
 * for the head check an early response or nothing.
 */
#include "server/request_auth.h"

#include "auth/auth_manager.h"
#include "auth/key_verification.h"
#include "server/http/blocking_pool.h"
#include "server/error_response.h"

namespace norvix {
namespace {

std::optional<std::string> authorization_of(const HttpRequest& req) {
  if (auto h = req.header("authorization")) return std::string(*h);
  return std::nullopt;
}

}  // namespace

// Named locals instead of temporaries inside co_await expressions: GCC 12
// destroys such temporaries twice.
Awaitable<Result<APIKey, ApiErrorInfo>> authorize_request(const ApiServerState& state, const HttpRequest& req,
                                                          KeyPermission required) {
  if (!state.auth_manager) co_return anonymous_principal();
  auto check = [manager = state.auth_manager, header = authorization_of(req), required] {
    return norvix::authorize_request(manager.get(), header, required);
  };
  auto outcome = co_await run_blocking(std::move(check));
  co_return outcome;
}

Awaitable<Result<APIKey, ApiErrorInfo>> authorize_key_admin_request(const ApiServerState& state,
                                                                    const HttpRequest& req) {
  // Without a manager, the synchronous gate itself decides on null and no pool job is needed.
  if (!state.auth_manager) co_return norvix::authorize_key_admin_request(nullptr, std::nullopt);
  auto check = [manager = state.auth_manager, header = authorization_of(req)] {
    return norvix::authorize_key_admin_request(manager.get(), header);
  };
  auto outcome = co_await run_blocking(std::move(check));
  co_return outcome;
}

HeadCheck key_head_check(const ApiServerState& state, KeyPermission required) {
  // The captures live in this closure, not in the coroutine's frame, so the returned HeadCheck
  // must outlive each check it has started.
  return [manager = state.auth_manager, required](const HttpRequest& req) -> Awaitable<std::optional<HttpResponse>> {
    if (!manager) co_return std::nullopt;
    auto check = [manager, header = authorization_of(req), required] {
      return check_request_key(manager.get(), header, required);
    };
    auto outcome = co_await run_blocking(std::move(check));
    if (outcome) co_return std::nullopt;
    co_return error_response(outcome.error());
  };
}

}  // namespace norvix
