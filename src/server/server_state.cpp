/*
 * Builds the state shared by the routes from the caller's handles, the environment and the stored
 * backend choice. Small readers each take one setting and fall back to a default when it is
 * missing or unusable, so a bad value does not stop the start. The environment is read while
 * building, so a later change to these variables does not alter a finished state. The handles are
 * moved into the state last, after the store and the admission handle have been used.
 */
#include "server/server_state.h"

#include <cstdlib>

#include "base/text.h"
#include "server/backend_preference.h"
#include "server/official_backend.h"

namespace norvix {

namespace {
constexpr unsigned kOfficialTextTimeoutSecs = 90;
constexpr unsigned kOfficialVisionTimeoutSecs = 120;
constexpr std::uint64_t kDefaultEmbedMaxInflight = 4;

// Kept in lower case, since they are compared with lowered text.
constexpr std::string_view kOfficialNames[] = {"official", "mlx_lm_server", "mlx-lm-server"};
constexpr std::string_view kTruthyWords[] = {"1", "true", "yes", "on"};

// Exact comparison: the caller must have trimmed and lowered the text.
bool is_official_name(std::string_view lower) {
  for (auto name : kOfficialNames) {
    if (lower == name) return true;
  }
  return false;
}

OfficialEndpoint make_endpoint(const char* setting, std::uint16_t fallback, unsigned timeout_secs) {
  // 0 can stand for "not set" because `read_port_setting` rejects 0 as a setting. With "8080" the
  // endpoint gets port 8080 and `port_set` true; when unset, the text server gets 39555 and false.
  const auto port = read_port_setting(setting, 0);
  const auto chosen = port != 0 ? port : fallback;
  return OfficialEndpoint{chosen, "http://127.0.0.1:" + std::to_string(chosen), timeout_secs, port != 0};
}

std::uint64_t read_embed_max_inflight() {
  const char* raw = std::getenv("VESMAR_EMBED_MAX_INFLIGHT");
  if (raw == nullptr) return kDefaultEmbedMaxInflight;
  auto v = parse_u64(raw);
  // A 0 counts as unusable and gives 4, since a gate without permits would let no request in.
  return (v && *v > 0) ? *v : kDefaultEmbedMaxInflight;
}

// Trimmed and case-blind: " TRUE " turns the flag on, while "0", an empty value or an unlisted
// word leaves it off.
bool read_list_mock() {
  const char* raw = std::getenv("VESMAR_OPENAI_LIST_MOCK");
  if (raw == nullptr) return false;
  auto lower = ascii_lower(trim(raw));
  for (auto word : kTruthyWords) {
    if (lower == word) return true;
  }
  return false;
}
}  // namespace

std::string_view inference_backend_name(InferenceBackendKind kind) {
  return kind == InferenceBackendKind::Official ? "official" : "legacy";
}

// Strict, unlike the environment branch of `choose_inference_backend`: an unknown word gives
// nullopt, so the caller can tell it from "legacy".
std::optional<InferenceBackendKind> parse_inference_backend_kind(std::string_view text) {
  auto lower = ascii_lower(trim(text));
  if (lower == "legacy") return InferenceBackendKind::Legacy;
  if (is_official_name(lower)) return InferenceBackendKind::Official;
  return std::nullopt;
}

InferenceBackendKind choose_inference_backend(std::optional<std::string_view> env_value,
                                              std::optional<std::string_view> stored) {
  if (env_value) {
    auto lower = ascii_lower(trim(*env_value));
    // Any non-blank word decides here, even an unknown one: "foo" gives legacy although "official"
    // is stored. A blank value falls through to the stored choice.
    if (!lower.empty()) return is_official_name(lower) ? InferenceBackendKind::Official : InferenceBackendKind::Legacy;
  }
  if (stored && !trim(*stored).empty()) {
    return parse_inference_backend_kind(*stored).value_or(InferenceBackendKind::Legacy);
  }
  return InferenceBackendKind::Legacy;
}

std::uint16_t read_port_setting(const char* name, std::uint16_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  auto v = parse_u64(raw);
  // The upper bound must be tested before the cast, which would wrap 65536 to 0.
  if (!v || *v == 0 || *v > 65535) return fallback;
  return static_cast<std::uint16_t>(*v);
}

ApiServerState build_server_state(ServerHandles handles) {
  ApiServerState state;
  std::optional<std::string> stored;
  // Without a store the choice stays empty, leaving the environment or the legacy default to
  // decide.
  if (handles.store) stored = load_inference_backend_preference(*handles.store);

  auto backends = std::make_shared<InferenceBackends>();
  backends->official_text =
      make_endpoint("VESMAR_OFFICIAL_BACKEND_PORT", kDefaultOfficialTextPort, kOfficialTextTimeoutSecs);
  backends->official_vision =
      make_endpoint("VESMAR_OFFICIAL_VLM_BACKEND_PORT", kDefaultOfficialVisionPort, kOfficialVisionTimeoutSecs);
  // Both endpoints must be filled in before this, as they are passed to the constructor.
  backends->official = std::make_shared<OfficialMlxBackend>(backends->official_text, backends->official_vision);

  std::optional<std::string_view> env_choice;
  const char* env_raw = std::getenv("VESMAR_INFERENCE_BACKEND");
  // Guarded because a `string_view` must not be built from a null pointer.
  if (env_raw != nullptr) env_choice = env_raw;
  backends->select(choose_inference_backend(env_choice, stored));
  state.backends = std::move(backends);

  state.active_model_id = std::make_shared<ActiveModelId>();
  // A shared admission handle receives the builder, not finished limits; without one the limits
  // are built here for this state alone.
  state.admission = handles.admission
                        ? handles.admission->acquire([] { return build_admission_limits(); })
                        : build_admission_limits();
  state.embedding_telemetry = std::make_shared<EmbeddingTelemetry>();
  state.embedding_gate = AsyncSemaphore::create(read_embed_max_inflight());
  state.list_mock = read_list_mock();

  state.auth_manager = std::move(handles.auth_manager);
  state.served_model_ids = std::move(handles.served_model_ids);
  state.engine_manager = std::move(handles.engine_manager);
  state.store = std::move(handles.store);
  state.usage_analytics = std::move(handles.usage_analytics);
  return state;
}

}  // namespace norvix
