// LocalServerState: the local OpenAI-compatible HTTP server as the desktop
// front end configures, starts, stops and inspects it. Holds the listen
// settings (bind host, port), the run state of the server task, the list of
// served model ids handed to every server start, and the key manager and
// store given to the server.
//
// One instance per GUI process, shared by std::shared_ptr. Every operation is
// safe from any thread; start, stop and the settings change are serialised
// and block (bind, bounded wait for the server task).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/model_load.h"

namespace norvix {

class AppStore;
class AuthManager;
class ModelEngineManager;

// The model ids the server reports as served; replaced as a whole.
class ServedModelIds {
 public:
  std::vector<std::string> read() const;
  void replace(std::vector<std::string> ids);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> ids_;
};

// How long a stopped server's task may take to end: its drain (5 s of grace
// for the requests in flight, then 2 s after their cancellation) and a margin.
// A server object is never destroyed while its task runs: its destructor
// waits for the task's end within this bound (by the stop's work deadline
// when the program stops; no longer when a stop already waited for it), and
// keeps what the task uses alive past it. Turning a server off thereby takes
// at most this bound, whatever its task does.
inline constexpr std::chrono::milliseconds kServerTaskEndBound{10000};

// A server task started on a bound listener.
class RunningServer {
 public:
  virtual ~RunningServer() = default;
  // Asks the server to stop accepting and to finish.
  virtual void request_stop() = 0;
  // Waits up to `limit` for the task to end; true when it has ended.
  virtual bool wait_for(std::chrono::milliseconds limit) = 0;
  // When the task has ended by itself: its error text (empty for a clean end).
  virtual std::optional<std::string> ended() const = 0;
};

// How long a stop waits for a server's task: `own`, or what is left of the
// program's stop for the servers when the program stops.
std::chrono::milliseconds server_stop_wait(std::chrono::milliseconds own);

// Binds host:port and starts serving there. A bind failure is the system
// error text; the caller words the answer.
using ServerStarter =
    std::function<Result<std::unique_ptr<RunningServer>, std::string>(const std::string& host, std::uint16_t port)>;

struct OpenAiLocalServerStatus {
  bool running = false;
  std::string bind_host;
  std::uint16_t port = 0;
  std::vector<std::string> lan_ipv4;
  std::optional<std::string> last_error;  // why the server task ended by itself
};

// camelCase keys in order: running, bindHost, port, baseUrl, serverUrl,
// loopbackBaseUrl, lanIpv4, authRequired (then lastError when present).
nlohmann::ordered_json local_server_status_json(const OpenAiLocalServerStatus& status);

// "127.0.0.1" and "0.0.0.0" stay, "localhost" becomes "127.0.0.1" (after
// trimming); anything else is InvalidArgument naming the input untrimmed.
Result<std::string> normalize_bind_host(std::string_view host);

struct LocalServerConfigPayload {
  std::optional<std::string> bind_host;
  std::optional<std::uint16_t> port;
};

class LocalServerState {
 public:
  // `served`: the list the starter hands to the server (a new one when null).
  LocalServerState(std::shared_ptr<AuthManager> auth_manager, std::shared_ptr<AppStore> store,
                   ServerStarter starter, std::chrono::milliseconds stop_limit = kServerTaskEndBound,
                   std::shared_ptr<ServedModelIds> served = nullptr);
  ~LocalServerState();

  const std::shared_ptr<AuthManager>& auth_manager() const { return auth_manager_; }
  const std::shared_ptr<AppStore>& store() const { return store_; }
  const std::shared_ptr<ServedModelIds>& served_model_ids() const { return served_; }

  // Start-up restore of the saved settings (no validation beyond the types).
  void restore_listen(std::string bind_host, std::uint16_t port);

  // Binds and starts; a second start while running does nothing.
  Status<> start();
  // Stops and waits (bounded) for the task; never fails.
  void stop();
  Status<> restart();
  OpenAiLocalServerStatus status();
  // Validates everything first, then applies and saves; refused while running.
  Result<OpenAiLocalServerStatus> set_config(const LocalServerConfigPayload& payload);

 private:
  void reap_ended_locked();  // caller holds mu_

  std::shared_ptr<AuthManager> auth_manager_;
  std::shared_ptr<AppStore> store_;
  std::shared_ptr<ServedModelIds> served_;
  ServerStarter starter_;
  std::chrono::milliseconds stop_limit_;

  std::mutex ops_mu_;  // serialises start, stop and set_config
  std::mutex mu_;      // guards the members below; never held across a wait
  std::string bind_host_ = "127.0.0.1";
  std::uint16_t port_ = 1234;
  std::unique_ptr<RunningServer> server_;
  std::optional<std::string> last_error_;
};

// Replaces the served model ids with the engine manager's loaded ids.
void sync_served_model_ids(LocalServerState& state, const ModelEngineManager& engines);

// The commands of the desktop front end; each answers the status JSON.
nlohmann::ordered_json get_openai_local_server_status(LocalServerState& state);
// `payload`: {"bindHost": text or null, "port": 0-65535 or null}; other keys ignored.
Result<nlohmann::ordered_json> set_openai_local_server_config(LocalServerState& state,
                                                              const nlohmann::json& payload);
Result<nlohmann::ordered_json> start_openai_local_server(LocalServerState& state, const ModelEngineManager& engines);
nlohmann::ordered_json stop_openai_local_server(LocalServerState& state);
Result<nlohmann::ordered_json> restart_openai_local_server(LocalServerState& state,
                                                           const ModelEngineManager& engines);
// A second name of the same operation.
inline Result<nlohmann::ordered_json> restart_server(LocalServerState& state, const ModelEngineManager& engines) {
  return restart_openai_local_server(state, engines);
}

// A sink that replaces this server's served-model list (handed to the model
// commands, which refresh it after a load or unload).
ServedModelsSink served_models_sink(std::shared_ptr<LocalServerState> local_server);

}  // namespace norvix
