// ModelEngineManager: the table of models this process considers loaded.
//
// A model is loaded when an engine is registered under its id, bound to the
// model's local path; the weights themselves live in the Python workers.
// Registration checks the loaded-model limit and a memory preflight, publishes
// the MLX thread count for children, books the model's estimate in the memory
// registry, adds the model's files to the resident worker's wanted set and
// warms the worker; an unload takes the files out of that set when no other
// id uses them.
//
// Shared by reference (std::shared_ptr) between the GUI commands, the HTTP
// server and preheat; every method is safe from any thread. Registrations run
// one at a time (limit check, preflight and insert under one registration
// lock), so two loads can never both pass a budget that fits only one. Loads
// of one id run one at a time too: a second caller waits for the first and
// shares its outcome (load_once). Locks: the registration lock is taken before
// the engine table's, and the engine table's before the load table's; the
// memory registry's lock is taken inside the engine table's; no lock is held
// while the resident worker is called or a load runs, except the registration
// lock while the wanted set changes (which never waits for the slot).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/engine_host.h"
#include "engine/memory_optimizer.h"

namespace norvix {

// One registered engine: the hardware profile seen at registration and the
// model path it is bound to. Safe from any thread.
class MlxEngine {
 public:
  explicit MlxEngine(EngineHardware hardware) : hardware_(hardware) {}

  const EngineHardware& hardware() const { return hardware_; }
  bool is_loaded() const;
  // engine_bound_model_path: a copy of the bound path, none when unbound.
  std::optional<std::string> bound_model_path() const;

  void bind(std::string path);
  void unbind();

 private:
  const EngineHardware hardware_;
  mutable std::mutex mu_;
  bool loaded_ = false;
  std::optional<std::string> bound_path_;
};

class ModelEngineManager {
 public:
  ModelEngineManager(std::shared_ptr<EngineHost> host, std::shared_ptr<MemoryOptimizer> memory);

  std::shared_ptr<MlxEngine> get_engine(std::string_view model_id) const;
  bool is_model_loaded(std::string_view model_id) const;
  // Ids of the engine table, in the table's order (sorted by id).
  std::vector<std::string> loaded_model_ids() const;
  // The same without the models whose load is still running: what the user
  // is told is loaded.
  std::vector<std::string> verified_model_ids() const;
  // The ids whose load is running (registered or not yet), sorted.
  std::vector<std::string> loading_model_ids() const;

  // A load in progress, from before its registration to the end of its test
  // inference. An unload of its id while it runs stops it: `unloaded` is
  // set, and `cancelled`, which ends its waits for the worker (the program's
  // stop may set `cancelled` too).
  struct LoadInProgress {
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> unloaded{false};
  };
  // Marks model_id as loading until end_load; it is not listed as loaded meanwhile.
  std::shared_ptr<LoadInProgress> begin_load(const std::string& model_id);
  // Ends the mark: true when the load still stands, false when its model was
  // unloaded meanwhile. Decided under the engine table's lock, so an unload
  // either stops the load or comes after it, never both.
  bool end_load(const std::string& model_id, const std::shared_ptr<LoadInProgress>& load);
  // Fails with AppError::Model and the message of the failing step; `english`
  // picks the language of the messages. `warm_resident` false leaves the
  // resident worker alone (a caller that loads it itself, such as preheat);
  // else the warm-up waits for a busy worker as `warm_wait` says. A load
  // passes its mark: once an unload has stopped it, nothing is registered
  // and the answer is Cancelled.
  Status<AppError> register_engine(const std::string& model_id, const std::string& local_path,
                                   bool english, bool warm_resident = true, const WorkerWait& warm_wait = {},
                                   const std::shared_ptr<LoadInProgress>& load = {});
  // What an unload ended: nothing (the id was neither registered nor
  // loading), a loaded model, or a load still running (stopped; it answers
  // that its model was unloaded, and a load of the id asked for afterwards
  // runs on its own).
  enum class Unloaded { Nothing, Model, Load };
  // Never fails; an id that is not registered changes nothing. The worker
  // holding the model's files is shut down when no other id uses them; a
  // worker holding another model is not waited for.
  Unloaded unload_engine(const std::string& model_id);
  // Unregisters model_id only while its entry is still `engine` (a caller
  // undoing its own registration); an entry a later load made, and a load of
  // the id still running, are left alone. True when it unregistered. This is
  // no unload: the files are not marked unloaded (requests for them are
  // served as before the registration); a worker holding them that nobody
  // uses goes.

  bool unload_registered(const std::string& model_id, const std::shared_ptr<MlxEngine>& engine);
  // Takes these files out of the resident worker's wanted set when no
  // registered model uses them: the worker holding them, or being started
  // with them (a stopped load's warm-up may have started it), goes. Waits for
  // a registration in progress, never for the worker.
  void release_worker_for(const std::string& bound_path);

  // Runs `load` for model_id, unless a load of that id is running already:
  // then blocks until it ends and answers its outcome. A load an unload
  // stopped is no longer joined. Loads of different ids do not wait for each
  // other.
  using LoadOutcome = Result<nlohmann::json>;
  LoadOutcome load_once(const std::string& model_id, const std::function<LoadOutcome()>& load);
  // How many callers wait for a running load of model_id.
  std::size_t load_waiters(std::string_view model_id) const;

  // None when the model fits next to `others_mib` of registered models, else the message.
  std::optional<std::string> memory_preflight(const std::string& local_path,
                                              std::string_view model_id, std::uint64_t others_mib,
                                              bool english) const;

  // The estimated weights of every registered model but model_id.
  std::uint64_t other_models_weight_mib(const std::string& model_id) const;

  EngineHost& host() const { return *host_; }
  MemoryOptimizer& memory() const { return *memory_; }

 private:
  Status<AppError> register_locked(const std::string& model_id, const std::string& local_path,
                                   bool english, const std::shared_ptr<LoadInProgress>& load);
  // unload_engine, or unload_registered when `only` is set.
  Unloaded unload(const std::string& model_id, const MlxEngine* only);
  // release_worker_for's part under the registration lock; true when a
  // worker held or was starting the files.
  bool release_files_locked(const std::string& canonical);
  // unload_registered's release of the files: no unload (see there).
  void roll_back_files(const std::string& bound_path);
  // True when a registered model is bound to these files.
  bool files_registered(const std::string& canonical) const;

  std::shared_ptr<EngineHost> host_;
  std::shared_ptr<MemoryOptimizer> memory_;
  std::mutex registration_mu_;
  mutable std::shared_mutex engines_mu_;
  std::map<std::string, std::shared_ptr<MlxEngine>, std::less<>> engines_;
  std::map<std::string, std::shared_ptr<LoadInProgress>, std::less<>> loading_;  // under engines_mu_

  // A load in progress and the callers waiting for its outcome.
  struct LoadFlight {
    std::optional<LoadOutcome> outcome;
    std::size_t waiters = 0;
  };
  void finish_load(const std::string& model_id, const std::shared_ptr<LoadFlight>& flight, LoadOutcome outcome);
  mutable std::mutex loads_mu_;
  std::condition_variable loads_cv_;
  std::map<std::string, std::shared_ptr<LoadFlight>, std::less<>> loads_;
};

// A manager on the process-wide memory registry.
std::shared_ptr<ModelEngineManager> new_model_engine_manager(std::shared_ptr<EngineHost> host);

// The path itself when it has at most 200 characters, else "…" and its last 200.
std::string path_tail_for_log(std::string_view path);

}  // namespace norvix
