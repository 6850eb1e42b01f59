// Preheat: the settings and usage files, the reserve plan, and the commands
// end to end through the real resident worker (the fault-injecting fake, and
// real MLX on the tiny generated model).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "engine/live_engine_host.h"
#include "engine/model_commands.h"
#include "engine/model_library_fixture.h"
#include "engine/preheat_commands.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "storage/app_store.h"
#include "support/mlx_fixture.h"
#include "support/worker_hold.h"

namespace norvix {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Accepted rows name neither custom_models nor timeout_secs, so the empty list and the 300 checked
// below are the reader's defaults. Both accepted rows carry max_preheat_models 3, which lets one
// shared expectation serve them.
TEST(PreheatFiles, ConfigReaderTable) {
  struct Case {
    const char* text;
    const char* error;  // substring of the refusal, or nullptr
    // Compared only for accepted rows; a refused row leaves it as {} because there is no parsed
    // value to hold it against.
    PreheatStrategy strategy;
  };
  // A strategy may be a plain string or an object whose one key maps to null. Names here are
  // case-sensitive, so "Custom" is refused, although the preheat command's own strategy argument
  // accepts any case.
  const Case cases[] = {
      {R"({"enabled":false,"max_preheat_models":3,"strategy":"custom"})", nullptr, PreheatStrategy::Custom},
      {R"({"enabled":true,"max_preheat_models":3,"strategy":{"predictive":null}})", nullptr,
       PreheatStrategy::Predictive},
      {R"({"max_preheat_models":3,"strategy":"custom"})", "missing field `enabled`", {}},
      {R"({"enabled":true,"max_preheat_models":3,"strategy":"Custom"})", "unknown variant `Custom`", {}},
      {R"({"enabled":true,"max_preheat_models":-1,"strategy":"custom"})", "max_preheat_models", {}},
      {R"({"enabled":true,)", "parse error", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_preheat_config(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->strategy, c.strategy);
    EXPECT_TRUE(parsed->custom_models.empty());
    EXPECT_EQ(parsed->timeout_secs, 300u);
    EXPECT_EQ(parsed->max_preheat_models, 3u);
  }
}

// The budget is the smallest of usable, the 9000 pool cap and, with the limit on, 0.82 of
// available. What remains after need is rounded down: in steps of 64 below 256, so 255 gives 192,
// and in steps of 128 from there, so 383 gives 256 and 920 gives 896. A need at or above the
// budget gives 0, not a wrapped unsigned difference.
TEST(PreheatFiles, ReserveTable) {
  struct Case {
    std::uint64_t usable, available, need;
    // Whether available memory bounds the budget. The two rows with 8000 usable and 6000 available
    // differ only in this flag: 4920 - 4000 leaves 920 with it, 8000 - 4000 leaves 4000 without
    // it.
    bool available_limit;
    std::uint64_t reserve;
  };
  // total 10000 at fraction 0.9 caps the pool at 9000.
  const Case cases[] = {
      {4255, 100000, 4000, true, 192},   // headroom 255
      {4256, 100000, 4000, true, 256},   // headroom 256
      {4383, 100000, 4000, true, 256},   // headroom 383
      {4063, 100000, 4000, true, 0},     // headroom 63
      {4000, 100000, 4000, true, 0},     // need fills the budget
      {3000, 100000, 4000, true, 0},     // need above the budget
      {20000, 100000, 4000, true, 4992},  // the pool cap: 9000 - 4000
      {8000, 6000, 4000, true, 896},     // floor(6000 × 0.82) - 4000 = 920
      {8000, 6000, 4000, false, 3968},   // limit off: 8000 - 4000
      {8000, 3000, 4000, true, 0},       // available below need
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.usable << " " << c.available << " " << c.need << " " << c.available_limit);
    // The initializer is positional: total, available, pool fraction, usable, need, limit flag.
    // Several neighbours are plain numbers, so swapping two of them would still compile.
    EXPECT_EQ(preheat_reserve_mb({10000, c.available, 0.9, c.usable, c.need, c.available_limit}), c.reserve);
  }
}

// The strict flag is read leniently, trimmed and in any case, so " OFF " turns it off. The two
// numbers are read strictly: surrounding spaces or a value out of range give the default, not the
// nearest bound, so 513 tokens becomes 32 and not 512.
TEST(PreheatFiles, SettingsFromTheEnvironment) {
  test::ScopedEnv env;
  const std::pair<std::optional<std::string>, bool> strict[] = {
      {std::nullopt, true}, {"1", true}, {"yes", true}, {" OFF ", false}, {"false", false}, {"0", false}, {"No", false}};
  for (const auto& [value, applies] : strict) {
    env.set("VESMAR_PREHEAT_RESERVE_STRICT", value);
    EXPECT_EQ(preheat_reserve_available_limit(), applies) << value.value_or("(unset)");
  }
  const std::pair<std::optional<std::string>, std::uint32_t> tokens[] = {
      {std::nullopt, 32}, {"0", 32}, {"513", 32}, {" 64", 32}, {"512", 512}, {"1", 1}};
  for (const auto& [value, n] : tokens) {
    env.set("VESMAR_PREHEAT_WARMUP_TOKENS", value);
    EXPECT_EQ(preheat_warmup_tokens(), n) << value.value_or("(unset)");
  }
  // The accepted range is 256 to 32768 with both ends included; one step outside either end falls
  // back to 1024.
  const std::pair<std::optional<std::string>, std::uint64_t> slack[] = {
      {std::nullopt, 1024}, {"255", 1024}, {"256", 256}, {"32768", 32768}, {"32769", 1024}, {"2048 ", 1024}};
  for (const auto& [value, mb] : slack) {
    env.set("VESMAR_PREHEAT_RESERVE_KEEP_SLACK_MB", value);
    EXPECT_EQ(preheat_keep_slack_mb(), mb) << value.value_or("(unset)");
  }
}

// The mean is carried from record to record: 100 and then 300 give 200 over a count of 2, and
// last_used follows the later call. The first checks parse the file and not the snapshot, so they
// also show that each record reaches the disk.
TEST(PreheatFiles, UsageMeanAndFilesOnDisk) {
  test::TempDir dir;
  // Nothing in the test creates "data", so the first recorded usage has to make the directory
  // itself.
  PreheatManager m(dir.path() / "data" / kModelUsageRecordsFile);
  m.record_preheat_usage("org/a", 100, 1700000000);
  m.record_preheat_usage("org/a", 300, 1700000005);
  const auto on_disk = parse_model_usage_records(test::read_file(m.usage_records_path()));
  ASSERT_TRUE(on_disk.ok()) << on_disk.error();
  const ModelUsageRecord& r = on_disk->at("org/a");
  EXPECT_EQ(r.usage_count, 2u);
  EXPECT_DOUBLE_EQ(r.avg_inference_time, 200.0);
  EXPECT_EQ(r.last_used, 1700000005u);
  // Pins the layout on disk: two-space indentation, with model_id as the first key of a record.
  EXPECT_NE(test::read_file(m.usage_records_path()).find("\n  \"org/a\": {\n    \"model_id\""), std::string::npos);

  // A file replaced on disk is read again; our own write is not.
  ASSERT_TRUE(m.update_preheat_config({}).ok());
  test::write_file(m.config_path(),
                   R"({"enabled":false,"max_preheat_models":1,"strategy":"frequency","custom_models":["x"]})");
  ASSERT_TRUE(m.load_preheat_files().ok());
  EXPECT_FALSE(m.config_snapshot().enabled);
  EXPECT_EQ(m.config_snapshot().custom_models, std::vector<std::string>{"x"});
  // Reloading after the config was replaced must not disturb the usage counts recorded earlier.
  EXPECT_EQ(m.usage_snapshot().at("org/a").usage_count, 2u);
}

// The commands against a models library and the fake resident worker.
class PreheatTest : public ::testing::Test {
 protected:
  // The optional settings are cleared, not left alone, so values from the surrounding shell cannot
  // change the defaults the tests expect. The interpreter is resolved last, once VESMAR_PYTHON is
  // in place.
  void SetUp() override {
    f_.env.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("FAKE_HOLD_DIR", hold_.dir())
        .set("FAKE_WORKER_CONTENT", std::nullopt)
        .set("VESMAR_PREHEAT_RESERVE_STRICT", std::nullopt)
        .set("VESMAR_PREHEAT_WARMUP_TOKENS", std::nullopt)
        .set("VESMAR_PREHEAT_RESERVE_KEEP_SLACK_MB", std::nullopt);
    set_resident_worker_switch(true);
    resolve_python_interpreter();
  }
  // The resident worker belongs to the process and not to the fixture, so one left running would
  // be carried into the next test.
  void TearDown() override { shutdown_resident_worker(); }

  // Without a strategy the key is left out of the arguments altogether, which exercises the
  // command's own default, predictive.
  Result<json> preheat(const std::string& id, std::optional<std::string> strategy = std::nullopt) {
    json args = {{"modelId", id}};
    if (strategy) args["strategy"] = *strategy;
    return preheat_model(state_, f_.ctx, *store_, args);
  }
  json status(const std::string& id) { return *get_preheat_status(state_, {{"modelId", id}}); }

  // Declared first because store_ and state_ build their paths from f_.dir, and members are
  // initialized in declaration order; they are also destroyed before it.
  test::ModelLibraryFixture f_;
  test::WorkerHold hold_;
  std::shared_ptr<AppStore> store_ = *open_app_store(f_.dir.path() / "data");
  PreheatState state_{f_.dir.path() / "data" / kModelUsageRecordsFile};
};

// A refusal made before a run begins leaves the status idle, unlike a failure during a run. A
// config file that does not parse stops reads, writes and preheats alike, and is left byte for
// byte as it was.
TEST_F(PreheatTest, SettingsCommandsAndAMalformedFile) {
  const fs::path config = state_.manager().config_path();
  auto enabled = get_preheat_enabled(state_, json::object());
  ASSERT_TRUE(enabled.ok());
  EXPECT_EQ(*enabled, true);
  // Reading the setting answers the default without creating the file; the first write creates the
  // config and the usage file together.
  EXPECT_FALSE(fs::exists(config));

  ASSERT_TRUE(set_preheat_enabled(state_, {{"enabled", false}}).ok());
  EXPECT_TRUE(fs::exists(config));
  EXPECT_TRUE(fs::exists(state_.manager().usage_records_path()));
  // The model exists, so the refusal below can only come from the disabled setting.
  f_.mlx_folder("a");
  auto refused = preheat("org/a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), AppError::invalid_argument("预热已禁用（设置中可重新开启）").to_string());
  EXPECT_EQ(status("org/a")["status"], "idle");
  EXPECT_EQ(status("org/a")["strategy"], "predictive");

  const std::string broken = R"({"max_preheat_models":2,"strategy":"frequency"})";
  test::write_file(config, broken);
  // All three calls run while this list is built, before the loop body. The middle one has a valid
  // argument, so it shows that a good write does not replace a file that cannot be parsed.
  for (auto r : {get_preheat_enabled(state_, json::object()), set_preheat_enabled(state_, {{"enabled", true}}),
                 preheat("org/a")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Config);
    EXPECT_EQ(r.error().message(), "missing field `enabled`");
  }
  EXPECT_EQ(test::read_file(config), broken);
  EXPECT_EQ(status("org/a")["status"], "idle");

  // The config is still broken here, yet the error kind is InvalidArgument: the argument is
  // checked before the file's error can surface.
  auto bad_args = set_preheat_enabled(state_, {{"enabled", "yes"}});
  ASSERT_FALSE(bad_args.ok());
  EXPECT_EQ(bad_args.error().kind(), AppError::Kind::InvalidArgument);
  EXPECT_EQ(test::read_file(config), broken);
}

// Each row fails at a later stage: finding the model, fitting it in memory, loading it in the
// worker, and the warm-up request. An empty message_start matches any text, so those rows check
// only the error kind.
TEST_F(PreheatTest, FailureRows) {
  f_.mlx_folder("fail_load");
  f_.mlx_folder("quiet");
  f_.mlx_folder("big");
  // More than the 50000 MB the fixture offers as usable, so the model cannot fit and needs no
  // fault from the worker.
  f_.host->weight_by_id["org/big"] = 60000;
  struct Case {
    std::string id;
    std::optional<std::string> content;
    AppError::Kind kind;
    std::string message_start;
  };
  const Case cases[] = {
      {"org/none", std::nullopt, AppError::Kind::Model, "未找到模型: org/none"},
      {"org/big", std::nullopt, AppError::Kind::Model, ""},
      {"org/fail_load", std::nullopt, AppError::Kind::Inference, "常驻预热进程初始化失败: "},
      {"org/quiet", "error ipc_error", AppError::Kind::Inference, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Set again for each row; nullopt clears the variable, so one row's fault does not leak into
    // the next.
    f_.env.set("FAKE_WORKER_CONTENT", c.content);
    auto r = preheat(c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
    EXPECT_FALSE(f_.ctx.engines->is_model_loaded(c.id)) << "a failed run keeps no engine it registered";
    const json s = status(c.id);
    EXPECT_EQ(s["status"], "failed");
    // last_error keeps the full to_string form, while the row's prefix is matched against the bare
    // message.
    EXPECT_EQ(s["last_error"], r.error().to_string());
    EXPECT_TRUE(s["progress"].is_null());
    EXPECT_TRUE(s["reserve_target_mb"].is_null());
    EXPECT_EQ(s["kv_cache_loaded"], false);
  }
  // A model registered before the run stays registered after its failure.
  const std::string quiet = fs::canonical(f_.root / "org__quiet").string();
  ASSERT_TRUE(f_.ctx.engines->register_engine("org/quiet", quiet, true).ok());
  f_.env.set("FAKE_WORKER_CONTENT", "error ipc_error");
  ASSERT_FALSE(preheat("org/quiet").ok());
  EXPECT_TRUE(f_.ctx.engines->is_model_loaded("org/quiet"));
}

// The fake holds the load of this model, which keeps the first run in progress for as long as the
// test needs and makes the overlap certain without timing.
TEST_F(PreheatTest, SecondRunOfTheSameModelIsRefused) {
  f_.mlx_folder("holdload");
  auto first = std::async(std::launch::async, [&] { return preheat("org/holdload"); });
  // Without this wait the status could be read before the run reaches its load, and the 35 checked
  // below would depend on timing.
  ASSERT_GT(hold_.wait_held("load"), 0);
  const json during = status("org/holdload");
  EXPECT_EQ(during["status"], "preheating");
  EXPECT_EQ(during["progress"], 35);

  // Asks for another strategy on purpose: if the refused call touched the running entry, the
  // status would read custom instead of predictive.
  auto second = preheat("org/holdload", "custom");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "该模型正在预热中，请稍候");
  EXPECT_EQ(status("org/holdload")["strategy"], "predictive");

  hold_.release("load");
  auto done = first.get();
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(status("org/holdload")["status"], "completed");
  EXPECT_TRUE(preheat("org/holdload").ok()) << "the run's mark is gone";
}

TEST_F(PreheatTest, CustomListKeepsTheNewest32) {
  PreheatConfig config;
  // The list runs from oldest to newest, org/m0 to org/m31, and is exactly full, so the next new
  // entry must push one out.
  for (int i = 0; i < 32; ++i) config.custom_models.push_back("org/m" + std::to_string(i));
  ASSERT_TRUE(state_.manager().update_preheat_config(config).ok());
  f_.mlx_folder("m5");
  f_.mlx_folder("new");
  // Reloads from disk before the snapshot, so the comparisons cover what was saved and not only
  // what is in memory.
  auto custom = [&] {
    EXPECT_TRUE(state_.manager().load_preheat_files().ok());
    return state_.manager().config_snapshot().custom_models;
  };

  // The command's strategy ignores case but is not trimmed, which is why "custom " below counts as
  // predictive and adds nothing to the list.
  ASSERT_TRUE(preheat("org/m5", "CUSTOM").ok());
  EXPECT_EQ(custom(), config.custom_models) << "a listed model keeps its place";
  EXPECT_EQ(status("org/m5")["strategy"], "custom");

  ASSERT_TRUE(preheat("org/new", "custom ").ok());
  EXPECT_EQ(custom(), config.custom_models) << "\"custom \" counts as predictive";
  EXPECT_EQ(status("org/new")["strategy"], "predictive");

  ASSERT_TRUE(preheat("org/new", "Custom").ok());
  const auto list = custom();
  ASSERT_EQ(list.size(), 32u);
  // Adding a 33rd entry dropped org/m0, the oldest, and the new model went to the end.
  EXPECT_EQ(list.front(), "org/m1");
  EXPECT_EQ(list.back(), "org/new");
}

TEST_F(PreheatTest, RunsAndReadsRaceWithoutLosingUsage) {
  f_.mlx_folder("a");
  constexpr int kRuns = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> bad_files{0};
  // Reads and rewrites the settings while runs record usage. A half-written file would fail to
  // parse and be counted. The set call comes before the two file reads because it creates both
  // files, which may not exist on the first pass.
  std::thread reader([&] {
    while (!stop) {
      if (!get_preheat_enabled(state_, json::object()).ok()) ++bad_files;
      if (!set_preheat_enabled(state_, {{"enabled", true}}).ok()) ++bad_files;
      if (!parse_preheat_config(test::read_file(state_.manager().config_path())).ok()) ++bad_files;
      const auto usage = test::read_file(state_.manager().usage_records_path());
      if (!parse_model_usage_records(usage).ok()) ++bad_files;
    }
  });
  int completed = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto r = preheat("org/a");
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    // Counts real successes instead of assuming kRuns, so a failed run is reported once and does
    // not also upset the usage totals.
    completed += r.ok() ? 1 : 0;
  }
  stop = true;
  // Joined before the counter is read, so no late pass can still add to bad_files.
  reader.join();
  EXPECT_EQ(bad_files.load(), 0);
  EXPECT_EQ(state_.manager().usage_snapshot().at("org/a").usage_count, static_cast<std::uint64_t>(completed));
  const auto on_disk = parse_model_usage_records(test::read_file(state_.manager().usage_records_path()));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->at("org/a").usage_count, static_cast<std::uint64_t>(completed));
}

// Registrations and unloads tell the real worker owner which files are
// wanted: an unload reaches the runs waiting for the worker.
class RealUnloadHost : public test::FakeEngineHost {
  // The norvix:: qualifier is required: the plain name would find this member first and call
  // itself without end.
  void resident_files_loaded(const std::string& canonical) override { norvix::resident_files_loaded(canonical); }
  bool resident_files_unloaded(const std::string& canonical) override {
    return norvix::resident_files_unloaded(canonical);
  }
};

// A desktop action behind a worker busy with other requests (its slot held
// here) gives up on its own bound and says why, for the warm-up of a model
// load and for a preheat alike; the program's stop is not needed to end it.
TEST_F(PreheatTest, BehindABusyWorkerEndsOnItsBoundWithAClearMessage) {
  // The preheat unregisters the model it registered through the real worker
  // slot: the worker holds another model (here none), so that does not wait.
  f_.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<RealUnloadHost>(), f_.memory);
  const std::string path = f_.mlx_folder("a");
  f_.env.set("VESMAR_DESKTOP_WORKER_WAIT_SECS", "1");
  struct Case {
    const char* name;
    std::function<std::string()> run;  // the action's error text ("" when it succeeded)
  };
  const Case cases[] = {
      {"warm-up of a model load",
       [&] {
         auto warmed = live_resident_worker_hooks().ensure(path, {});
         return warmed.ok() ? std::string() : warmed.error();
       }},
      {"preheat",
       [&] {
         auto r = preheat("org/a");
         return r.ok() ? std::string() : r.error().message();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, since the end of the previous one let it go. The action must run
    // on another thread, because this one holds the slot it waits for.
    auto busy = lock_resident_slot(std::chrono::seconds(10));
    ASSERT_TRUE(busy.has_value());
    auto action = std::async(std::launch::async, c.run);
    // The action's bound is 1 s; the test's own wait is far longer, and the
    // slot is let go after it either way, so a hung action ends too.
    const bool ended = action.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released before the assertion: a failed ASSERT returns from the test, and the destructor of
    // a std::async future blocks until its action ends.
    busy.reset();
    ASSERT_TRUE(ended) << "the action waited for the busy worker past its bound";
    const std::string error = action.get();
    EXPECT_NE(error.find("the resident worker stayed busy with other requests for 1 s"), std::string::npos) << error;
    // The worker was busy, not broken: nothing says it failed to start.
    EXPECT_TRUE(error.starts_with("worker_busy|")) << error;
    // For the preheat this shows that its own registration was undone; the warm-up case calls the
    // hook directly and registers nothing.
    EXPECT_FALSE(f_.ctx.engines->is_model_loaded("org/a"));
  }
}

// A run whose model is unloaded while it waits for the worker is stopped, not
// failed: it answers so, and the model's status reads idle, as before any
// run, also once the model is loaded again.
TEST_F(PreheatTest, AnUnloadStopsTheRunAndLeavesNoFailedStatus) {
  f_.ctx.engines = std::make_shared<ModelEngineManager>(std::make_shared<RealUnloadHost>(), f_.memory);
  const std::string path = f_.mlx_folder("a");
  auto busy = lock_resident_slot(std::chrono::seconds(60));
  ASSERT_TRUE(busy.has_value());
  auto run = std::async(std::launch::async, [&] { return preheat("org/a"); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The unload has to find the run already queued for the slot; sent earlier, it would test a
  // different moment.
  while (resident_slot_waiters() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(resident_slot_waiters(), 0u) << "the preheat did not wait for the worker";
  EXPECT_EQ(status("org/a")["status"], "preheating");

  unload_model(f_.ctx, "org/a");
  // The slot is still held during this wait, so only the unload can have ended the run.
  const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  busy.reset();
  ASSERT_TRUE(ended) << "the unload did not end the run waiting for the worker";
  const auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError::cancelled("模型在预热完成前已被卸载，未预热。"));
  // Checked in both states, so a stale failure cannot be hidden while the model is unloaded and
  // reappear when it is registered again.
  for (const bool loaded_again : {false, true}) {
    SCOPED_TRACE(loaded_again ? "loaded again" : "unloaded");
    if (loaded_again) {
      ASSERT_TRUE(f_.ctx.engines->register_engine("org/a", path, true, false).ok());
    }
    const json s = status("org/a");
    EXPECT_EQ(s["status"], "idle");
    EXPECT_TRUE(s["last_error"].is_null()) << s["last_error"];
    EXPECT_EQ(s["kv_cache_loaded"], false);
  }
}

// The bound is on the wait for the worker only: a warm-up that generates for
// longer than the bound, with nothing else running, completes.
TEST_F(PreheatTest, AWarmUpLongerThanTheWorkerWaitCompletes) {
  f_.mlx_folder("a");
  // The generation takes 3 s against a bound of 1 s. As this is the model's only recorded run, the
  // mean below is its own time, at least 3000 ms.
  f_.env.set("VESMAR_DESKTOP_WORKER_WAIT_SECS", "1").set("FAKE_WORKER_CONTENT", "work 3");
  auto r = preheat("org/a");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(status("org/a")["status"], "completed");
  EXPECT_GE(state_.manager().usage_snapshot().at("org/a").avg_inference_time, 3000.0);
}

// Real MLX: one worker, loaded once with the planned reserve, which the CPU
// backend cannot wire and says so.
using PreheatLiveTest = PreheatTest;

TEST_F(PreheatLiveTest, CompletedOnRealMlxWithOneWorker) {
  const std::string path = f_.install_tiny_model();
  // Replaces the fake script chosen in SetUp with the real worker; the remaining SetUp settings
  // still apply.
  f_.env.set("VESMAR_MLX_WORKER_SCRIPT", (test::worker_resources_dir() / "mlx_ipc_worker.py").string())
      .set("HF_HUB_OFFLINE", "1")
      .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9");
  // Registration would warm the worker through the host; preheat loads it itself.
  f_.host->resident_enabled = true;
  auto r = preheat("org/tiny");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->get<std::string>().starts_with("模型 org/tiny 预热完成（warmup_tokens≈"));
  EXPECT_TRUE(f_.host->ensured.empty()) << "registration warmed a second worker";
  EXPECT_EQ(f_.ctx.engines->get_engine("org/tiny")->bound_model_path(), path);
  // Kept to compare with the id after the second preheat, which would differ if a new worker had
  // been started.
  const auto worker = resident_worker_id();
  ASSERT_TRUE(worker);

  const json s = status("org/tiny");
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["progress"], 100);
  EXPECT_EQ(s["kv_cache_loaded"], true);
  EXPECT_GE(s["warmup_tokens"].get<std::uint64_t>(), 1u);
  // 50000 usable − (1000 weights + 1024 slack), in steps of 128.
  EXPECT_EQ(s["reserve_target_mb"], 47872);
  // A reserve that could not be wired does not fail the run: the reason goes into the reserve
  // fields, the status stays completed and last_error stays null.
  EXPECT_EQ(s["reserve_allocated_mb"], 0);
  EXPECT_EQ(s["reserve_error"], "the CPU backend has no wired memory to reserve");
  EXPECT_EQ(s["reserve_error_code"], "cpu_no_wired_memory");
  EXPECT_TRUE(s["last_error"].is_null());

  const auto usage = parse_model_usage_records(test::read_file(state_.manager().usage_records_path()));
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->at("org/tiny").usage_count, 1u);
  EXPECT_GT(usage->at("org/tiny").avg_inference_time, 0.0);

  ASSERT_TRUE(preheat("org/tiny").ok());
  EXPECT_EQ(resident_worker_id(), worker) << "a second preheat reuses the loaded worker";
}

}  // namespace
}  // namespace norvix
