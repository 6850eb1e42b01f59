/*
 * Brings saved state back into memory at start-up, in two separate tasks. One runs the key load,
 * the listen address and the optional remote configuration on threads of their own and waits for
 * them all; the other copies stored upgrade states into a registry and then starts the detector.
 * Problems end in a default or an empty result, so the caller gets no error to handle.
 */
#include "app/startup_restore.h"

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "auth/auth_manager.h"
#include "base/log.h"
#include "inference/upgrade_registry.h"
#include "remote/remote_access.h"
#include "server/local_server_control.h"
#include "storage/app_store.h"
#include "storage/upgrade_rows.h"

namespace norvix {
namespace {

constexpr std::string_view kUpgradeFamily = "default";
constexpr std::chrono::seconds kUpgradeDetectorInterval{1800};

void restore_keys(AuthManager& auth) {
  if (auto loaded = auth.load_key_state(); !loaded) {
    log::error("vesm", "加载 API Keys 失败: " + loaded.error().to_string());
  }
}

void restore_local_server(LocalServerState& local_server, AppStore& store) {
  auto [host, port] = read_saved_listen_address(store);
  local_server.restore_listen(std::move(host), port);
}

}  // namespace

std::pair<std::string, std::uint16_t> read_saved_listen_address(AppStore& store) {
  std::pair<std::string, std::uint16_t> address{kDefaultListenHost, kDefaultListenPort};
  auto row = store.load_openai_local_server_listen();
  // Three outcomes are kept apart: a failed read is logged, a missing row silently keeps the
  // defaults, and a found row replaces both host and port.
  if (!row) {
    log::error("tarvel::storage::app_store", "读取 openai_local_server 失败: " + row.error().to_string());
  } else if (*row) {
    address = std::move(**row);
  }
  auto host = normalize_bind_host(address.first);
  // A host that cannot be normalised falls back alone; the saved port is kept.
  address.first = host ? std::move(*host) : std::string(kDefaultListenHost);
  return address;
}

void restore_servers_on_startup(AuthManager& auth, LocalServerState& local_server, AppStore& store,
                                RemoteAccessState* remote) {
  // Each job takes only its own locks (the key manager's, the store's
  // connection, the state's), so they run side by side.
  std::vector<std::function<void()>> jobs = {
      [&auth] { restore_keys(auth); },
      [&local_server, &store] { restore_local_server(local_server, store); },
  };
  if (remote != nullptr) {
    jobs.emplace_back([remote] {
      auto read = read_remote_access_config(remote->data_dir());
      // The problem is logged before the next line moves it away.
      if (read.problem) log::warn("tarvel::commands::remote_access", "读取远程访问配置失败: " + *read.problem);
      remote->restore_config(std::move(read.config), std::move(read.problem));
    });
  }
  // The jthreads join when this vector is destroyed, so the function returns after the last job.
  // The jobs hold references and a raw pointer to the caller's objects and rely on that.
  std::vector<std::jthread> running;
  running.reserve(jobs.size());
  for (auto& job : jobs) running.emplace_back(std::move(job));
}

std::size_t restore_upgrade_states(const std::shared_ptr<AppStore>& store, UpgradeStateRegistry& registry) {
  if (!store) return 0;
  auto rows = list_upgrade_state_rows(*store);
  if (!rows) return 0;
  for (auto& row : *rows) registry.insert_restored(std::move(row));
  // The rows were moved from, not removed, so the size still counts them.
  return rows->size();
}

// The registry is filled before the detector starts, so the detector does not begin ahead of the
// restored states.
std::unique_ptr<UpgradeDetector> restore_upgrade_state_on_startup() {
  (void)restore_upgrade_states(upgrade_store_handle(), upgrade_state_registry());
  return start_upgrade_detector(std::string(kUpgradeFamily), kUpgradeDetectorInterval);
}

}  // namespace norvix
