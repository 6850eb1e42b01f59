// Model preheat: registers a model's engine if needed, loads the model into
// the resident worker once with a memory reserve sized to what the machine
// can spare, runs one tiny warm-up generation and records how long it took.
//
// `PreheatState` is a cheap copyable handle (shared parts): the settings and
// usage files (PreheatManager), the per-model status map and the set of
// models being preheated now, each behind its own mutex, never held across
// file, engine or worker work. The commands take and answer JSON; they block
// (files, registration, the worker): run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/model_load.h"
#include "engine/preheat.h"
#include "inference/resident_worker.h"

namespace norvix {

class AppStore;

struct PreheatStatus {
  std::string status;    // "preheating", "completed" or "failed"
  std::string strategy;  // "frequency", "custom" or "predictive"
  std::optional<std::uint8_t> progress;
  bool kv_cache_loaded = false;
  std::uint64_t warmup_tokens = 0;
  std::optional<std::uint64_t> reserve_target_mb;
  std::optional<std::uint64_t> reserve_allocated_mb;
  std::optional<std::string> reserve_error;
  std::optional<std::string> last_error;
  std::optional<double> metal_pool_fraction;
  std::optional<std::string> reserve_error_code;  // the stable name of reserve_error
};

class PreheatState {
 public:
  // usage_records_path: "model_usage_records.json" in the data directory.
  explicit PreheatState(std::filesystem::path usage_records_path);

  PreheatManager& manager() const { return *manager_; }
  std::optional<PreheatStatus> status(const std::string& model_id) const;
  void put_status(const std::string& model_id, PreheatStatus status) const;
  // Forgets the model's status: it reads "idle" again.
  void clear_status(const std::string& model_id) const;
  // Sets the progress (and the given reserve figures) only when an entry exists.
  void set_progress(const std::string& model_id, std::uint8_t progress) const;
  void set_reserve(const std::string& model_id, const ResidentReserveInfo& reserve,
                   std::optional<double> fraction) const;
  // False when the model is being preheated already; else marks it.
  bool begin_run(const std::string& model_id) const;
  void end_run(const std::string& model_id) const;
  bool is_running(const std::string& model_id) const;

 private:
  struct Tables {
    mutable std::mutex status_mu;
    std::map<std::string, PreheatStatus, std::less<>> statuses;
    mutable std::mutex running_mu;
    std::set<std::string, std::less<>> running;
  };
  std::shared_ptr<PreheatManager> manager_;
  std::shared_ptr<Tables> tables_;
};

// The reserve the preheat of model_id asks the worker for (MiB): the machine's
// memory and pool budget from the engine host, the weights of the other
// registered models and of this one, and the keep-slack.
std::uint64_t plan_preheat_reserve_mb(const ModelEngineManager& engines, const std::string& model_id,
                                      const std::string& bound_path);

// {"modelId", "strategy"?} → the success message (a JSON string). A model
// the run registers is served by the local server at once (and no longer once
// a failed run takes it back). A run stopped by its model's unload answers
// Cancelled and records no status: the model reads "idle", not "failed".
Result<nlohmann::json> preheat_model(const PreheatState& state, const ModelCommandContext& ctx, AppStore& store,
                                     const nlohmann::json& args);
// {"modelId"} → the status object (keys in alphabetical order).
Result<nlohmann::json> get_preheat_status(const PreheatState& state, const nlohmann::json& args);
// {} → the `enabled` setting.
Result<nlohmann::json> get_preheat_enabled(const PreheatState& state, const nlohmann::json& args);
// {"enabled"} → null, after writing both files.
Result<nlohmann::json> set_preheat_enabled(const PreheatState& state, const nlohmann::json& args);

}  // namespace norvix
