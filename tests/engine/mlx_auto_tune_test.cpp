// The auto-tune benchmark with a scripted candidate run (its order, best pick,
// failures and persistence on a real SQLite store) and once on real MLX with
// the tiny model through the command.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "engine/fake_engine_host.h"
#include "engine/mlx_auto_tune.h"
#include "engine/model_engine_manager.h"
#include "inference/mlx_profile_store.h"
#include "platform/host.h"
#include "storage/app_store.h"
#include "support/mlx_fixture.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

// Gathers what a benchmark run needs without a real worker: a store, a fake host, an existing
// model folder and scripted dependencies. Member order matters, since store and model take their
// paths from dir, and engines is built from host. Both ran and events keep growing over several
// runs, so a test that runs more than once clears them before it checks the next run.
struct AutoTuneFixture {
  test::TempDir dir;
  std::shared_ptr<AppStore> store = *open_app_store(dir.path() / "data");
  std::shared_ptr<test::FakeEngineHost> host = std::make_shared<test::FakeEngineHost>();
  ModelEngineManager engines{host, std::make_shared<MemoryOptimizer>(KeepAlive{})};
  std::filesystem::path model = dir.path() / "model";
  std::vector<std::uint32_t> ran;  // thread counts of the candidate runs, in order
  std::vector<MlxAutoTuneProgress> events;

  // The folder has to exist before a run, because a model path that is missing is refused before
  // any candidate starts.
  AutoTuneFixture() { test::write_file(model / "config.json", "{}"); }

  // Scripts one outcome per thread count: a number is the measured speed, an empty optional is a
  // run that ended without one, and Err is a failed run. The map is copied into the callback, but
  // this is captured as a pointer, so the fixture must outlive the returned dependencies.
  MlxAutoTuneDeps deps(std::map<std::uint32_t, Result<std::optional<double>, std::string>> answers,
                       bool threads_honoured = true) {
    MlxAutoTuneDeps d;
    d.pause = std::chrono::milliseconds(0);
    d.threads_honoured = [threads_honoured] { return threads_honoured; };
    d.probe_versions = [] { return MlxStackVersions{"0.29.1", std::nullopt}; };
    d.progress = [this](const MlxAutoTuneProgress& p) { events.push_back(p); };
    d.run_candidate = [this, answers](const IpcChatInput& input) {
      EXPECT_EQ(input.max_tokens, kAutoTuneMaxTokens);
      EXPECT_EQ(input.options.temperature, 0.0F);
      EXPECT_EQ(input.messages.at(0).content, kAutoTunePrompt);
      // A count must arrive even where threads are not honoured, since value() throws on an empty
      // optional; in that case only the progress event leaves it out.
      const std::uint32_t t = input.profile.value().cpu_thread_count.value();
      ran.push_back(t);
      const auto it = answers.find(t);
      // A count without a script runs at 1.0, so deps({}) makes every candidate succeed at the
      // same speed.
      return it == answers.end() ? Result<std::optional<double>, std::string>(std::optional<double>(1.0))
                                 : it->second;
    };
    return d;
  }
  // Counts in the table itself, so a profile that sits only in the cache cannot pass for a written
  // row.
  std::int64_t stored_rows(const std::string& id) {
    return query_int(*store, "SELECT COUNT(*) FROM mlx_model_profile WHERE model_id = '" + id + "'");
  }
};

TEST(MlxAutoTune, CandidateLists) {
  // The lists agree with half, two thirds and all of the cap, rounded down, with duplicates
  // dropped and at least 1 kept: 7 gives 3, 4, 7; 2 gives 1, 1, 2 and so {1, 2}; 0 still gives one
  // candidate.
  const std::pair<std::uint32_t, std::vector<std::uint32_t>> cases[] = {
      {12, {6, 8, 12}}, {1, {1}}, {2, {1, 2}}, {0, {1}}, {3, {1, 2, 3}}, {7, {3, 4, 7}}};
  for (const auto& [cap, expected] : cases) EXPECT_EQ(build_cpu_thread_candidates(cap), expected) << cap;
}

TEST(MlxAutoTune, MeasuresEveryCandidateInOrderAndPersistsTheBest) {
  AutoTuneFixture f;
  const std::string id = "tune/persist";
  // The cap comes from the machine running the test, so every later expectation is derived from
  // this list instead of fixed counts.
  const auto candidates = build_cpu_thread_candidates(compute_mlx_tuning_ceiling(id).mlx_cpu_threads_cap);
  ASSERT_FALSE(candidates.empty());
  std::map<std::uint32_t, Result<std::optional<double>, std::string>> answers;
  // Speed grows with the count, which would make the last candidate the best; the next step turns
  // exactly that one into a failure. With candidates 6, 8, 12 the speeds are 16 and 18, then an
  // error, so 8 must win at 18.
  for (const auto t : candidates) answers.emplace(t, std::optional<double>(10.0 + t));
  answers.insert_or_assign(candidates.back(), Err(std::string("worker died")));
  // The spaces around the path must be trimmed before use: the stored hash is compared below with
  // the fingerprint of the bare path.
  auto r = run_mlx_auto_tune(*f.store, f.engines, {id, " " + f.model.string() + " ", true, std::nullopt},
                             f.deps(answers));
  if (candidates.size() == 1) {
    ASSERT_FALSE(r.ok());  // the only candidate failed
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(f.ran, candidates);
  ASSERT_EQ(f.events.size(), candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    EXPECT_EQ(f.events[i].index, i);
    EXPECT_EQ(f.events[i].mlx_cpu_threads, candidates[i]);
  }
  // The failed candidate still gets its own progress event, carrying the worker's message, and
  // does not undo the results before it.
  EXPECT_EQ(f.events.back().error, "worker died");
  const auto best = candidates[candidates.size() - 2];
  EXPECT_EQ(r->best_mlx_cpu_threads, best);
  EXPECT_EQ(r->best_generation_tps, 10.0 + best);
  EXPECT_TRUE(r->persisted);
  EXPECT_TRUE(r->cpu_threads_honoured);
  const auto json = mlx_auto_tune_report_json(*r);
  EXPECT_EQ(json["bestMlxCpuThreads"], best);
  // The key is last only if the report keeps insertion order; sorted keys would put persisted
  // after it.
  EXPECT_EQ(std::prev(json.end()).key(), "cpuThreadsHonoured");

  remove_cached_mlx_profile(id);  // read back from the database
  auto stored = load_mlx_model_profile(*f.store, id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->cpu_thread_count, best);
  ASSERT_TRUE(stored->tuning_run_meta);
  const auto& meta = *stored->tuning_run_meta;
  EXPECT_EQ(meta.mlx_version, "0.29.1");
  EXPECT_FALSE(meta.mlx_lm_version);
  // The version is spelt out here, so this line has to change together with the application's
  // version.
  EXPECT_EQ(meta.app_version, "1.0.6");
  EXPECT_EQ(meta.model_hash, model_fingerprint(f.model.string()));
  EXPECT_EQ(meta.best_mlx_cpu_threads, best);
  EXPECT_EQ(meta.max_tokens, 64u);
}

// Where MLX ignores the CPU thread count, thread counts differ only by noise:
// one run measures the speed, and no count is reported or stored as the best
// (a count the user stored stays as it was).
TEST(MlxAutoTune, WhereThreadsChangeNothingOnlyTheSpeedIsReported) {
  AutoTuneFixture f;
  const std::string id = "tune/ignored";
  // Stores a count of 3 as the user's own choice, then drops the cached copy so that the run has
  // to start from the database.
  ASSERT_TRUE(save_mlx_model_profile(*f.store, id, MlxModelProfileStored{.cpu_thread_count = 3}).ok());
  remove_cached_mlx_profile(id);
  auto r = run_mlx_auto_tune(*f.store, f.engines, {id, f.model.string(), true, std::nullopt},
                             f.deps({}, /*threads_honoured=*/false));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(f.ran.size(), 1u);
  EXPECT_EQ(r->candidates_run, 1u);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_FALSE(f.events[0].mlx_cpu_threads);
  EXPECT_FALSE(mlx_auto_tune_progress_json(f.events[0]).contains("mlxCpuThreads"));
  EXPECT_FALSE(r->cpu_threads_honoured);
  EXPECT_FALSE(r->best_mlx_cpu_threads);
  EXPECT_EQ(r->best_generation_tps, 1.0);
  const auto json = mlx_auto_tune_report_json(*r);
  // The report keeps the key with a null value, while the progress event above drops its count
  // altogether.
  EXPECT_TRUE(json["bestMlxCpuThreads"].is_null()) << json.dump();
  EXPECT_EQ(json["bestGenerationTps"], 1.0);
  EXPECT_EQ(json["cpuThreadsHonoured"], false);

  remove_cached_mlx_profile(id);
  auto stored = load_mlx_model_profile(*f.store, id);
  ASSERT_TRUE(stored.ok());
  // The run did write its measurement data, yet the count saved before it is untouched.
  EXPECT_EQ(stored->cpu_thread_count, 3u);
  ASSERT_TRUE(stored->tuning_run_meta);
  EXPECT_FALSE(stored->tuning_run_meta->best_mlx_cpu_threads);
  EXPECT_EQ(stored->tuning_run_meta->best_generation_tps, 1.0);
  // The cache is reached by model id alone, not by store, so an entry could outlive this fixture;
  // for the same reason the tests use ids of their own.
  remove_cached_mlx_profile(id);
}

TEST(MlxAutoTune, RefusalsAndFailures) {
  AutoTuneFixture f;
  // Without persisting nothing is written; a run without a done event counts 0.
  auto r = run_mlx_auto_tune(*f.store, f.engines, {"tune/nopersist", f.model.string(), false, std::nullopt},
                             f.deps({{1, std::optional<double>()}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->persisted);
  // Count 1 is a candidate only for small caps; otherwise each run takes the default 1.0.
  // Finiteness holds for both outcomes.
  EXPECT_TRUE(std::isfinite(r->best_generation_tps));
  EXPECT_EQ(f.stored_rows("tune/nopersist"), 0);

  struct Case {
    std::string id, path, error;
  };
  // Blank text counts as empty for the id and the path, and a missing folder is named in the
  // error.
  const Case cases[] = {
      {" ", f.model.string(), "model_id 不能为空"},
      {"tune/x", "  ", "model_path 不能为空"},
      {"tune/x", (f.dir.path() / "missing").string(), "模型路径不存在: " + (f.dir.path() / "missing").string()},
  };
  // The first run above left its counts here, which would defeat the check that no refused call
  // reached a candidate.
  f.ran.clear();
  for (const auto& k : cases) {
    auto refused = run_mlx_auto_tune(*f.store, f.engines, {k.id, k.path, true, std::nullopt}, f.deps({}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), k.error);
  }
  EXPECT_TRUE(f.ran.empty());  // no candidate ran

  // A stored maxKvSize over the ceiling fails every candidate's check.
  const std::string big = "tune/bigkv";
  // One over the cap is the smallest value that must fail. Saving accepts it; the ceiling is
  // enforced only when a candidate is checked.
  const auto cap = compute_mlx_tuning_ceiling(big).max_kv_size_cap;
  ASSERT_TRUE(save_mlx_model_profile(*f.store, big, MlxModelProfileStored{.max_kv_size = cap + 1}).ok());
  f.events.clear();
  auto over = run_mlx_auto_tune(*f.store, f.engines, {big, f.model.string(), true, std::nullopt}, f.deps({}));
  ASSERT_FALSE(over.ok());
  // When nothing succeeds, the error quotes the first failure's reason, while each event below
  // carries the plain reason.
  EXPECT_EQ(over.error(), "全部基准运行失败，首次运行的原因：max_kv_size " + std::to_string(cap + 1) +
                              " exceeds ceiling " + std::to_string(cap));
  ASSERT_FALSE(f.events.empty());
  for (const auto& e : f.events)
    EXPECT_EQ(e.error, "max_kv_size " + std::to_string(cap + 1) + " exceeds ceiling " + std::to_string(cap));
  // The check comes before the worker call, so events are reported although no candidate ran.
  EXPECT_TRUE(f.ran.empty());
  remove_cached_mlx_profile(big);
}

// A result is written only into the profile of the model measured: a loaded
// model is measured at the folder it was loaded from.
TEST(MlxAutoTune, PersistsOnlyForTheFolderTheModelWasLoadedFrom) {
  AutoTuneFixture f;
  const auto own = f.dir.path() / "own";
  test::write_file(own / "config.json", "{}");
  ASSERT_TRUE(f.engines.register_engine("tune/loaded", own.string(), false).ok());

  auto other = run_mlx_auto_tune(*f.store, f.engines, {"tune/loaded", f.model.string(), true, std::nullopt},
                                 f.deps({}));
  ASSERT_FALSE(other.ok());
  // The refusal has to name the folder that was asked for, not just the model id.
  EXPECT_NE(other.error().find(f.model.string()), std::string::npos) << other.error();
  EXPECT_TRUE(f.ran.empty());
  EXPECT_EQ(f.stored_rows("tune/loaded"), 0);

  // Measuring another folder without writing, or its own folder (by another
  // spelling of the path) with writing, runs.
  for (const auto& [path, persist] : {std::pair{f.model.string(), false}, std::pair{(own / ".").string(), true}}) {
    // The second path ends in "/." and so differs as text from the registered folder; the
    // comparison must treat both as the same folder.
    auto r = run_mlx_auto_tune(*f.store, f.engines, {"tune/loaded", path, persist, std::nullopt}, f.deps({}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->persisted, persist);
  }
  // The refused call and the run without persisting left no row, so this one comes from the last
  // run.
  EXPECT_EQ(f.stored_rows("tune/loaded"), 1);
  remove_cached_mlx_profile("tune/loaded");
}

TEST(MlxAutoTune, MemoryCheckCountsTheRegisteredModels) {
  AutoTuneFixture f;
  // The model alone needs 1000 of 3000 MiB and runs. Once the other is registered, 2500 + 1000 =
  // 3500 exceeds the budget, and the refusal must show that sum.
  f.host->budget_mib = 3000;
  f.host->weight_by_id = {{"tune/other", 2500}, {"tune/mem", 1000}};
  auto before = run_mlx_auto_tune(*f.store, f.engines, {"tune/mem", f.model.string(), false, std::nullopt},
                                  f.deps({}));
  ASSERT_TRUE(before.ok()) << before.error();
  test::write_file(f.dir.path() / "other" / "config.json", "{}");
  ASSERT_TRUE(f.engines.register_engine("tune/other", (f.dir.path() / "other").string(), false).ok());
  f.ran.clear();
  auto after = run_mlx_auto_tune(*f.store, f.engines, {"tune/mem", f.model.string(), false, std::nullopt},
                                 f.deps({}));
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.error().find("3500"), std::string::npos) << after.error();
  EXPECT_TRUE(f.ran.empty());
}

TEST(MlxAutoTuneLive, BenchmarkCommandOnTheTinyModel) {
  test::ScopedEnv env;
  // Points the worker at the test interpreter and script; HF_HUB_OFFLINE=1 keeps the Hugging Face
  // library off the network, so the local tiny model has to suffice.
  env.set("VESMAR_PYTHON", test::test_python())
      .set("VESMAR_MLX_SCRIPT", (test::worker_resources_dir() / "mlx_ipc_chat.py").string())
      .set("HF_HUB_OFFLINE", "1");
  AutoTuneFixture f;
  std::vector<nlohmann::json> events;
  const WindowEventEmitter app = [&](std::string_view name, const nlohmann::json& payload) {
    EXPECT_EQ(name, "mlx-auto-tune-progress");
    events.push_back(payload);
  };
  const std::string id = "tune/live";
  auto r = run_mlx_auto_tune_benchmark(
      *f.store, f.engines, {{"modelId", id}, {"modelPath", test::tiny_model_dir().string()}, {"persist", true}}, &app);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& report = *r;
  ASSERT_EQ(events.size(), report["candidatesRun"].get<std::size_t>());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["index"], i);
    EXPECT_FALSE(events[i].contains("error")) << events[i].dump();
  }
  // A real speed varies between runs, so only its type is checked.
  EXPECT_TRUE(report["bestGenerationTps"].is_number()) << report.dump();
  EXPECT_EQ(report["persisted"], true);
  remove_cached_mlx_profile(id);
  auto stored = load_mlx_model_profile(*f.store, id);
  ASSERT_TRUE(stored.ok() && stored->tuning_run_meta);
  EXPECT_TRUE(stored->tuning_run_meta->mlx_version);  // probed from the worker interpreter
  // This platform's MLX computes on one thread: the speed alone is reported.
  EXPECT_EQ(report["cpuThreadsHonoured"], platform::mlx_cpu_threads_honoured());
  // Both outcomes are valid, depending on the platform: either the best count is stored in the
  // profile, or a single run reports speed and no count.
  if (report["cpuThreadsHonoured"] == true) {
    EXPECT_EQ(stored->cpu_thread_count, report["bestMlxCpuThreads"].get<std::uint32_t>());
  } else {
    EXPECT_TRUE(report["bestMlxCpuThreads"].is_null()) << report.dump();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_FALSE(stored->tuning_run_meta->best_mlx_cpu_threads);
  }
  remove_cached_mlx_profile(id);

  // Without modelPath the command must fail as an invalid argument, not as a failed benchmark.
  auto bad = run_mlx_auto_tune_benchmark(*f.store, f.engines, {{"modelId", id}}, &app);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), AppError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace norvix
