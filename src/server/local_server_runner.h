// The real server behind LocalServerState: binds the listener and runs
// start_openai_server on an io_context of its own with a few threads, until
// a stop request (bounded by the server's drain) or the server's own end.
#pragma once

#include <functional>
#include <memory>

#include "server/local_server_control.h"
#include "server/api_server.h"

namespace norvix {

// Builds a server task on an io_context of its own (bind there, so a bind
// failure is the answer) with the stop signal it must honour.
using ServerTaskFactory = std::function<Result<boost::asio::awaitable<Status<std::string>>, std::string>(
    boost::asio::io_context&, ShutdownSignal)>;

// Runs the task on a few threads of its own until it ends; request_stop()
// fires the signal. A task that ends with an error logs `exit_log` followed
// by the error text, at error level under `log_target`.
Result<std::unique_ptr<RunningServer>, std::string> start_server_task(const ServerTaskFactory& make_task,
                                                                      std::string log_target, std::string exit_log);

// Starts serving the API with `handles` (the served model ids are set by the
// state built below). Extra routes are for tests.
ServerStarter openai_server_starter(ServerHandles handles, ExtraRoutes extra_routes = {});

// The handles the servers of a GUI process share: these, a new served-model
// list and one admission set.
ServerHandles shared_server_handles(std::shared_ptr<AuthManager> auth_manager, std::shared_ptr<AppStore> store,
                                    std::shared_ptr<ModelEngineManager> engine_manager,
                                    std::shared_ptr<UsageAnalyticsState> usage_analytics);

// The local server state of a GUI process: its served-model list is the one
// every start hands to the server.
std::shared_ptr<LocalServerState> new_local_server_state(std::shared_ptr<AuthManager> auth_manager,
                                                         std::shared_ptr<AppStore> store,
                                                         std::shared_ptr<ModelEngineManager> engine_manager,
                                                         std::shared_ptr<UsageAnalyticsState> usage_analytics,
                                                         ExtraRoutes extra_routes = {});
// The same over handles built by shared_server_handles (the remote server gets the same).
std::shared_ptr<LocalServerState> new_local_server_state(ServerHandles handles, ExtraRoutes extra_routes = {});

}  // namespace norvix
