/*
 * Assembles the route table and runs the server task over it. build_routes collects the routes of
 * each handler group and then attaches the key checks made on the request head. build_router and
 * start_openai_server both wrap that table in the layers, the latter after the caller has added
 * its own routes. The server task hands listener, service and shutdown signal to serve_http and
 * ends when that returns.
 */
#include "server/api_server.h"

#include "base/log.h"
#include "server/chat_handler.h"
#include "server/health_handlers.h"
#include "server/key_admin_routes.h"
#include "server/openapi.h"
#include "server/request_auth.h"
#include "server/runtime_routes.h"
#include "server/server_catalog.h"

namespace norvix {

namespace asio = boost::asio;

namespace {
constexpr const char* kLogTarget = "tarvel::server::server";

// The routes that need a key and read a body: their key is checked on the
// request head, so a caller without a usable key is refused before its body
// is read (the handlers check the key again as they always do).
struct KeyedBodyRoute {
  std::string_view method;
  std::string_view pattern;
  KeyPermission permission;
};
constexpr KeyedBodyRoute kKeyedBodyRoutes[] = {
    {"POST", "/v1/chat/completions", KeyPermission::Inference},
    {"POST", "/v1/completions", KeyPermission::Inference},
    {"POST", "/v1/embeddings", KeyPermission::Inference},
    {"POST", "/v1/models/load", KeyPermission::ModelManagement},
    {"POST", "/api/v1/keys", KeyPermission::SystemConfig},
    {"PUT", "/api/v1/keys/:key_id", KeyPermission::SystemConfig},
    {"PUT", "/api/v1/runtime/loaded-model", KeyPermission::ModelManagement},
    {"PUT", "/api/v1/runtime/inference-backend", KeyPermission::ModelManagement},
};
}  // namespace

Router build_routes(const ApiServerState& state) {
  Router router;
  register_openapi_route(router);
  register_health_routes(router, state);
  register_server_catalog_route(router);
  register_key_admin_routes(router, state);
  register_openai_routes(router, state);
  register_runtime_routes(router, state);
  // One check per table row, built with that row's permission; a body route left out of the table
  // gets no head check here.
  for (const auto& r : kKeyedBodyRoutes) router.check_head(r.method, r.pattern, key_head_check(state, r.permission));
  return router;
}

HttpService build_router(const ApiServerState& state) { return HttpService(build_routes(state), read_layer_config()); }

asio::awaitable<Status<std::string>> start_openai_server(TcpListener listener, ServerHandles handles,
                                                         ShutdownSignal shutdown, ExtraRoutes extra_routes,
                                                         TransportOptions transport) {
  // The address is read while this task still owns the listener, which is moved into serve_http
  // below.
  log::info(kLogTarget, "OpenAI-compatible API listening on http://" + listener.local_address());
  auto state = build_server_state(std::move(handles));
  Router routes = build_routes(state);
  // Has to run before the table is moved into HttpService. An empty function is skipped, since
  // calling one throws std::bad_function_call.
  if (extra_routes) extra_routes(routes, state);
  auto service = std::make_shared<const HttpService>(std::move(routes), read_layer_config());
  auto served = co_await serve_http(std::move(listener), std::move(service), std::move(shutdown), transport);
  // A serving failure is passed on unchanged, so the "stopped" line is logged only after a
  // successful end.
  if (!served) co_return served;
  log::info(kLogTarget, "OpenAI-compatible API server stopped");
  co_return Status<std::string>{};
}

}  // namespace norvix
