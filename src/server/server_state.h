// ApiServerState: the shared handles every HTTP route of the API receives.
//
// Built once per server start by `build_server_state`; every route holds a
// copy, and a copy shares all tables (each member is a shared handle or a
// plain value). The optional handles (key manager, served model ids, engine
// manager, store, usage analytics) are null when the caller has none; the
// remote HTTPS server gets the local server's. Members are safe from every
// connection task: locks are short and never held across co_await.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/admission.h"
#include "server/http/async_semaphore.h"
#include "server/local_server_control.h"

namespace norvix {

class AuthManager;
class ModelEngineManager;
class AppStore;
class UsageAnalyticsState;
class OfficialMlxBackend;

// The model id registered for this server (set by the load routes); empty at start.
class ActiveModelId {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return id_;
  }
  void set(std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> id_;
};

// Counters of the embeddings route; only ever increased.
struct EmbeddingTelemetry {
  std::atomic<std::uint64_t> total_requests{0};
  std::atomic<std::uint64_t> total_success{0};
  std::atomic<std::uint64_t> total_errors{0};
  std::atomic<std::uint64_t> total_latency_ms{0};
  std::atomic<std::uint64_t> total_items{0};
};

enum class InferenceBackendKind : std::uint8_t { Legacy = 0, Official = 1 };
std::string_view inference_backend_name(InferenceBackendKind kind);  // "legacy" / "official"
// Trimmed, lower-cased: "legacy"; "official", "mlx_lm_server", "mlx-lm-server".
std::optional<InferenceBackendKind> parse_inference_backend_kind(std::string_view text);

// One local official model server (text or vision) the official backend proxies to.
struct OfficialEndpoint {
  std::uint16_t port = 0;
  std::string base_url;             // "http://127.0.0.1:<port>"
  unsigned request_timeout_secs = 0;  // whole-request time-out of its HTTP client
  bool port_set = false;            // the port comes from its setting: used when free, never replaced
};

inline constexpr std::uint16_t kDefaultOfficialTextPort = 39555;
inline constexpr std::uint16_t kDefaultOfficialVisionPort = 39556;

// The two inference backends and the current choice. The official backend
// owns the server children; they are stopped when the last copy of the
// state (and every request holding the backend) is gone.
struct InferenceBackends {
  OfficialEndpoint official_text;
  OfficialEndpoint official_vision;
  std::shared_ptr<OfficialMlxBackend> official;
  std::atomic<std::uint8_t> selected{0};

  InferenceBackendKind kind() const { return static_cast<InferenceBackendKind>(selected.load()); }
  void select(InferenceBackendKind k) { selected.store(static_cast<std::uint8_t>(k)); }
};

struct ApiServerState {
  std::shared_ptr<ActiveModelId> active_model_id;
  std::shared_ptr<const AdmissionLimits> admission;
  std::shared_ptr<EmbeddingTelemetry> embedding_telemetry;
  std::shared_ptr<InferenceBackends> backends;
  std::shared_ptr<AsyncSemaphore> embedding_gate;
  std::shared_ptr<AuthManager> auth_manager;          // null: requests run as the anonymous principal
  std::shared_ptr<ServedModelIds> served_model_ids;   // null on the remote server
  std::shared_ptr<ModelEngineManager> engine_manager;
  std::shared_ptr<AppStore> store;
  std::shared_ptr<UsageAnalyticsState> usage_analytics;
  bool list_mock = false;
};

// The optional handles a server start passes in.
struct ServerHandles {
  std::shared_ptr<AuthManager> auth_manager;
  std::shared_ptr<ServedModelIds> served_model_ids;
  std::shared_ptr<ModelEngineManager> engine_manager;
  std::shared_ptr<AppStore> store;
  std::shared_ptr<UsageAnalyticsState> usage_analytics;
  // Shared with the other servers of the process; null: this start builds its own.
  std::shared_ptr<SharedAdmission> admission;
};

// Builds the state from the handles and the environment (backend ports and
// choice, embedding gate size, list mock flag) and the admission limits; the
// stored backend choice is read from the store when there is one.
ApiServerState build_server_state(ServerHandles handles);

// Backend choice: a non-blank VESMAR_INFERENCE_BACKEND wins ("official" and its
// aliases choose official, any other word legacy); else the stored choice
// parsed; else legacy.
InferenceBackendKind choose_inference_backend(std::optional<std::string_view> env_value,
                                              std::optional<std::string_view> stored);

// A port setting: decimal, not trimmed; unset, unparsable, 0 or too large gives the default.
std::uint16_t read_port_setting(const char* name, std::uint16_t fallback);

}  // namespace norvix
