// The autonomous tuner: counts inference outcomes per model, degrades a
// model's stored profile after repeated resource failures (entering the
// family's safe mode when it goes deep, leaving it after five successes),
// and runs a background retune (the auto-tune benchmark) when a model was
// never tuned or its tuning is stale. Every decision is an `autonomy_event`
// row; each successful retune leaves the family's active last-known-good
// snapshot. Nothing it does reaches the caller of a hook.
//
// Threads: the hooks take a plain mutex for the counters and return at once;
// profile and store work and retune decisions run on the tuner's own worker
// threads, and each retune on a thread of its own, joined by a worker when
// the retune ends. The tuner owns all of them: stop() (or the destructor) cancels running benchmarks (their child
// processes end), drops queued work and joins. The clock is a parameter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/inference_tuner.h"
#include "engine/mlx_auto_tune.h"
#include "engine/model_load.h"
#include "engine/tuner_rules.h"

namespace norvix {

class AppStore;
class ModelEngineManager;

struct ModelAutonomyState {
  std::int64_t last_degrade_at_ms = 0;
  std::int64_t last_retune_at_ms = 0;
  std::int64_t last_version_check_at_ms = 0;
  std::uint32_t failure_streak = 0;
  std::uint32_t degrade_level = 0;
  std::uint32_t success_streak = 0;
  bool safe_mode = false;
};

using AutoTuneRunner = std::function<Result<MlxAutoTuneReport, std::string>(
    const MlxAutoTuneRequest& request, std::shared_ptr<std::atomic<bool>> cancelled)>;

// What the tuner leans on; empty members take the live defaults.
struct TunerDeps {
  std::function<std::int64_t()> now_ms;              // Unix milliseconds
  std::function<TunerSettings()> settings;           // read_tuner_settings
  std::function<MlxStackVersions()> probe_versions;  // probe_mlx_stack_versions
  AutoTuneRunner run_auto_tune;                      // run_mlx_auto_tune, persisting
  std::size_t worker_threads = 4;
};

class AutonomousTuner : public InferenceTuner {
 public:
  // A null store counts nothing and decides nothing.
  AutonomousTuner(std::shared_ptr<AppStore> store, std::shared_ptr<ModelEngineManager> engines, TunerDeps deps = {});
  ~AutonomousTuner() override;
  AutonomousTuner(const AutonomousTuner&) = delete;
  AutonomousTuner& operator=(const AutonomousTuner&) = delete;

  void on_inference_success(const std::optional<std::string>& model_dir, const std::string& model_id) override;
  void on_inference_failure(const std::optional<std::string>& model_dir, const std::string& model_id,
                            std::string_view failure) override;
  // The retune decision for (model key, model path, trigger), run in the background.
  void schedule_retune(const std::string& model_key, const std::optional<std::string>& model_path,
                       std::string_view trigger);

  // Cancels running benchmarks, drops queued work and joins every thread.
  void stop();
  // Blocks until no queued work or retune is left (tests and benchmarks).
  void wait_idle();

  ModelAutonomyState state_of(const std::string& model_key);

 private:
  struct DegradeDecision {
    FailureClass cls;
    std::uint32_t level = 0;
    bool safe_mode = false;
  };

  void post(std::function<void()> job);
  void worker_loop();
  void apply_degrade(const std::string& key, const std::optional<std::string>& path, const std::string& error,
                     const DegradeDecision& decision);
  void decide_retune(const std::string& key, const std::optional<std::string>& path, const std::string& trigger);
  void retune_task(const std::string& key, const std::string& path, const std::string& trigger,
                   std::uint64_t clears_seen, std::shared_ptr<std::atomic<bool>> cancelled);
  void record_event(const std::string& key, const std::string& type, const std::string& trigger,
                    std::optional<std::string> error_class, std::optional<double> tps, std::optional<std::int64_t> level,
                    std::optional<std::string> details);
  void finish_one();
  void join_retune(std::uint64_t id);

  std::shared_ptr<AppStore> store_;
  std::shared_ptr<ModelEngineManager> engines_;
  TunerDeps deps_;

  std::mutex mu_;  // counters and sets below; never held across I/O
  std::map<std::string, ModelAutonomyState> states_;
  std::set<std::string> retunes_in_flight_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> retune_cancels_;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t pending_ = 0;  // queued or running jobs and retunes
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::map<std::uint64_t, std::thread> retune_threads_;  // running retunes and those not yet joined
  std::uint64_t next_retune_id_ = 0;
};

// Creates the tuner on the store and the engine manager, installs it behind
// the inference hooks and into `scheduler` (the model load's retune request).
// Started only by the desktop program and test harnesses, never by `vesm`.
std::shared_ptr<AutonomousTuner> install_autonomous_tuner(std::shared_ptr<AppStore> store,
                                                          std::shared_ptr<ModelEngineManager> engines,
                                                          RetuneScheduler* scheduler, TunerDeps deps = {});

}  // namespace norvix
