// Real shared states for command tests, in a temporary HOME: the SQLite
// store, the API-key manager, the engine manager and model neighbours, usage
// analytics, the local server (listening settings on a free loopback port),
// downloads, preheat, and remote access (lookups answer nothing, no issuer).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "analytics/usage_analytics.h"
#include "auth/auth_manager.h"
#include "cli/context.h"
#include "commands/batch_stats.h"
#include "commands/bridge.h"
#include "downloads/manager_state.h"
#include "engine/preheat_commands.h"
#include "remote/remote_access.h"
#include "server/local_server_runner.h"
#include "storage/app_store.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace norvix::test {

// Builds one connected set of states for a test and stops its running parts at the end. The order
// of construction matters: the store comes first, key manager and usage analytics are built on it,
// and the local server then takes both along with the engines from the model context. If the store
// fails to open, construction stops there and the later pointers stay null, which is why the
// destructor checks each one before stopping it.
class CommandStates {
 public:
  CommandStates() {
    states->data_dir = home.home() / "data";
    auto store = open_app_store(states->data_dir);
    EXPECT_TRUE(store.ok());
    if (!store.ok()) return;
    states->store = *store;
    states->auth = std::make_shared<AuthManager>(states->store);
    EXPECT_TRUE(states->auth->load_key_state().ok());
    states->models = std::make_shared<ModelCommandContext>(cli::make_cli_model_context());
    states->usage = UsageAnalyticsState::load(states->store);
    states->local_server = new_local_server_state(states->auth, states->store, states->models->engines, states->usage);
    states->local_server->restore_listen("127.0.0.1", server_port);
    states->downloads = std::make_shared<DownloadManagerState>();
    states->batch_stats = std::make_shared<commands::BatchStatsState>();
    states->preheat = std::make_shared<PreheatState>(states->data_dir / "model_usage_records.json");
    RemoteAccessDeps remote;
    remote.lookups.resolve_ipv4 = [](const std::string&) { return std::vector<std::string>{}; };
    remote.lookups.public_ipv4 = [] { return std::optional<std::string>(); };
    // Copies the clock as it is now, so a test clock for `remote.now` has to be set before this
    // line.
    remote.lookups.now = remote.now;
    remote.listen_host = "127.0.0.1";
    states->remote = std::make_shared<RemoteAccessState>(states->data_dir, ServerHandles{}, remote);
  }
  ~CommandStates() {
    if (states->remote) states->remote->stop_server();
    if (states->local_server) states->local_server->stop();
    if (states->downloads) states->downloads->shutdown();
  }
  // A copy would share `states`, and the first destructor to run would stop the servers under the
  // other.
  CommandStates(const CommandStates&) = delete;
  CommandStates& operator=(const CommandStates&) = delete;

  // Members are built in this order and destroyed in reverse, so the temporary home exists before
  // the states and is removed after this object lets go of them.
  TempHome home;
  std::uint16_t server_port = free_loopback_port();
  std::shared_ptr<commands::AppStates> states = std::make_shared<commands::AppStates>();
};

}  // namespace norvix::test
