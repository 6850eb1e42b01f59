/*
 * Counts inference outcomes per model on the caller's thread and posts everything slower to a
 * small worker pool. A long enough failure streak becomes a degrade step on the stored profile,
 * and each outcome's job ends in decide_retune, which either returns or starts a separate thread
 * for the benchmark. That thread posts its own join back to the workers. mu_ guards the per-model
 * counters, in-flight keys and cancel flags; jobs_mu_ guards the queue, pending_, stopping_ and
 * the retune threads. Where both are held, jobs_mu_ is taken first, so never call post() or
 * finish_one() while holding mu_.
 */
#include "engine/autonomous_tuner.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/model_family.h"
#include "base/text.h"
#include "engine/model_engine_manager.h"
#include "inference/mlx_profile_lock.h"
#include "inference/mlx_profile_store.h"
#include "inference/upgrade_registry.h"
#include "storage/autonomy_rows.h"

namespace norvix {
namespace {

constexpr const char* kTarget = "autonomous_tuner";
// Successes are counted towards this only while the model is in safe mode.
constexpr std::uint32_t kRecoverySuccesses = 5;
// The third degrade step turns safe mode on, and later steps keep it on.
constexpr std::uint32_t kSafeModeLevel = 3;

// The best thread count of a run; null where thread counts change nothing.
nlohmann::json threads_json(const std::optional<std::uint32_t>& threads) {
  return threads ? nlohmann::json(*threads) : nlohmann::json(nullptr);
}

// Stops at the maximum, because a wrap to 0 would drop a streak or level back below its threshold.
std::uint32_t saturating_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }
// A clock that was set back gives 0 rather than a negative age, so cooldowns and intervals then
// simply hold for longer.
std::int64_t since(std::int64_t now, std::int64_t then) { return std::max<std::int64_t>(now - then, 0); }

// Fills only the members left empty, so a test can replace the clock or the benchmark alone.
TunerDeps with_defaults(TunerDeps deps, const std::shared_ptr<AppStore>& store,
                        const std::shared_ptr<ModelEngineManager>& engines) {
  if (!deps.now_ms) deps.now_ms = [] { return now_ms(); };
  if (!deps.settings) deps.settings = read_tuner_settings;
  if (!deps.probe_versions) deps.probe_versions = [] { return probe_mlx_stack_versions(); };
  if (!deps.run_auto_tune) {
    // Captured by value: the closure shares ownership of the store and the engine manager. The
    // store may be null here, since decide_retune returns before a run without one.
    deps.run_auto_tune = [store, engines](const MlxAutoTuneRequest& request,
                                          std::shared_ptr<std::atomic<bool>> cancelled) {
      MlxAutoTuneDeps d;
      d.cancelled = std::move(cancelled);
      return run_mlx_auto_tune(*store, *engines, request, std::move(d));
    };
  }
  // With zero workers no posted job would run and wait_idle() would block on the first one.
  deps.worker_threads = std::max<std::size_t>(deps.worker_threads, 1);
  return deps;
}

}  // namespace

AutonomousTuner::AutonomousTuner(std::shared_ptr<AppStore> store, std::shared_ptr<ModelEngineManager> engines,
                                 TunerDeps deps)
    : store_(std::move(store)), engines_(std::move(engines)), deps_(with_defaults(std::move(deps), store_, engines_)) {
  // The threads start in the constructor's body, when the mutexes, queue and counters they use are
  // already initialised.
  for (std::size_t i = 0; i < deps_.worker_threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

AutonomousTuner::~AutonomousTuner() { stop(); }

// The order matters: workers end first, so that no new retune can start, and only then are the
// running ones cancelled and joined. It must not be called from one of the tuner's own threads,
// because a thread cannot join itself.
void AutonomousTuner::stop() {
  {
    const std::lock_guard lock(jobs_mu_);
    // A call after a completed stop, such as the destructor's, has nothing left to do.
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    // Dropped jobs never reach finish_one(), so their share is taken off here. With three jobs
    // queued and one running, pending_ goes from 4 to 1.
    pending_ -= jobs_.size();
    jobs_.clear();
  }
  jobs_cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // No worker is left to start a retune: cancel the running ones (their
  // benchmark children end) and join them.
  {
    const std::lock_guard lock(mu_);
    for (auto& [key, cancel] : retune_cancels_) cancel->store(true);
  }
  // Moved out so that the joins run without jobs_mu_: an ending retune thread still needs that
  // mutex in post() and finish_one(), and holding it here would deadlock.
  std::map<std::uint64_t, std::thread> retunes;
  {
    const std::lock_guard lock(jobs_mu_);
    retunes.swap(retune_threads_);
  }
  for (auto& [id, t] : retunes) t.join();
  // Clearing the queue lowered pending_ without a signal, so a waiter in wait_idle() has to be
  // woken here.
  idle_cv_.notify_all();
}

// A job that starts a retune raises pending_ before it finishes itself, so the count goes from 1
// to 2 and back to 1, without touching 0 in between.
void AutonomousTuner::wait_idle() {
  std::unique_lock lock(jobs_mu_);
  idle_cv_.wait(lock, [&] { return pending_ == 0; });
}

// Returns a copy; an unknown key gives a zeroed state and adds no entry.
ModelAutonomyState AutonomousTuner::state_of(const std::string& model_key) {
  const std::lock_guard lock(mu_);
  const auto it = states_.find(model_key);
  return it == states_.end() ? ModelAutonomyState{} : it->second;
}

// Counts the job under the same lock that queues it, so a worker cannot finish it before it is
// counted. After a stop the job is silently dropped.
void AutonomousTuner::post(std::function<void()> job) {
  {
    const std::lock_guard lock(jobs_mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    ++pending_;
  }
  jobs_cv_.notify_one();
}

void AutonomousTuner::finish_one() {
  const std::lock_guard lock(jobs_mu_);
  if (pending_ > 0) --pending_;
  if (pending_ == 0) idle_cv_.notify_all();
}

void AutonomousTuner::worker_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mu_);
      jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // A stop wins over queued work; stop() has already cleared the queue and corrected the
      // count.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // An exception leaving a thread function would end the whole process. Caught here, it costs
    // one job, and finish_one() below still counts that job as done.
    try {
      job();
    } catch (const std::exception& e) {
      NVX_LOG_WARN(kTarget, std::string("tuner job failed: ") + e.what());
    }
    finish_one();
  }
}

// The counters change at once under mu_, while the profile work is left to a job. With a streak
// setting of 3 and the cooldown over, the third counted failure raises the level by one and starts
// both streaks again from 0.
void AutonomousTuner::on_inference_failure(const std::optional<std::string>& model_dir, const std::string& model_id,
                                           std::string_view failure) {
  const TunerSettings s = deps_.settings();
  std::optional<DegradeDecision> degrade;
  if (s.enabled && store_) {
    // A failure without a class is not counted and leaves the streak as it was, but the retune
    // decision is still posted.
    if (const auto cls = classify_inference_failure(failure)) {
      const std::int64_t now = deps_.now_ms();
      const std::lock_guard lock(mu_);
      auto& st = states_[model_id];
      st.failure_streak = saturating_inc(st.failure_streak);
      // During the cooldown the streak keeps growing, so the first counted failure after it
      // degrades at once.
      if (st.failure_streak >= s.degrade_failure_streak && since(now, st.last_degrade_at_ms) >= s.degrade_cooldown_ms) {
        st.last_degrade_at_ms = now;
        st.degrade_level = saturating_inc(st.degrade_level);
        if (st.degrade_level >= kSafeModeLevel) st.safe_mode = true;
        st.failure_streak = 0;
        st.success_streak = 0;
        // The job gets a copy of the level and mode reached here, so later outcomes cannot change
        // what it applies.
        degrade = DegradeDecision{*cls, st.degrade_level, st.safe_mode};
      }
    }
  }
  // The failure text is copied into a string because the caller's view may be gone when the job
  // runs.
  post([this, model_dir, model_id, error = std::string(failure), degrade] {
    if (degrade) apply_degrade(model_id, model_dir, error, *degrade);
    decide_retune(model_id, model_dir, "inference_failure");
  });
}

// Clears the failure streak and, in safe mode, counts towards recovery. A single failure does not
// reset success_streak; a degrade does. The degrade level survives recovery, so the next degrade
// step enters safe mode again straight away.
void AutonomousTuner::on_inference_success(const std::optional<std::string>& model_dir, const std::string& model_id) {
  bool recovered = false;
  {
    const std::lock_guard lock(mu_);
    auto& st = states_[model_id];
    st.failure_streak = 0;
    if (st.safe_mode) {
      st.success_streak = saturating_inc(st.success_streak);
      if (st.success_streak >= kRecoverySuccesses) {
        st.safe_mode = false;
        st.success_streak = 0;
        recovered = true;
      }
    }
  }
  post([this, model_dir, model_id, recovered] {
    if (recovered) {
      (void)set_upgrade_state(detect_model_family(model_id), UpgradeStatus::RecoveryVerified, "autonomous_recovery",
                              std::nullopt);
    }
    decide_retune(model_id, model_dir, "inference_success");
  });
}

void AutonomousTuner::schedule_retune(const std::string& model_key, const std::optional<std::string>& model_path,
                                      std::string_view trigger) {
  post([this, model_key, model_path, trigger = std::string(trigger)] { decide_retune(model_key, model_path, trigger); });
}

void AutonomousTuner::apply_degrade(const std::string& key, const std::optional<std::string>& path,
                                    const std::string& error, const DegradeDecision& decision) {
  {
    // Held from the read to the cache update, so that another holder of this lock cannot change
    // the profile in between and have its change overwritten.
    const auto profile_lock = lock_mlx_profile_for_update(key);
    auto profile = load_mlx_model_profile(*store_, key);
    if (!profile) {
      NVX_LOG_WARN(kTarget, "skip degrade: failed to read model profile", {{"model_id", key}, {"error", profile.error()}});
      return;
    }
    // False ends the step: nothing is stored, and neither the event nor the family's safe-mode
    // state is recorded.
    if (!apply_degrade_step(*profile, key, path, decision.safe_mode)) return;
    auto json = mlx_model_profile_to_json(*profile);
    if (!json) {
      NVX_LOG_WARN(kTarget, "skip degrade: serialize profile failed", {{"model_id", key}, {"error", json.error()}});
      return;
    }
    if (auto saved = upsert_mlx_model_profile(*store_, key, *json); !saved) {
      NVX_LOG_WARN(kTarget, "skip degrade: persist profile failed", {{"model_id", key}, {"error", saved.error()}});
      return;
    }
    // Cached only after the store accepted it, so a failed write leaves the cache as it was.
    cache_mlx_model_profile(key, *profile);
  }
  const nlohmann::json details = {{"error", error}, {"modelPath", path ? nlohmann::json(*path) : nlohmann::json()}};
  const std::string cls(failure_class_name(decision.cls));
  record_event(key, "degrade_applied", "inference_failure_streak", cls, std::nullopt, decision.level, details.dump());
  NVX_LOG_WARN(kTarget, "autonomous degrade applied due to repeated failures",
               {{"model_id", key}, {"failure_class", cls}});
  // The counters belong to one model, but this state is set for its whole family.
  if (decision.safe_mode) {
    (void)set_upgrade_state(detect_model_family(key), UpgradeStatus::SafeMode, "autonomous_degrade",
                            std::string("degrade_level_threshold"));
  }
}

// Passes through the cheap checks first, then profile age and versions, and starts a benchmark
// thread only when a retune is due. Once the key is in retunes_in_flight_, each way out must erase
// it, or the model would not be retuned again while the tuner lives.
void AutonomousTuner::decide_retune(const std::string& key, const std::optional<std::string>& raw_path,
                                    const std::string& trigger) {
  const TunerSettings s = deps_.settings();
  const std::string path(trim(raw_path.value_or("")));
  if (!s.enabled || path.empty() || !store_) return;
  const std::int64_t now = deps_.now_ms();
  {
    // Marked in flight here, so the profile load and the version probe below
    // run without the lock while no second decision for the model can start.
    const std::lock_guard lock(mu_);
    if (retunes_in_flight_.contains(key)) return;
    // This time is also set when a decision finds nothing due, so frequent outcomes do not reload
    // the profile each time.
    if (since(now, states_[key].last_retune_at_ms) < s.retune_min_interval_ms) return;
    retunes_in_flight_.insert(key);
  }
  // With true the minimum interval starts at this decision; with false the old time stays and the
  // next outcome may try again.
  const auto release = [&](bool decided) {
    const std::lock_guard lock(mu_);
    if (decided) states_[key].last_retune_at_ms = now;
    retunes_in_flight_.erase(key);
  };
  // Taken before the profile is read: a clear after this point voids the run's write.
  const std::uint64_t clears_seen = mlx_profile_clear_count(key);
  auto profile = load_mlx_model_profile(*store_, key);
  if (!profile) {
    NVX_LOG_WARN(kTarget, "skip retune: failed to read model profile", {{"model_id", key}, {"error", profile.error()}});
    release(false);
    return;
  }
  const auto fingerprint = model_fingerprint(path);
  // A profile without tuning metadata is due at once, without probing versions.
  bool due = !profile->tuning_run_meta;
  if (!due) {
    bool probe = false;
    {
      const std::lock_guard lock(mu_);
      auto& st = states_[key];
      if (since(now, st.last_version_check_at_ms) >= s.version_check_ms) {
        st.last_version_check_at_ms = now;
        probe = true;
      }
    }
    // The probe runs at most once per version_check_ms for a model; in between, empty versions are
    // passed to the staleness check.
    const MlxStackVersions versions = probe ? deps_.probe_versions() : MlxStackVersions{};
    due = is_profile_stale(*profile, now, s.retune_stale_days, versions.mlx, versions.mlx_lm, fingerprint);
  }
  if (!due) {
    release(true);
    return;
  }
  // Shared by the map, where stop() sets it, and the benchmark run that receives it.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    const std::lock_guard lock(mu_);
    // Set before the run, so a failed retune also waits out the interval.
    states_[key].last_retune_at_ms = now;
    retune_cancels_[key] = cancelled;
  }
  NVX_LOG_INFO(kTarget, "scheduling autonomous retune", {{"model_id", key}, {"trigger", trigger}});
  record_event(key, "retune_scheduled", trigger, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Held until the thread is in the map. The new thread needs this mutex to post its join, so
  // join_retune() is sure to find the entry.
  const std::lock_guard lock(jobs_mu_);
  if (stopping_) {
    release(false);
    return;
  }
  ++pending_;
  const std::uint64_t id = next_retune_id_++;
  retune_threads_.emplace(id, std::thread([this, id, key, path, trigger, cancelled, clears_seen] {
    retune_task(key, path, trigger, clears_seen, cancelled);
    // A worker joins this thread as soon as it ends; after a stop, stop() does.
    post([this, id] { join_retune(id); });
    // Comes after the join job is posted, so while the tuner runs, wait_idle() also waits for the
    // join.
    finish_one();
  }));
}

// Takes the thread out under the lock but joins without it, since the ending thread may still need
// jobs_mu_ for finish_one().
void AutonomousTuner::join_retune(std::uint64_t id) {
  std::thread done;
  {
    const std::lock_guard lock(jobs_mu_);
    const auto it = retune_threads_.find(id);
    if (it == retune_threads_.end()) return;
    done = std::move(it->second);
    retune_threads_.erase(it);
  }
  done.join();
}

void AutonomousTuner::retune_task(const std::string& key, const std::string& path, const std::string& trigger,
                                  std::uint64_t clears_seen, std::shared_ptr<std::atomic<bool>> cancelled) {
  // Taken before the benchmark, so the snapshot describes the model files as they were when the
  // run began.
  const auto fingerprint = model_fingerprint(path);
  // A profile the user cleared while the run went on stays cleared: the run
  // then fails and leaves no snapshot.
  auto run = deps_.run_auto_tune(MlxAutoTuneRequest{key, path, true, std::nullopt, clears_seen}, cancelled);
  if (run) {
    // Read again because the run stores its result itself. If the read or the serializing fails,
    // there is no snapshot, but the retune still counts as succeeded.
    if (auto profile = load_mlx_model_profile(*store_, key)) {
      const auto versions = deps_.probe_versions();
      if (auto json = mlx_model_profile_to_json(*profile)) {
        LkgSnapshotRow row{.model_family = detect_model_family(key),
                           .app_version = kTunerAppVersion,
                           .mlx_version = versions.mlx,
                           .mlx_lm_version = versions.mlx_lm,
                           .model_hash = fingerprint,
                           .profile_json = *json,
                           .strategy_json = nlohmann::json{{"source", "autonomous_retune"}, {"trigger", trigger}}.dump(),
                           .baseline_json = nlohmann::json{{"bestGenerationTps", run->best_generation_tps},
                                                           {"bestThreads", threads_json(run->best_mlx_cpu_threads)}}
                                                .dump(),
                           .created_at_ms = deps_.now_ms()};
        (void)insert_active_lkg_snapshot(*store_, row);
      }
    }
    record_event(key, "retune_succeeded", trigger, std::nullopt, run->best_generation_tps, std::nullopt, std::nullopt);
    NVX_LOG_INFO(kTarget, "autonomous retune succeeded",
                 {{"model_id", key}, {"best_threads", run->best_mlx_cpu_threads ? std::to_string(*run->best_mlx_cpu_threads) : "not honoured"}, {"best_tps", run->best_generation_tps}});
  } else {
    record_event(key, "retune_failed", trigger, std::nullopt, std::nullopt, std::nullopt,
                 nlohmann::json{{"error", run.error()}}.dump());
    NVX_LOG_WARN(kTarget, "autonomous retune failed", {{"model_id", key}, {"error", run.error()}});
  }
  // Last step: until here decide_retune turns away further requests for this model.
  const std::lock_guard lock(mu_);
  retunes_in_flight_.erase(key);
  retune_cancels_.erase(key);
}

// Maps the model to its family first, then writes the event. Write errors are ignored, so a failed
// event does not stop the work it reports.
void AutonomousTuner::record_event(const std::string& key, const std::string& type, const std::string& trigger,
                                   std::optional<std::string> error_class, std::optional<double> tps,
                                   std::optional<std::int64_t> level, std::optional<std::string> details) {
  const std::string family = detect_model_family(key);
  const std::int64_t now = deps_.now_ms();
  (void)upsert_model_family_map(*store_, key, family, now);
  std::optional<std::string> upgrade_id;
  // A read error and a missing row both leave the event without an upgrade id.
  if (auto row = get_upgrade_state_row(*store_, family); row && *row) upgrade_id = (*row)->upgrade_id;
  AutonomyEventRecord e{.model_id = key,
                        .model_family = family,
                        .event_type = type,
                        .trigger_reason = trigger,
                        .error_class = std::move(error_class),
                        .best_generation_tps = tps,
                        .degrade_level = level,
                        .details_json = std::move(details),
                        .created_at_ms = now};
  (void)insert_autonomy_event(*store_, e, upgrade_id);
}

std::shared_ptr<AutonomousTuner> install_autonomous_tuner(std::shared_ptr<AppStore> store,
                                                          std::shared_ptr<ModelEngineManager> engines,
                                                          RetuneScheduler* scheduler, TunerDeps deps) {
  auto tuner = std::make_shared<AutonomousTuner>(std::move(store), std::move(engines), std::move(deps));
  install_inference_tuner(tuner);
  if (scheduler) {
    // Weak, so the scheduler does not keep the tuner alive; a request made after its destruction
    // does nothing.
    std::weak_ptr<AutonomousTuner> weak = tuner;
    *scheduler = [weak](const std::string& key, const std::string& path, std::string_view trigger) {
      if (auto t = weak.lock()) t->schedule_retune(key, path, trigger);
    };
  }
  return tuner;
}

}  // namespace norvix
