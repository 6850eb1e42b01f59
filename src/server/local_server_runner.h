// The real server behind LocalServerState: binds the listener and runs
// start_openai_server on an io_context of its own with a few threads, until
// a stop request (bounded by the server's drain) or the server's own end.
#pragma once

#include <memory>

#include "server/local_server_control.h"
#include "server/api_server.h"

namespace norvix {

// Starts serving the API with `handles` (the served model ids are set by the
// state built below). Extra routes are for tests.
ServerStarter openai_server_starter(ServerHandles handles, ExtraRoutes extra_routes = {});

// The local server state of a GUI process: its served-model list is the one
// every start hands to the server.
std::shared_ptr<LocalServerState> new_local_server_state(std::shared_ptr<AuthManager> auth_manager,
                                                         std::shared_ptr<AppStore> store,
                                                         std::shared_ptr<ModelEngineManager> engine_manager,
                                                         std::shared_ptr<UsageAnalyticsState> usage_analytics,
                                                         ExtraRoutes extra_routes = {});

}  // namespace norvix
