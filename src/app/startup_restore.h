// The start-up restore tasks of the desktop program: saved server settings
// back into the states the server commands start from, and the saved upgrade
// states of the MLX runtime stack back into the process-wide registry, after
// which the upgrade detector starts. Neither starts a server, and neither
// fails: every failure is logged and replaced by the default.
//
// Called by the GUI set-up (gui_setup.h); blocking (SQLite, and the key load
// on a thread of its own), safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace norvix {

class AppStore;
class AuthManager;
class LocalServerState;
class RemoteAccessState;
class UpgradeDetector;
class UpgradeStateRegistry;

inline constexpr const char* kDefaultListenHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultListenPort = 1234;

// The saved listen address of the local server: row 1 of openai_local_server,
// a port below 1 read as 1, the host normalised ("localhost" → 127.0.0.1,
// anything but 127.0.0.1 and 0.0.0.0 → 127.0.0.1). No row: the defaults,
// silently. A read failure (a port above 65535 included) is logged at ERROR
// and gives the defaults.
std::pair<std::string, std::uint16_t> read_saved_listen_address(AppStore& store);

// Runs the restore jobs together and returns when all are done: the key
// manager loads the stored keys (a failure is logged, the manager keeps no
// keys) while the local server's saved address is read and stored in
// `local_server` (which stays stopped) and, with a `remote` state, the saved
// "remote_access.json" of its data directory becomes its configuration (a
// missing file keeps the defaults; an unreadable one is logged and does too).
void restore_servers_on_startup(AuthManager& auth, LocalServerState& local_server, AppStore& store,
                                RemoteAccessState* remote = nullptr);

// Puts every stored upgrade state of `store` into `registry` (replacing an
// entry of the same family). A null store or a failed read restores nothing,
// without a log line. Answers how many states were restored.
std::size_t restore_upgrade_states(const std::shared_ptr<AppStore>& store, UpgradeStateRegistry& registry);

// The start-up task: restores the states of the upgrade module's store (when
// one is registered) into the process registry, then starts the detector for
// the family "default" every 1800 seconds, also without a store. The caller
// owns the detector for the life of the program.
std::unique_ptr<UpgradeDetector> restore_upgrade_state_on_startup();

}  // namespace norvix
