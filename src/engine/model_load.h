// Loading a model: resolve its local path, refuse what cannot work (an
// unfinished download, an incomplete MLX folder, a damaged GGUF file, a fast
// model that is not 4-bit), register an engine, prove it generates text with a
// short verification inference under a time-out, and unregister it again when
// that fails.
//
// `ModelCommandContext` bundles the shared states and neighbour services the
// model commands use; it is cheap to copy (shared handles and functions). The
// bodies block (disk checks, one inference): run them on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/model_engine_manager.h"
#include "engine/model_lookup.h"

namespace norvix {

// The one chat the verification sends.
struct VerifyRequest {
  std::string model_id;
  std::string model_path;
  std::optional<std::string> ui_lang;
  std::string content = ".";
  std::uint32_t max_tokens = 24;
  // The load's one bound on its waits for a worker busy with other requests,
  // shared with its warm-up: the waits add their time to worker_waited_ms
  // (when set), and the test inference waits only for what is left.
  std::chrono::seconds worker_wait{30};
  std::shared_ptr<std::atomic<std::int64_t>> worker_waited_ms;
  // Set when the load is stopped (its model unloaded) or the program stops:
  // the inference, or its wait for the worker, ends at once.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // The ticket of the load it belongs to; none: accepted as work of its own.
  WorkTicket work;
};

struct VerifyAnswer {
  VerifyAnswer(std::string t, std::chrono::milliseconds w = {}) : text(std::move(t)), waited(w) {}  // NOLINT
  std::string text;
  std::chrono::milliseconds waited{0};  // spent waiting for a busy worker, not inferring
};

struct VerifyFailure {
  bool timed_out = false;
  std::string text;  // the inference error text ("code|detail") when not timed out
  bool worker_busy = false;  // a wait for a busy worker ran past worker_wait
};

// Runs the verification chat through the blocking chat router. It must give
// up at the deadline and leave no worker of this call running (a timed-out
// resident worker or per-request child is shut down), then report timed_out;
// a wait for a worker busy with other requests ends after the request's
// worker_wait (worker_busy), and the time waited is reported with the answer.
class VerifyInference {
 public:
  virtual ~VerifyInference() = default;
  virtual Result<VerifyAnswer, VerifyFailure> generate(
      const VerifyRequest& request, std::chrono::steady_clock::time_point deadline) = 0;
};

// Asks the tuner for a retune of (model key, model path, trigger).
using RetuneScheduler =
    std::function<void(const std::string& model_key, const std::string& model_path, std::string_view trigger)>;
// Replaces the local server's list of served model ids.
using ServedModelsSink = std::function<void(const std::vector<std::string>& ids)>;
// The models library and model list as they are now (the root may change).
using ModelSourcesProvider = std::function<ModelSources()>;

struct ModelCommandContext {
  std::shared_ptr<ModelEngineManager> engines;
  ModelSourcesProvider sources;
  std::shared_ptr<VerifyInference> verifier;
  RetuneScheduler schedule_retune;   // empty: nothing is scheduled
  ServedModelsSink served_models;    // empty: no local server to refresh
};

// "en" in any case, or anything starting "en-" in any case.
bool is_english_ui_lang(const std::optional<std::string>& locale);
// Trimmed; past 160 characters, "…" and the last 160.
std::string truncate_tail_with_ellipsis(std::string_view text);

// The load itself; the reply object or the error (Model; Timeout for a
// verification time-out or a worker that stayed busy past the load's bound;
// Cancelled when the model was unloaded before the load finished). While a
// load of the same id runs, it waits for that load and answers its outcome.
Result<nlohmann::json> load_model_body(const ModelCommandContext& ctx, const std::string& model_id,
                                       const std::optional<std::string>& locale);
// The command: the body, then the served-model list is refreshed on success.
Result<nlohmann::json> load_model(const ModelCommandContext& ctx, const std::string& model_id,
                                  const std::optional<std::string>& locale);

// Refreshes the local server's served ids from the engine table (no failure).
void sync_served_model_ids(const ModelCommandContext& ctx);

}  // namespace norvix
