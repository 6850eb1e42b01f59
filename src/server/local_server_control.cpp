/*
 * Runs the local API server for the desktop commands: JSON settings come in, LocalServerState
 * changes or starts the server through the injected starter, and a status JSON goes out. Start,
 * stop and settings changes hold ops_mu_ for their whole length and take mu_ inside it only for
 * short reads and writes of the fields. Status queries take mu_ alone, so they can answer while a
 * bind or a stop is still waiting. A server task that ended by itself is noticed lazily, when
 * status, start or set_config next looks.
 */
#include "server/local_server_control.h"

#include <arpa/inet.h>

#include "base/log.h"
#include "storage/sqlite_db.h"
#include "base/text.h"
#include "engine/model_engine_manager.h"
#include "platform/lan_addresses.h"
#include "server/program_stop.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

constexpr std::string_view kLogTarget = "tarvel::commands::openai_local_server";

// Accepts literal addresses only, so a name such as "localhost" fails here. The 16 bytes hold an
// IPv6 address, the larger of the two forms.
bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// With own = 10000 ms and 3000 ms left of the program's stop the result is 3000 ms; with 12000 ms
// left it stays 10000 ms.
std::chrono::milliseconds server_stop_wait(std::chrono::milliseconds own) {
  return program_stop_begun() ? std::min(own, left_until(program_stop_work_deadline())) : own;
}

// Returns a copy, so the caller can use the list after the lock is gone, whatever replace() does
// meanwhile.
std::vector<std::string> ServedModelIds::read() const {
  std::shared_lock lock(mu_);
  return ids_;
}

void ServedModelIds::replace(std::vector<std::string> ids) {
  std::unique_lock lock(mu_);
  ids_ = std::move(ids);
}

nlohmann::ordered_json local_server_status_json(const OpenAiLocalServerStatus& s) {
  const std::string server_url = "http://127.0.0.1:" + std::to_string(s.port);
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["bindHost"] = s.bind_host;
  j["port"] = s.port;
  j["baseUrl"] = server_url + "/v1";
  j["serverUrl"] = server_url;
  j["loopbackBaseUrl"] = server_url + "/v1";
  j["lanIpv4"] = s.lan_ipv4;
  j["authRequired"] = true;
  if (s.last_error) j["lastError"] = *s.last_error;
  return j;
}

// The comparison is exact after trimming: " localhost " is accepted, while "LOCALHOST" and "::1"
// are rejected.
Result<std::string> normalize_bind_host(std::string_view host) {
  const std::string_view t = trim(host);
  if (t == "127.0.0.1" || t == "0.0.0.0") return std::string(t);
  if (t == "localhost") return std::string("127.0.0.1");
  return Err{AppError::invalid_argument("bind_host 仅支持 127.0.0.1 或 0.0.0.0，收到: " + std::string(host))};
}

LocalServerState::LocalServerState(std::shared_ptr<AuthManager> auth_manager, std::shared_ptr<AppStore> store,
                                   ServerStarter starter, std::chrono::milliseconds stop_limit,
                                   std::shared_ptr<ServedModelIds> served)
    : auth_manager_(std::move(auth_manager)),
      store_(std::move(store)),
      served_(served ? std::move(served) : std::make_shared<ServedModelIds>()),
      starter_(std::move(starter)),
      stop_limit_(stop_limit) {}

LocalServerState::~LocalServerState() { stop(); }

void LocalServerState::restore_listen(std::string bind_host, std::uint16_t port) {
  std::lock_guard lock(mu_);
  bind_host_ = std::move(bind_host);
  port_ = port;
}

// Drops a server whose task ended by itself and keeps the reason for status(). An empty end text
// is replaced by a fixed one, so last_error_ is set even after a clean end.
void LocalServerState::reap_ended_locked() {
  if (!server_) return;
  if (auto ended = server_->ended()) {
    last_error_ = ended->empty() ? std::optional<std::string>("server task ended") : ended;
    server_.reset();
  }
}

// mu_ is released while the starter binds; ops_mu_ stays held, so no other start or stop can
// change server_ before the result is stored.
Status<> LocalServerState::start() {
  std::lock_guard ops(ops_mu_);
  std::string host;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(mu_);
    reap_ended_locked();
    if (server_) return {};
    host = bind_host_;
    port = port_;
  }
  const std::string address = host + ":" + std::to_string(port);
  if (!is_ip_address(host)) return Err{AppError::invalid_argument("无效监听地址: " + address)};
  // An empty starter_ becomes an ordinary error result, because calling an empty std::function
  // would throw.
  auto started = starter_ ? starter_(host, port) : Result<std::unique_ptr<RunningServer>, std::string>(
                                                        Err{std::string("no server available")});
  if (!started) {
    return Err{AppError::io("无法绑定 " + address + "（端口可能被占用或未授权）: " + started.error())};
  }
  {
    std::lock_guard lock(mu_);
    server_ = std::move(*started);
    // Only a successful start clears the old error; a failed one leaves it visible in status().
    last_error_.reset();
  }
  log::info(kLogTarget, "OpenAI 本地 API 已启动: " + address);
  return {};
}

void LocalServerState::stop() {
  std::lock_guard ops(ops_mu_);
  std::unique_ptr<RunningServer> server;
  {
    std::lock_guard lock(mu_);
    // Taking the server out under mu_ lets the wait below run without that lock. From here
    // status() reports not running, even though the task may still be finishing.
    server = std::move(server_);
  }
  if (!server) return;
  server->request_stop();
  const auto limit = server_stop_wait(stop_limit_);
  if (!server->wait_for(limit)) {
    log::warn(kLogTarget, "OpenAI 本地 API did not stop in time",
              {{"limit_ms", static_cast<std::int64_t>(limit.count())}});
  }
  server.reset();  // waits for a task still running (bounded), never leaves it without its context
  log::info(kLogTarget, "OpenAI 本地 API 已停止");
}

// ops_mu_ is not recursive, so it cannot be held around both calls; another operation may run
// between them.
Status<> LocalServerState::restart() {
  stop();
  return start();
}

OpenAiLocalServerStatus LocalServerState::status() {
  OpenAiLocalServerStatus s;
  {
    std::lock_guard lock(mu_);
    // Reaping first makes a task that has ended show as not running, together with its error text,
    // in the same answer.
    reap_ended_locked();
    s.running = server_ != nullptr;
    s.bind_host = bind_host_;
    s.port = port_;
    s.last_error = last_error_;
  }
  s.lan_ipv4 = platform::lan_ipv4_addresses();
  return s;
}

// A field missing from the payload keeps its current value: a payload with only port 8080 leaves
// the host as it was.
Result<OpenAiLocalServerStatus> LocalServerState::set_config(const LocalServerConfigPayload& payload) {
  std::lock_guard ops(ops_mu_);
  std::string host;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(mu_);
    reap_ended_locked();
    if (server_) return Err{AppError::invalid_argument("请先停止本地 API 服务后再修改端口或监听地址")};
    // Check every field before changing any, so a rejected host keeps the old port.
    if (payload.port && *payload.port == 0) return Err{AppError::invalid_argument("端口不能为 0")};
    std::optional<std::string> new_host;
    if (payload.bind_host) {
      auto normalized = normalize_bind_host(*payload.bind_host);
      if (!normalized) return Err{normalized.error()};
      new_host = std::move(*normalized);
    }
    if (payload.port) port_ = *payload.port;
    if (new_host) bind_host_ = *new_host;
    host = bind_host_;
    port = port_;
  }
  // The store is written without mu_ but still under ops_mu_, so two settings changes cannot save
  // in the wrong order.
  auto saved = store_->set_openai_local_server_listen(host, port);
  if (!saved) return Err{AppError::io(saved.error().message())};
  log::info(kLogTarget, "OpenAI 本地服务配置已保存 (SQLite): " + host + ":" + std::to_string(port));
  // status() locks mu_ itself, so it must be called after the block above has released it.
  return status();
}

void sync_served_model_ids(LocalServerState& state, const ModelEngineManager& engines) {
  state.served_model_ids()->replace(engines.loaded_model_ids());
}

nlohmann::ordered_json get_openai_local_server_status(LocalServerState& state) {
  return local_server_status_json(state.status());
}

// A missing or null key leaves its optional empty, which set_config reads as "no change".
Result<nlohmann::ordered_json> set_openai_local_server_config(LocalServerState& state,
                                                              const nlohmann::json& payload) {
  LocalServerConfigPayload p;
  if (!payload.is_object()) return Err{AppError::invalid_argument("payload must be an object")};
  if (auto it = payload.find("bindHost"); it != payload.end() && !it->is_null()) {
    if (!it->is_string()) return Err{AppError::invalid_argument("bindHost must be a string")};
    p.bind_host = it->get<std::string>();
  }
  if (auto it = payload.find("port"); it != payload.end() && !it->is_null()) {
    // The range is checked before the cast to 16 bits, where 65536 would turn into 0. Negative and
    // fractional numbers fail the unsigned test; 0 passes here and is refused by set_config.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) {
      return Err{AppError::invalid_argument("port must be an integer from 0 to 65535")};
    }
    p.port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  auto status = state.set_config(p);
  if (!status) return Err{status.error()};
  return local_server_status_json(*status);
}

Result<nlohmann::ordered_json> start_openai_local_server(LocalServerState& state, const ModelEngineManager& engines) {
  // The ids are refreshed before the start, so the server begins with the models loaded now. This
  // happens even if a server is already running or the start then fails.
  sync_served_model_ids(state, engines);
  NORVIX_TRY(state.start());
  return local_server_status_json(state.status());
}

nlohmann::ordered_json stop_openai_local_server(LocalServerState& state) {
  state.stop();
  return local_server_status_json(state.status());
}

Result<nlohmann::ordered_json> restart_openai_local_server(LocalServerState& state,
                                                           const ModelEngineManager& engines) {
  // Goes through the start command rather than state.restart(), which would not refresh the served
  // ids.
  state.stop();
  return start_openai_local_server(state, engines);
}

ServedModelsSink served_models_sink(std::shared_ptr<LocalServerState> local_server) {
  // The sink shares ownership, so the LocalServerState lives at least as long as the sink does.
  return [local_server = std::move(local_server)](const std::vector<std::string>& ids) {
    local_server->served_model_ids()->replace(ids);
  };
}

}  // namespace norvix
