// The autonomous tuner: its rule tables, then the tuner itself on a real
// SQLite store with a scripted clock and benchmark: the degrade ladder into
// safe mode and out again, the retune rows and snapshots, a hanging
// version probe that holds up no other model, and a retune that the user's
// clear of the profile overtakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "commands/dispatch_harness.h"
#include "engine/autonomous_tuner.h"
#include "engine/fake_engine_host.h"
#include "engine/model_engine_manager.h"
#include "inference/mlx_profile_store.h"
#include "inference/upgrade_registry.h"
#include "storage/app_store.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

// Two rows mention both a queue and a timeout and land in different classes, so the order in which
// the patterns are tried matters. A text that fits no class gives nullopt, and such a failure does
// not add to the streak.
TEST(TunerRules, ClassifiesFailures) {
  const std::pair<const char*, std::optional<FailureClass>> cases[] = {
      {"queue wait exceeded: timed out", FailureClass::TimeoutLike},
      {"QUEUE_WAIT_TIMEOUT|busy", FailureClass::QueueLike},
      {"inference_timeout|slow", FailureClass::TimeoutLike},
      {"queue full", FailureClass::QueueLike},
      {"Metal allocation failed", FailureClass::MemoryLike},
      {"exceeds memory budget", FailureClass::MemoryLike},
      {"python_exit|worker ended", std::nullopt},
  };
  for (const auto& [text, cls] : cases) EXPECT_EQ(classify_inference_failure(text), cls) << text;
}

// Each call takes one step on the profile in place: the KV limit goes 8192, 6144, 5120, and the
// step with the last argument true drops it to 3072 and sets 2 threads.
TEST(TunerRules, DegradeLadderIntoSafeMode) {
  MlxModelProfileStored p{.max_kv_size = 8192};
  const std::string key = "org/plain-model";
  ASSERT_TRUE(apply_degrade_step(p, key, std::nullopt, false));
  EXPECT_EQ(p.max_kv_size, 6144u);
  ASSERT_TRUE(apply_degrade_step(p, key, std::nullopt, false));
  EXPECT_EQ(p.max_kv_size, 5120u);
  EXPECT_FALSE(p.cpu_thread_count);
  ASSERT_TRUE(apply_degrade_step(p, key, std::nullopt, true));
  EXPECT_EQ(p.max_kv_size, 3072u);
  EXPECT_EQ(p.cpu_thread_count, 2u);

  MlxModelProfileStored empty;  // no limit and no policy cap: starts from 6144
  ASSERT_TRUE(apply_degrade_step(empty, key, std::nullopt, false));
  EXPECT_EQ(empty.max_kv_size, 5120u);
  // At a limit of 2048 the KV size goes no lower, so a step takes a thread instead, 6 to 5 below.
  // With 2 threads as well nothing is left to reduce, and the call returns false.
  MlxModelProfileStored floor{.max_kv_size = 2048, .cpu_thread_count = 2};
  EXPECT_FALSE(apply_degrade_step(floor, key, std::nullopt, false));
  MlxModelProfileStored threads{.max_kv_size = 2048, .cpu_thread_count = 6};
  ASSERT_TRUE(apply_degrade_step(threads, key, std::nullopt, false));
  EXPECT_EQ(threads.cpu_thread_count, 5u);
}

TEST(TunerRules, Staleness) {
  const std::int64_t now = 2'000'000'000'000;
  // Arguments are the tuning time, app version, MLX version and model hash, in that order; the
  // rows below rely on it.
  const auto tuned = [&](std::int64_t at, std::optional<std::string> app, std::optional<std::string> mlx,
                         std::optional<std::string> hash) {
    MlxModelProfileStored p;
    p.tuning_run_meta = MlxTuningRunMeta{.tuned_at_ms = at, .mlx_version = mlx, .max_tokens = 64, .app_version = app,
                                         .model_hash = hash};
    return p;
  };
  const std::int64_t day = 86'400'000;
  struct Case {
    MlxModelProfileStored profile;
    std::optional<std::string> probed_mlx, fingerprint;
    bool stale;
  };
  // The limit is 14 days, so 15 is stale and 13 is not. A missing app version counts as a
  // mismatch, whereas a missing stored MLX version does not. The "1.0.6" rows expected fresh hold
  // only while that is the app version the staleness rule compares with. A changed hash, 1-2
  // against 1-3, makes a profile stale even when the versions agree.
  const Case cases[] = {
      {MlxModelProfileStored{}, std::nullopt, std::nullopt, true},
      {tuned(0, "1.0.6", std::nullopt, std::nullopt), std::nullopt, std::nullopt, true},
      {tuned(now - 15 * day, "1.0.6", std::nullopt, std::nullopt), std::nullopt, std::nullopt, true},
      {tuned(now - 13 * day, "1.0.6", std::nullopt, std::nullopt), std::nullopt, std::nullopt, false},
      {tuned(now, "1.0.5", std::nullopt, std::nullopt), std::nullopt, std::nullopt, true},
      {tuned(now, std::nullopt, std::nullopt, std::nullopt), std::nullopt, std::nullopt, true},
      {tuned(now, "1.0.6", std::nullopt, std::nullopt), "0.30", std::nullopt, false},  // nothing stored to differ
      {tuned(now, "1.0.6", "0.29", std::nullopt), "0.30", std::nullopt, true},
      {tuned(now, "1.0.6", "0.29", "1-2"), "0.29", "1-3", true},
      {tuned(now, "1.0.6", "0.29", "1-2"), "0.29", "1-2", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(is_profile_stale(cases[i].profile, now, 14, cases[i].probed_mlx, std::nullopt, cases[i].fingerprint),
              cases[i].stale)
        << i;
}

TEST(TunerRules, SettingsAndOffWords) {
  test::ScopedEnv env;
  struct Case {
    const char* value;
    std::uint64_t secs;
  };
  // Values are trimmed and held between 60 and 86400 seconds: " 30 " becomes 60 and "100000"
  // becomes 86400. An unset or unreadable value falls back to 900.
  for (const auto& k : {Case{nullptr, 900}, Case{" 30 ", 60}, Case{"100000", 86400}, Case{"x", 900}, Case{"600", 600}}) {
    env.set("VESMAR_AUTONOMOUS_DEGRADE_COOLDOWN_SECS", k.value ? std::optional<std::string>(k.value) : std::nullopt);
    // The setting is given in seconds but kept in milliseconds, so 600 is read as 600000.
    EXPECT_EQ(read_tuner_settings().degrade_cooldown_ms, static_cast<std::int64_t>(k.secs) * 1000) << k.value;
  }
  // A streak of 1 is raised to 2, so a single failure cannot be configured to trigger a step.
  env.set("VESMAR_AUTONOMOUS_DEGRADE_FAILURE_STREAK", "1");
  EXPECT_EQ(read_tuner_settings().degrade_failure_streak, 2u);
  // Only the known off words, in whatever case and with spaces around them, switch the tuner off;
  // an unknown word such as "maybe" leaves it on.
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {" OFF ", false}, {"no", false}, {"0", false}, {"False", false}, {"maybe", true},
           {"yes", true}}) {
    env.set("VESMAR_AUTONOMOUS_TUNER", value);
    EXPECT_EQ(autonomous_tuner_enabled(), on) << value.value_or("<unset>");
  }
}

// Shared ground for the tuner tests: a real store in a temporary folder, a clock moved by hand and
// a stub benchmark that counts its runs. Members are destroyed in reverse order, so the fixture
// lets go of the store before the folder is removed.
struct TunerFixture {
  test::TempDir dir;
  std::shared_ptr<AppStore> store = *open_app_store(dir.path() / "data");
  std::shared_ptr<ModelEngineManager> engines = std::make_shared<ModelEngineManager>(
      std::make_shared<test::FakeEngineHost>(), std::make_shared<MemoryOptimizer>(KeepAlive{}));
  // Milliseconds. Atomic because the tuner's background work reads it while the test moves it
  // forward.
  std::atomic<std::int64_t> clock{1'900'000'000'000};
  std::atomic<int> runs{0};

  // The callbacks capture this fixture by pointer, so it must outlive the tuner. Tests declare the
  // fixture first, which makes the tuner go first at scope end.
  TunerDeps deps() {
    TunerDeps d;
    d.now_ms = [this] { return clock.load(); };
    // Fixed defaults keep the environment's tuner variables from changing streaks and cooldowns in
    // these tests.
    d.settings = [] { return TunerSettings{}; };
    d.probe_versions = [] { return MlxStackVersions{"0.29", "0.28"}; };
    // A benchmark that stores its result as the real one does.
    d.run_auto_tune = [this](const MlxAutoTuneRequest& r, std::shared_ptr<std::atomic<bool>>) {
      ++runs;
      // Starting from the stored profile keeps fields the benchmark does not set, such as a KV
      // limit; a model without one starts from an empty profile.
      MlxModelProfileStored p = load_mlx_model_profile(*store, r.model_id).value_or({});
      p.cpu_thread_count = 4;
      // Stamping the scripted time and the current app version makes the profile fresh, so a later
      // decision finds no retune due.
      p.tuning_run_meta = MlxTuningRunMeta{.tuned_at_ms = clock.load(), .max_tokens = 64, .app_version = "1.0.6"};
      EXPECT_TRUE(save_mlx_model_profile(*store, r.model_id, p).ok());
      MlxAutoTuneReport report;
      report.best_generation_tps = 12.5;
      report.best_mlx_cpu_threads = 4;
      return Result<MlxAutoTuneReport, std::string>(report);
    };
    return d;
  }
  std::int64_t count(const std::string& sql) { return query_int(*store, sql); }
};

TEST(AutonomousTuner, DegradesIntoSafeModeAndRecoversAfterFiveSuccesses) {
  TunerFixture f;
  const std::string key = "org/mistral-tuner-test";
  ASSERT_TRUE(save_mlx_model_profile(*f.store, key, MlxModelProfileStored{.max_kv_size = 8192}).ok());
  AutonomousTuner tuner(f.store, f.engines, f.deps());
  // Waiting for idle after the failures lets the queued work finish before the test looks at the
  // state or the store.
  const auto fail = [&](int times) {
    for (int i = 0; i < times; ++i) tuner.on_inference_failure(std::nullopt, key, "inference_timeout|took too long");
    tuner.wait_idle();
  };
  // Two counted failures stay below the streak of three, and the unclassified one in between
  // leaves the count at 2.
  fail(2);
  tuner.on_inference_failure(std::nullopt, key, "python_exit|not counted");
  EXPECT_EQ(tuner.state_of(key).failure_streak, 2u);
  // The third counted failure takes the first step and starts the streak again from zero, which is
  // why three more failures below read as 3, not 6.
  fail(1);
  EXPECT_EQ(tuner.state_of(key).degrade_level, 1u);
  fail(3);  // inside the cooldown: no second step, the streak grows
  EXPECT_EQ(tuner.state_of(key).degrade_level, 1u);
  EXPECT_EQ(tuner.state_of(key).failure_streak, 3u);
  // Exactly the cooldown passes, and that is enough. The streak of 3 built up meanwhile is still
  // there, so one more failure triggers the second step.
  f.clock += 900'000;
  fail(1);
  EXPECT_EQ(tuner.state_of(key).degrade_level, 2u);
  // The second step emptied the streak, so it takes three failures again, and this third step is
  // the one that enters safe mode.
  f.clock += 900'000;
  fail(3);
  EXPECT_TRUE(tuner.state_of(key).safe_mode);
  // Drops the cached copy so that the load below has to read what was written to the store.
  remove_cached_mlx_profile(key);
  auto stored = load_mlx_model_profile(*f.store, key);
  ASSERT_TRUE(stored.ok());
  // Three steps from 8192: 6144, 5120, then 3072 with 2 threads on entering safe mode.
  EXPECT_EQ(stored->max_kv_size, 3072u);
  EXPECT_EQ(stored->cpu_thread_count, 2u);
  ASSERT_TRUE(read_upgrade_state("mistral"));
  EXPECT_EQ(read_upgrade_state("mistral")->status, "SAFE_MODE");

  // Four successes are one short of recovery. Had the failure after the second one reset the
  // count, the fifth success below would count only as the third and safe mode would stay.
  for (int i = 0; i < 4; ++i) {
    tuner.on_inference_success(std::nullopt, key);
    if (i == 1) tuner.on_inference_failure(std::nullopt, key, "timed out");  // does not reset the count
  }
  tuner.wait_idle();
  EXPECT_EQ(read_upgrade_state("mistral")->status, "SAFE_MODE");
  tuner.on_inference_success(std::nullopt, key);
  tuner.wait_idle();
  EXPECT_EQ(read_upgrade_state("mistral")->status, "RECOVERY_VERIFIED");
  EXPECT_FALSE(tuner.state_of(key).safe_mode);

  // One row for each step taken; the failures inside the cooldown added none.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM autonomy_event WHERE event_type = 'degrade_applied' AND "
                    "trigger_reason = 'inference_failure_streak' AND error_class = 'TimeoutLike'"),
            3);
  EXPECT_EQ(query_text(*f.store, "SELECT details_json FROM autonomy_event WHERE degrade_level = 1"),
            R"({"error":"inference_timeout|took too long","modelPath":null})");
  EXPECT_EQ(query_text(*f.store, "SELECT model_family FROM model_family_map WHERE model_id = '" + key + "'"),
            "mistral");
  EXPECT_EQ(f.runs.load(), 0);  // no model path: no retune
  // The profile cache outlives this fixture and its store, so the entry is removed to keep it from
  // reaching other tests.
  remove_cached_mlx_profile(key);
}

// Each model gets three triggers in a row, and whichever arrive during or after its first retune
// must not start another: six calls, two runs.
TEST(AutonomousTuner, RetunesOnceAndKeepsOneActiveSnapshotPerFamily) {
  TunerFixture f;
  AutonomousTuner tuner(f.store, f.engines, f.deps());
  for (const std::string key : {"org/qwen-a", "org/qwen-b"}) {
    tuner.on_inference_success(f.dir.path().string(), key);
    tuner.on_inference_failure(f.dir.path().string(), key, "boom");
    tuner.schedule_retune(key, f.dir.path().string(), "model_loaded");
  }
  tuner.wait_idle();
  EXPECT_EQ(f.runs.load(), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM autonomy_event WHERE event_type = 'retune_scheduled'"), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM autonomy_event WHERE event_type = 'retune_succeeded' AND "
                    "best_generation_tps = 12.5"),
            2);
  // Both models belong to the family qwen, so both snapshots are kept but only one is active. The
  // checks do not name which, as the two retunes may finish in either order; their baselines are
  // equal.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM lkg_snapshot WHERE model_family = 'qwen'"), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM lkg_snapshot WHERE model_family = 'qwen' AND active = 1"), 1);
  EXPECT_EQ(query_text(*f.store, "SELECT baseline_json FROM lkg_snapshot WHERE active = 1"),
            R"({"bestGenerationTps":12.5,"bestThreads":4})");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM model_family_map WHERE model_family = 'qwen'"), 2);

  // Past the minimum interval with a fresh tuning run: judged not due.
  f.clock += 21'600'000;
  tuner.on_inference_success(f.dir.path().string(), "org/qwen-a");
  tuner.wait_idle();
  EXPECT_EQ(f.runs.load(), 2);
  for (const std::string key : {"org/qwen-a", "org/qwen-b"}) remove_cached_mlx_profile(key);
}

// The address space the process has mapped, in KiB.
std::uint64_t mapped_kib() {
  // Reads the Linux process status file; where it cannot be opened the loop finds nothing and the
  // result is 0.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // Skips the seven characters of the label; stoull then passes over the blanks and stops before
    // the unit.
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7));
  }
  return 0;
}

// A finished retune gives its thread back at once: retunes one after another
// keep the mapped address space flat instead of keeping a thread stack each.
TEST(AutonomousTuner, FinishedRetunesReleaseTheirThreads) {
  TunerFixture f;
  AutonomousTuner tuner(f.store, f.engines, f.deps());
  std::vector<std::string> keys;
  const auto retune = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // A new model id each time, since a model retuned a moment ago would not be retuned again.
      keys.push_back("org/qwen-retune-" + std::to_string(keys.size()));
      tuner.schedule_retune(keys.back(), f.dir.path().string(), "model_loaded");
      // Waits after each retune so that they run one after another and live threads do not add to
      // the measurement.
      tuner.wait_idle();
    }
  };
  retune(4);  // warms the allocator and the stack cache
  // The value is unsigned, so the check at the end subtracts the smaller of this and the current
  // reading; a shrunken address space would otherwise wrap to a huge number.
  const std::uint64_t before = mapped_kib();
  // Zero means no reading was possible, and the comparison below would prove nothing.
  ASSERT_GT(before, 0u);
  // The bound of 96 MiB leaves 3 MiB for each of these 32 runs.
  retune(32);
  // 4 + 32 runs: shows that no retune was skipped, which would keep memory flat without testing
  // anything.
  EXPECT_EQ(f.runs.load(), 36);
  // A kept thread holds a stack of several MiB; 32 of them would add far more.
  EXPECT_LT(mapped_kib() - std::min(before, mapped_kib()), 96u * 1024) << "before " << before << " KiB";
  for (const std::string& key : keys) remove_cached_mlx_profile(key);
}

TEST(AutonomousTuner, HangingVersionProbeHoldsUpNoOtherModel) {
  TunerFixture f;
  const std::string hanging = "org/glm-hanging", other = "org/phi-other";
  MlxModelProfileStored tuned;
  // A fresh tuning run, so that once its probe returns this model is judged not due; the single
  // run counted at the end is then the other model's.
  tuned.tuning_run_meta = MlxTuningRunMeta{.tuned_at_ms = f.clock.load(), .max_tokens = 64, .app_version = "1.0.6"};
  ASSERT_TRUE(save_mlx_model_profile(*f.store, hanging, tuned).ok());
  // One promise reports that the probe has been entered, the other lets it go on.
  std::promise<void> probing, release;
  // Shared because the callback holding it is copied along with the deps, and a plain future
  // cannot be copied.
  auto released = release.get_future().share();
  std::promise<void> other_ran;
  auto deps = f.deps();
  // Held by pointer so that all copies of the callback use the same flag.
  auto first = std::make_shared<std::atomic<bool>>(true);
  deps.probe_versions = [&probing, released, first] {
    // The exchange gives true to one caller only; a second set_value on the promise would throw.
    if (first->exchange(false)) {  // the first decision's probe; the snapshot's probe later does not hang
      probing.set_value();
      released.wait();
    }
    return MlxStackVersions{};
  };
  // Copied out before the member is replaced, so the wrapper calls the fixture's benchmark and not
  // itself.
  auto run = deps.run_auto_tune;
  deps.run_auto_tune = [&, run](const MlxAutoTuneRequest& r, std::shared_ptr<std::atomic<bool>> c) {
    auto out = run(r, c);
    if (r.model_id == other) other_ran.set_value();
    return out;
  };
  AutonomousTuner tuner(f.store, f.engines, deps);
  tuner.on_inference_success(f.dir.path().string(), hanging);
  // Goes on only when the probe is really stuck, so the hooks below run while it hangs rather than
  // before it.
  probing.get_future().wait();
  // While that probe hangs: hooks of both models return, the other model is retuned.
  tuner.on_inference_failure(f.dir.path().string(), hanging, "timed out");
  tuner.on_inference_success(f.dir.path().string(), other);
  // There is no timeout here: if the stuck probe held up the other model, the test would hang at
  // this line instead of failing an expectation.
  other_ran.get_future().wait();
  // Must come before wait_idle, so that the held decision can finish.
  release.set_value();
  tuner.wait_idle();
  EXPECT_EQ(f.runs.load(), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM autonomy_event WHERE model_id = '" + other +
                    "' AND event_type = 'retune_succeeded'"),
            1);
  for (const auto& key : {hanging, other}) remove_cached_mlx_profile(key);
}

// The real benchmark with scripted candidates; during the first candidate the
// user clears the model's profile through the command, or does not.
TEST(AutonomousTuner, ARetuneTheUserClearedMeanwhileWritesNothing) {
  // Both passes share one setup. The pass without a clear proves that the same retune does store
  // its result, so the empty store in the other pass is due to the clear.
  for (const bool cleared : {true, false}) {
    SCOPED_TRACE(cleared ? "cleared during the run" : "left alone");
    TunerFixture f;
    const std::string key = "org/qwen-cleared";
    const auto model = f.dir.path() / "model";
    test::write_file(model / "config.json", "{}");
    // Gives the clear something to remove; in the other pass the 2048 must survive the tuning.
    ASSERT_TRUE(save_mlx_model_profile(*f.store, key, MlxModelProfileStored{.max_kv_size = 2048}).ok());
    auto states = std::make_shared<commands::AppStates>();
    // The command and the tuner work on the same store, so a clear through the harness is seen by
    // the running retune.
    states->store = f.store;
    test::DispatchHarness harness(states);
    std::atomic<int> clears_left{cleared ? 1 : 0};  // once, in the first run's first candidate
    auto deps = f.deps();
    // Captures locals by reference; the harness and the counter are declared before the tuner and
    // so outlive it.
    deps.run_auto_tune = [&](const MlxAutoTuneRequest& request, std::shared_ptr<std::atomic<bool>> cancelled) {
      MlxAutoTuneDeps d;
      d.pause = std::chrono::milliseconds(0);
      d.cancelled = std::move(cancelled);
      d.probe_versions = [] { return MlxStackVersions{"0.29", "0.28"}; };
      d.run_candidate = [&](const IpcChatInput&) {
        if (clears_left.exchange(0) == 1) {
          const auto answer = harness.call("clear_mlx_model_profile", {{"modelId", key}});
          EXPECT_TRUE(answer.ok) << answer.value;
        }
        // Every candidate scores the same 10.0, so the outcome depends on the clear and not on
        // which candidate wins.
        return Result<std::optional<double>, std::string>(std::optional<double>(10.0));
      };
      return run_mlx_auto_tune(*f.store, *f.engines, request, std::move(d));
    };
    AutonomousTuner tuner(f.store, f.engines, deps);
    tuner.on_inference_success(model.string(), key);
    tuner.wait_idle();

    const auto stored = harness.call("get_mlx_model_profile", {{"modelId", key}});
    ASSERT_TRUE(stored.ok) << stored.value;
    const auto events = [&](const std::string& type) {
      return f.count("SELECT COUNT(*) FROM autonomy_event WHERE model_id = '" + key + "' AND event_type = '" + type +
                     "'");
    };
    // One row in both passes, as the retune is scheduled before its first candidate can issue the
    // clear.
    EXPECT_EQ(events("retune_scheduled"), 1);
    if (cleared) {
      // A null profile shows that the finished run did not bring the cleared one back. The run is
      // recorded as failed and leaves no snapshot.
      EXPECT_EQ(stored.value, nullptr);
      EXPECT_EQ(events("retune_failed"), 1);
      EXPECT_EQ(events("retune_succeeded"), 0);
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM lkg_snapshot"), 0);
      // The next decision sees the cleared profile and may tune again.
      f.clock += 21'600'000;
      // The clear was used up in the first run, so this one keeps its result, and a profile
      // without tuning data counts as stale.
      tuner.on_inference_success(model.string(), key);
      tuner.wait_idle();
      EXPECT_TRUE(harness.call("get_mlx_model_profile", {{"modelId", key}}).value.contains("tuningRunMeta"));
    } else {
      // The limit set before the run is still there beside the new tuning data: the retune adds to
      // the profile instead of replacing it.
      EXPECT_EQ(stored.value.at("maxKvSize"), 2048);
      EXPECT_TRUE(stored.value.contains("tuningRunMeta")) << stored.value;
      EXPECT_EQ(events("retune_succeeded"), 1);
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM lkg_snapshot"), 1);
    }
    // The next pass uses the same model id with a new store, and a cached profile from this one
    // would leak into it.
    remove_cached_mlx_profile(key);
  }
}

}  // namespace
}  // namespace norvix
