/*
 * Reports the state of the inference runtime over HTTP and lets callers set the active model id or
 * switch the inference backend. Each handler awaits refuse_unless before it reads or changes
 * shared state, and the PUT handlers check the body's shape before that. The state is copied into
 * each handler, but its members point to shared objects, so a PUT's change shows in later GETs.
 * Environment variables are read anew for each report. Store access runs on the blocking pool.
 */
#include "server/runtime_routes.h"

#include <mutex>

#include "auth/api_error.h"
#include "base/env.h"
#include "base/text.h"
#include "inference/runtime_info.h"
#include "server/backend_preference.h"
#include "server/embedding_models.h"
#include "server/error_response.h"
#include "server/inference_backend.h"
#include "server/http/blocking_pool.h"
#include "server/request_auth.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kPreviewBytes = 96;
constexpr const char* kDualModelHint =
    "official backend may load weights in mlx_lm.server while the GUI engine already holds loaded models; watch "
    "unified memory pressure.";

// Turns the authorisation result around: nullopt means go on, a value is the response to send. The
// principal is dropped, since these routes need only the permission and not who holds it.
asio::awaitable<std::optional<HttpResponse>> refuse_unless(const ApiServerState& state, const HttpRequest& req,
                                                          KeyPermission permission) {
  auto principal = co_await authorize_request(state, req, permission);
  if (principal) co_return std::nullopt;
  co_return error_response(principal.error());
}

// The counters are read one after another, so under load the figures may come from slightly
// different moments.
nlohmann::json admission_json(const AdmissionLimits& a) {
  return {{"in_flight", a.running()},
          {"queue_depth", a.queue_depth()},
          {"admitted", a.admitted->load()},
          {"max_parallel", a.max_parallel},
          {"max_admitted", a.max_admitted},
          {"memory_budget_mb", a.memory_budget_mb},
          {"queue_wait_timeout_ms", a.queue_wait_timeout_ms}};
}

nlohmann::json legacy_concurrency_json() {
  const auto& s = legacy_concurrency_stats();
  return {{"admissionQueueFullRejects", s.admission_queue_full_rejects.load()},
          {"admissionQueueWaitTimeoutRejects", s.admission_queue_wait_timeout_rejects.load()},
          {"nonstreamTimeoutRetryAttempts", s.nonstream_timeout_retry_attempts.load()},
          {"nonstreamTimeoutRetrySuccesses", s.nonstream_timeout_retry_successes.load()},
          {"legacyMicrobatchBatches", s.legacy_microbatch_batches.load()},
          {"legacyMicrobatchRowsTotal", s.legacy_microbatch_rows_total.load()},
          {"legacyMicrobatchSingleRows", s.legacy_microbatch_single_rows.load()}};
}

// Without telemetry the counts are zero. The average divides by all requests, so 3 requests taking
// 120 ms in total give 40.0; zero requests give 0.0 instead of a division by zero.
nlohmann::json embedding_metrics_json(const EmbeddingTelemetry* t) {
  const std::uint64_t requests = t ? t->total_requests.load() : 0;
  const std::uint64_t latency = t ? t->total_latency_ms.load() : 0;
  return {{"totalRequests", requests},
          {"totalSuccess", t ? t->total_success.load() : 0},
          {"totalErrors", t ? t->total_errors.load() : 0},
          {"avgLatencyMs", requests == 0 ? 0.0 : static_cast<double>(latency) / static_cast<double>(requests)},
          {"totalItems", t ? t->total_items.load() : 0}};
}

// An absent value becomes an explicit JSON null, so the key stays in the answer.
nlohmann::json optional_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nullptr; }


// `state` is taken by value so that the coroutine's frame keeps it across suspensions; `req` is a
// reference and must outlive the whole run.
asio::awaitable<HttpResponse> runtime_handler(ApiServerState state, HttpRequest& req) {
  if (auto refused = co_await refuse_unless(state, req, KeyPermission::Inference)) co_return std::move(*refused);
  const auto active = state.active_model_id ? state.active_model_id->get() : std::nullopt;
  const auto info = co_await run_long([] { return build_inference_runtime_info(); });
  // Read once, so a switch made while this handler is suspended cannot mix two backends in one
  // answer. Official can only come from a non-null `backends`, which makes the dereferences below
  // valid.
  const auto kind = state.backends ? state.backends->kind() : InferenceBackendKind::Legacy;
  // Both stay empty under the legacy backend, which is reported as null (not probed) rather than
  // false (unhealthy).
  std::optional<bool> lm_health;
  std::optional<bool> vlm_health;
  if (kind == InferenceBackendKind::Official) {
    lm_health = co_await official_server_healthy(*state.backends, false);
    vlm_health = co_await official_server_healthy(*state.backends, true);
  }
  auto store = state.store;
  // The job refers to a local of this coroutine, which must stay suspended until the job ends.
  const auto stored = co_await run_blocking([&store] {
    return store ? load_inference_backend_preference(*store) : std::nullopt;
  });
  const auto env_choice = read_env("VESMAR_INFERENCE_BACKEND");
  // The environment comes before the database, and a blank variable counts as unset: "  " with a
  // stored preference reports "database". This names only the source; the backend reported is the
  // one `kind` holds.
  const char* config_source = env_choice && !trim(*env_choice).empty() ? "env" : stored ? "database" : "default";
  const auto served = state.served_model_ids ? state.served_model_ids->read() : std::vector<std::string>{};
  const bool risk = kind == InferenceBackendKind::Official && !served.empty();
  const auto path = read_env("VESMAR_MODEL_PATH");
  try {
    // `health_ok` is true under the legacy backend without a probe. Under the official one it
    // follows the first probe alone, so a failure of the second shows only in
    // `official_vlm_health_ok`.
    nlohmann::json body = {
        {"loaded_model_id", optional_text(active)},
        {"mlx_model_path_configured", path && !path->empty()},
        {"mlx_model_path_preview", optional_text(model_path_preview(path))},
        {"inference", nlohmann::json(inference_runtime_info_json(info))},
        {"inference_admission", state.admission ? admission_json(*state.admission) : nlohmann::json::object()},
        {"legacy_concurrency", legacy_concurrency_json()},
        {"compat_level", "L2"},
        {"metrics", embedding_metrics_json(state.embedding_telemetry.get())},
        {"capabilities", embedding_capabilities_json()},
        {"inference_backend", inference_backend_name(kind)},
        {"health_ok", kind == InferenceBackendKind::Legacy ? true : lm_health.value_or(false)},
        {"official_lm_health_ok", lm_health ? nlohmann::json(*lm_health) : nullptr},
        {"official_vlm_health_ok", vlm_health ? nlohmann::json(*vlm_health) : nullptr},
        {"config_source", config_source},
        {"persisted_value", optional_text(stored)},
        {"dual_model_memory_risk", risk},
        {"dual_model_memory_risk_hint", risk ? nlohmann::json(kDualModelHint) : nullptr},
        {"engine_loaded_model_ids", served},
        {"debug_build_allows_ipc_mock_fallback", false},
    };
    co_return json_result_into_response(JsonResult{std::move(body)});
  } catch (const std::exception& e) {
    co_return error_response(api_error(e.what(), "internal_error", "internal_error"));
  }
}

asio::awaitable<HttpResponse> loaded_model_handler(ApiServerState state, HttpRequest& req) {
  const nlohmann::json* field = nullptr;
  // `field` points into the request's JSON, which must not be changed while it is in use.
  if (req.json.is_object()) {
    if (auto it = req.json.find("model_id"); it != req.json.end()) field = &*it;
  }
  if (field != nullptr && !field->is_null() && !field->is_string()) {
    co_return json_body_rejection("model_id: invalid type, expected a string");
  }
  // A body that is no object left `field` null above, so it has to be told apart here from an
  // object without `model_id`, which is accepted.
  if (!req.json.is_object()) co_return json_body_rejection("invalid type: expected a JSON object");
  if (auto refused = co_await refuse_unless(state, req, KeyPermission::ModelManagement)) co_return std::move(*refused);
  // A missing, null or blank `model_id` leaves this empty and so clears the active id; " abc "
  // sets "abc".
  std::optional<std::string> id;
  if (field != nullptr && field->is_string()) {
    if (auto trimmed = trim(field->get_ref<const std::string&>()); !trimmed.empty()) id = std::string(trimmed);
  }
  if (state.active_model_id) state.active_model_id->set(id);
  co_return json_response({{"loaded_model_id", optional_text(id)}, {"ok", true}});
}

asio::awaitable<HttpResponse> inference_backend_handler(ApiServerState state, HttpRequest& req) {
  // `contains` comes first because `[]` on a mutable JSON object would insert a missing key as
  // null.
  const auto* field = req.json.is_object() && req.json.contains("backend") ? &req.json["backend"] : nullptr;
  if (field == nullptr || !field->is_string()) {
    co_return json_body_rejection(field == nullptr || field->is_null() ? "missing field `backend`"
                                                                       : "backend: invalid type, expected a string");
  }
  if (auto refused = co_await refuse_unless(state, req, KeyPermission::ModelManagement)) co_return std::move(*refused);
  // Parsed after authorisation, so a caller without the permission gets the refusal and not the
  // list of valid names.
  const auto kind = parse_inference_backend_kind(field->get_ref<const std::string&>());
  if (!kind) {
    co_return error_response(
        api_error("backend must be one of: legacy, official", "invalid_request_error", "invalid_backend", "backend"));
  }
  // The name stored and answered is derived from the parsed kind, not copied from the caller's
  // text.
  const std::string name(inference_backend_name(*kind));
  // The choice is taken only once it is stored, so the backend in use is
  // always the one the database holds. One switch at a time: two switches
  // racing could otherwise store one choice and take the other.
  auto store = state.store;
  auto backends = state.backends;
  auto saved = co_await run_blocking([&]() -> Status<AppError> {
    // Static, so all requests share the one lock. It is taken inside the pool job, so a switch
    // waiting for its turn does so there and not in the coroutine.
    static std::mutex switching;
    std::lock_guard lock(switching);
    // Without a store the switch still takes effect, but only in memory, and the answer says
    // `persisted` false.
    if (store) {
      if (auto s = save_inference_backend_preference(*store, name); !s) return s;
    }
    if (backends) backends->select(*kind);
    return {};
  });
  // A store timeout is answered as busy, any other failure as a failed store; in both cases the
  // backend was not switched.
  if (!saved) {
    co_return error_response(saved.error().kind() == AppError::Kind::Timeout
                                 ? store_busy_error(saved.error().message())
                                 : store_failed_error(saved.error().message()));
  }
  const bool persisted = store != nullptr;
  co_return json_response({{"inference_backend", name}, {"ok", true}, {"persisted", persisted}});
}

}  // namespace

// Unset and empty values give nullopt, while a value of only whitespace gives an empty preview.
std::optional<std::string> model_path_preview(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  const auto trimmed = trim(*value);
  if (trimmed.size() <= kPreviewBytes) return std::string(trimmed);
  // The cut must not split a UTF-8 character. Index 96 is the first byte dropped; while it is a
  // continuation byte (10xxxxxx) the cut moves back. With a three-byte character at bytes 95 to
  // 97, the cut goes from 96 to 95 and the whole character is left out. The ellipsis comes on top
  // of the limit.
  std::size_t cut = kPreviewBytes;
  while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
  return std::string(trimmed.substr(0, cut)) + "…";
}

// Each route's closure keeps its own copy of the state, so the reference passed in need not
// outlive this call.
void register_runtime_routes(Router& router, const ApiServerState& state) {
  router.get("/api/v1/runtime", [state](HttpRequest& req) { return runtime_handler(state, req); });
  router.put("/api/v1/runtime/loaded-model", [state](HttpRequest& req) { return loaded_model_handler(state, req); });
  router.put("/api/v1/runtime/inference-backend",
             [state](HttpRequest& req) { return inference_backend_handler(state, req); });
}

}  // namespace norvix
