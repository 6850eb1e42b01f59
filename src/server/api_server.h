// The OpenAI-compatible API server: the route table of every endpoint wrapped
// in the layers, and the server task that serves it until told to stop.
//
//   auto listener = TcpListener::bind(ioc, "127.0.0.1", 1234);      // the caller binds
//   auto [trigger, signal] = make_shutdown_signal();
//   co_spawn(ioc, start_openai_server(std::move(*listener), handles, std::move(signal)), ...);
//   ...
//   trigger.fire();  // or drop the trigger: the server drains and the task ends
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/server_state.h"

namespace norvix {

// The route table of every endpoint wrapped in the layers (environment read now).
HttpService build_router(const ApiServerState& state);
// The routes alone, for callers that add their own before wrapping them.
Router build_routes(const ApiServerState& state);

// Adds routes beside the API's own (the test harness's probes); may be empty.
using ExtraRoutes = std::function<void(Router&, const ApiServerState&)>;

// Logs the address, builds the state and the router, and serves until the
// shutdown signal; success, or the text of a serving failure.
boost::asio::awaitable<Status<std::string>> start_openai_server(TcpListener listener, ServerHandles handles,
                                                                ShutdownSignal shutdown,
                                                                ExtraRoutes extra_routes = {},
                                                                TransportOptions transport = {});

}  // namespace norvix
