/*
 * Exercises ModelEngineManager against a fake host whose weights, memory, budget and delays the
 * tests set. A registration checks the path, the model count and the memory preflight, then binds
 * the engine and books its memory with the shared MemoryOptimizer; an unload takes both back and
 * may shut down the resident worker. The preflight is also called directly, to compare its refusal
 * texts and their arithmetic. Parsing of the settings and cutting of log paths are tested as plain
 * functions, and the live host is tried on the real machine at the end.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "engine/engine_settings.h"
#include "inference/mlx_child_env.h"
#include "engine/model_engine_manager.h"
#include "system/hardware_profile.h"
#include "engine/fake_engine_host.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {
namespace fs = std::filesystem;

// Members are initialised in the order they are declared, so host and memory must stay above the
// manager that is built from them.
struct Fixture {
  test::TempDir dir;
  test::ScopedEnv env;
  std::shared_ptr<test::FakeEngineHost> host = std::make_shared<test::FakeEngineHost>();
  std::shared_ptr<MemoryOptimizer> memory = std::make_shared<MemoryOptimizer>(KeepAlive{});
  std::shared_ptr<ModelEngineManager> manager = std::make_shared<ModelEngineManager>(host, memory);

  Fixture() {
    // Both variables are cleared because a limit set on the machine that runs the tests would
    // refuse registrations here.
    env.set("OLLAMA_MAX_LOADED_MODELS", std::nullopt).set("VESMAR_MAX_LOADED_MODELS", std::nullopt);
  }
  // An empty folder is enough for a registration, since the fake host supplies the weight figure.
  // The path is returned as built, not canonical, and that is the form the bound path is compared
  // with.
  std::string model_dir(const std::string& name) {
    fs::create_directories(dir / name);
    return (dir / name).string();
  }
};

TEST(EngineSettingsTest, LoadedModelLimitAndKeepAliveTables) {
  // Zero, a negative number and text all mean no limit, while a number that is too high is lowered
  // to 32 instead of being dropped. Blanks around a number are ignored.
  const std::pair<std::optional<std::string_view>, std::optional<std::uint32_t>> limits[] = {
      {std::nullopt, std::nullopt}, {"0", std::nullopt}, {"abc", std::nullopt},
      {"100", 32u},                 {" 2 ", 2u},         {"-1", std::nullopt},
  };
  for (const auto& [value, limit] : limits) EXPECT_EQ(parse_loaded_model_limit(value), limit);

  // Units work in either case, and results are held between a floor and one day: "10" gives 30,
  // "100000s" gives 86400. The two long values differ: the first does not fit 64 bits as a number
  // and falls back to 600, the second fits but would overflow when multiplied by 3600, so it must
  // end at the cap and not wrap around.
  const std::pair<std::optional<std::string_view>, std::uint64_t> keep[] = {
      {"5m", 300},   {"2H", 7200}, {"10", 30},   {"100000s", 86400}, {"soon", 600},
      {std::nullopt, 600}, {"", 600}, {"99999999999999999999h", 600}, {"9999999999999999h", 86400},
  };
  for (const auto& [value, secs] : keep) {
    EXPECT_EQ(parse_keep_alive(value).secs, secs) << value.value_or("<unset>");
  }
  // The flag tells a fallback from a real setting: "10" counts as explicit although its value was
  // raised to 30.
  EXPECT_FALSE(parse_keep_alive("soon").explicit_value);
  EXPECT_TRUE(parse_keep_alive("10").explicit_value);

  // Out-of-range values are not clamped here: 0 and 9000 both fall back to 1800, while the ends 1
  // and 7200 are taken as they are.
  const std::pair<std::optional<std::string_view>, std::uint64_t> timeouts[] = {
      {"0", 1800}, {"9000", 1800}, {"1", 1}, {"7200", 7200}, {"x", 1800}, {std::nullopt, 1800}};
  for (const auto& [value, secs] : timeouts) EXPECT_EQ(parse_verify_timeout_secs(value), secs);

  test::ScopedEnv env;
  // A variable holding only blanks counts as unset, so the second name decides.
  env.set("OLLAMA_MAX_LOADED_MODELS", "   ").set("VESMAR_MAX_LOADED_MODELS", "3");
  EXPECT_EQ(loaded_model_limit(), 3u);
}

TEST(ModelEngineManagerTest, LimitCountsRegisteredModelsAndAllowsReplacing) {
  Fixture f;
  f.env.set("VESMAR_MAX_LOADED_MODELS", "2");
  ASSERT_TRUE(f.manager->register_engine("a", f.model_dir("a"), true).ok());
  ASSERT_TRUE(f.manager->register_engine("b", f.model_dir("b"), true).ok());
  auto third = f.manager->register_engine("c", f.model_dir("c"), true);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind(), AppError::Kind::Model);
  EXPECT_NE(third.error().message().find("Maximum loaded models (2) reached"), std::string::npos);
  auto zh = f.manager->register_engine("c", f.model_dir("c"), false);
  EXPECT_NE(zh.error().message().find("已达到同时加载模型数上限（2"), std::string::npos);
  // At the limit of 2 a known id may still be registered again: it replaces its engine and adds no
  // model, so the count stays at 2 and the new path is bound.
  EXPECT_TRUE(f.manager->register_engine("a", f.model_dir("a2"), true).ok());
  EXPECT_EQ(f.manager->get_engine("a")->bound_model_path(), (f.dir / "a2").string());
  EXPECT_EQ(f.manager->loaded_model_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST(ModelEngineManagerTest, PathRefusalsLeaveNoEngine) {
  Fixture f;
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"   ", "模型路径为空"},
      {(f.dir / "missing").string(), "模型路径不存在: " + (f.dir / "missing").string()},
  };
  for (const auto& c : cases) {
    auto r = f.manager->register_engine("m", c.path, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(f.manager->is_model_loaded("m"));
    // A refused registration must leave no memory booking either, or later preflights would count
    // a model that does not exist.
    EXPECT_FALSE(f.memory->record("m"));
  }
  // A padded path is bound trimmed.
  ASSERT_TRUE(f.manager->register_engine("m", "  " + f.model_dir("m") + " ", true).ok());
  EXPECT_EQ(f.manager->get_engine("m")->bound_model_path(), (f.dir / "m").string());
  EXPECT_EQ(mlx_cpu_threads(), 6u);
}

TEST(ModelEngineManagerTest, PreflightChecksBudgetThenHeadroom) {
  Fixture f;
  f.host->fraction = 0.755;
  f.host->slack_mib = 500;
  f.host->budget_mib = 3000;
  // The headroom is 82 % of the available memory, not of the total: 10000 * 0.82 = 8200. It is far
  // above the 3000 MiB budget, so the budget decides the next two checks.
  f.host->memory = {16000, 10000};  // headroom 8200
  // A need equal to the budget passes; one MiB more, in the next call, is refused.
  EXPECT_FALSE(f.manager->memory_preflight("/p", "m", 1500, true));  // 1500 + 1000 + 500 = 3000
  auto over_budget = f.manager->memory_preflight("/p", "m", 1501, true);
  ASSERT_TRUE(over_budget);
  EXPECT_NE(over_budget->find("needs about 3001 MiB (including about 500 MiB runtime slack and 1501 MiB for the "
                              "models already loaded)"),
            std::string::npos)
      << *over_budget;
  EXPECT_NE(over_budget->find("load budget of about 3000 MiB"), std::string::npos) << *over_budget;

  // With the budget out of the way the headroom refuses: 1000 MiB of weights and 500 of slack need
  // 1500, and 82 % of 1000 is 820. The text asks for the free memory that would do: 1500 / 0.82 =
  // 1829.3, rounded up to 1830.
  f.host->budget_mib = 50000;
  f.host->memory = {16000, 1000};  // headroom 820
  auto no_room = f.manager->memory_preflight("/p", "m", 0, false);
  ASSERT_TRUE(no_room);
  EXPECT_EQ(*no_room,
            "内存预检未通过：估算需约 1500 MiB，按当前可用内存安全余量仅约 820 MiB（当前可用内存 1000 MiB 的 82%）。"
            "请关闭其他应用，直到可用内存约 1830 MiB，或选用更小的权重，以免内存耗尽导致系统 OOM。");
  // Registration counts the other models' weights in the preflight.
  f.host->memory = {64000, 64000};
  f.host->budget_mib = 2600;
  f.host->slack_mib = 0;
  ASSERT_TRUE(f.manager->register_engine("a", f.model_dir("a"), true).ok());
  EXPECT_TRUE(f.manager->register_engine("a", f.model_dir("a"), true).ok());  // itself does not count
  // Each model weighs 1000 MiB with no slack: "a" and "b" make 2000, within the budget of 2600,
  // but "c" would make 3000. At least one of the two calls must therefore fail.
  EXPECT_FALSE(f.manager->register_engine("b", f.model_dir("b"), true).ok() &&
               f.manager->register_engine("c", f.model_dir("c"), true).ok());
}

// A refusal over the MLX memory limit's budget names that budget for what it
// is (the limit, capped by the memory kept for the system) and advises a
// higher limit, or unloading the other models, only when that would make the
// model fit (both together when neither alone would); one language each, and
// no words of another platform's memory.
TEST(ModelEngineManagerTest, BudgetRefusalAdvisesOnlyWhatWouldHelp) {
  const struct {
    const char* name;
    std::uint64_t total;  // MiB of RAM
    double fraction;
    // In MiB. The need is both plus 512 of slack: 13584 + 4000 + 512 = 18096 in the case with two
    // models loaded.
    std::uint64_t weights, others;
    std::uint64_t available;  // MiB free now
    const char* english;  // in the English text
    const char* chinese;  // in the Chinese text
    // The advised limit is the lowest whole percent that holds the need. For 15488 + 512 = 16000
    // MiB on 24103 MiB, 66 % gives 15907 and 67 % gives 16149, so the text says 67 %.
    bool raise;           // advises a higher limit
    // With 11000 MiB of weights beside 7000 loaded, the model alone needs 11512 MiB and fits the
    // 12312 MiB that 52 % allows, so unloading is advised. Keeping the others needs 18512 MiB,
    // which 79 % holds, so the higher limit is offered too.
    bool unload;          // advises unloading the other models
  } cases[] = {
      // 24103 MiB of RAM keep 4096 for the system: no limit gives more than
      // 20007, and a load may take 82 % of all memory, 19764: the most a load has.
      {"at the highest limit", 24103, 0.98, 20488, 0, 24000,
       "the MLX memory limit of 98% of 24103 MiB, capped by the memory kept for the system at 20007 MiB). It does "
       "not fit this machine's memory: even at the highest MLX memory limit with all memory free, a load here can "
       "have only about 19764 MiB. Pick a smaller checkpoint.",
       "本机内存放不下该模型：即使调到最高上限且内存全部空闲，可供模型使用的也只有约 19764 MiB。请选用更小的权重", false,
       false},
      {"below it, but the reserve caps every limit", 24103, 0.9, 20488, 0, 24000,
       "It does not fit this machine's memory", "本机内存放不下该模型", false, false},
      {"a higher limit would fit", 24103, 0.6, 15488, 0, 24000,
       "more than the load budget of about 14461 MiB (the MLX memory limit of 60% of 24103 MiB). Raise the MLX "
       "memory limit in Settings to at least 67% or pick a smaller checkpoint.",
       "请将设置中的 MLX 内存上限调高到至少 67%，或选用更小的权重", true, false},
      {"unloading the others would fit", 24103, 0.98, 12000, 8000, 24000,
       "Even at the highest MLX memory limit with all memory free, a load here can have only about 19764 MiB, too "
       "little beside the models already loaded. Unload the other models or pick a smaller checkpoint.",
       "容不下它与已加载的模型。请卸载其他已加载的模型，或选用更小的权重", false, true},
      // 67 % would hold the 16035 MiB, but 82 % of the 16779 MiB free now is
      // 13758 MiB: the load would be refused again at 67 %, and freeing memory
      // alone leaves it over the budget. Both together pass.
      {"a higher limit would fit, the memory free now would not", 24103, 0.5, 15523, 0, 16779,
       "A load may also take only about 13758 MiB (82% of the 16779 MiB of memory free now). Raise the MLX memory "
       "limit in Settings to at least 67% and close other apps until about 19555 MiB of memory is free or pick a "
       "smaller checkpoint.",
       "请将设置中的 MLX 内存上限调高到至少 67%，并关闭其他应用，直到可用内存约 19555 MiB，或选用更小的权重", true, false},
      // 52 % of 23677 MiB allows 12312 MiB; the model alone needs 14096 MiB,
      // 18096 MiB beside the 4000 MiB loaded: unloading alone leaves it refused.
      {"52 %, two models loaded: only a higher limit would fit", 23677, 0.52, 13584, 4000, 23000,
       "needs about 18096 MiB (including about 512 MiB runtime slack and 4000 MiB for the models already loaded), "
       "more than the load budget of about 12312 MiB (the MLX memory limit of 52% of 23677 MiB). Raise the MLX "
       "memory limit in Settings to at least 77% or pick a smaller checkpoint.",
       "请将设置中的 MLX 内存上限调高到至少 77%，或选用更小的权重", true, false},
      {"52 %, after unloading them all", 23677, 0.52, 13584, 0, 23000,
       "Raise the MLX memory limit in Settings to at least 60% or pick a smaller checkpoint.",
       "请将设置中的 MLX 内存上限调高到至少 60%，或选用更小的权重", true, false},
      {"52 %, unloading alone would fit, and so would a higher limit", 23677, 0.52, 11000, 7000, 23000,
       "Raise the MLX memory limit in Settings to at least 79%, unload the other models or pick a smaller checkpoint.",
       "请将设置中的 MLX 内存上限调高到至少 79%，或卸载其他已加载的模型，或选用更小的权重", true, true},
      // 22096 MiB in all is more than any limit gives (19581 MiB) and more than
      // 82 % of all memory (19415 MiB); the 14096 MiB of the model alone need 60 %.
      {"52 %, only unloading and a higher limit together would fit", 23677, 0.52, 13584, 8000, 23000,
       "Even at the highest MLX memory limit with all memory free, a load here can have only about 19415 MiB, too "
       "little beside the models already loaded. Unload the other models and raise the MLX memory limit in Settings to at least 60% or pick "
       "a smaller checkpoint.",
       "请卸载其他已加载的模型，并将设置中的 MLX 内存上限调高到至少 60%，或选用更小的权重", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host->memory = {c.total, c.available};
    f.host->fraction = c.fraction;
    f.host->slack_mib = 512;
    f.host->default_weight_mib = c.weights;
    // The budget comes from the real rule instead of a fixed figure, so the reserve for the system
    // applies: 98 % of 24103 MiB would be 23620, but 24103 - 4096 = 20007 caps it.
    f.host->budget_rule = [](std::uint64_t total, double fraction) { return usable_metal_memory_mb(total, fraction); };
    // A preflight that passes gives no text. The empty string then fails the searches below, so a
    // case that is wrongly accepted shows up.
    const auto english = f.manager->memory_preflight("/p", "m", c.others, true).value_or("");
    const auto chinese = f.manager->memory_preflight("/p", "m", c.others, false).value_or("");
    EXPECT_NE(english.find(c.english), std::string::npos) << english;
    EXPECT_NE(chinese.find(c.chinese), std::string::npos) << chinese;
    // The first letter is left out because the advice may open a sentence or stand inside one.
    // Comparing with the flag also catches advice that should be absent.
    EXPECT_EQ(english.find("aise the MLX memory limit") != std::string::npos, c.raise) << english;
    EXPECT_EQ(chinese.find("调高") != std::string::npos, c.raise) << chinese;
    EXPECT_EQ(english.find("nload the other models") != std::string::npos, c.unload) << english;
    EXPECT_EQ(chinese.find("卸载其他已加载的模型") != std::string::npos, c.unload) << chinese;
    for (const auto& text : {english, chinese}) {
      for (const char* word : {"Metal", "unified", "统一内存", " / "}) {
        EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
      }
    }
    // One language per message: the English one holds no CJK text, the Chinese one no English advice.
    EXPECT_EQ(english.find("\xe3\x80"), std::string::npos) << english;  // CJK punctuation
    EXPECT_EQ(english.find("内存"), std::string::npos) << english;
    EXPECT_EQ(chinese.find("Preflight"), std::string::npos) << chinese;
  }
}

// Either model fits alone, but 6000 + 6000 exceeds 10000. The preflight and the booking must act
// as one step: if both threads could check before either booked, both would pass.
TEST(ModelEngineManagerTest, ConcurrentRegistrationsNeverBothPassTheBudget) {
  for (int round = 0; round < 5; ++round) {
    Fixture f;
    f.host->budget_mib = 10000;
    f.host->default_weight_mib = 6000;
    // The delay stretches the weight lookup, which makes it likely that the two registrations
    // overlap. The barrier lets them start together, and the rounds repeat the chance.
    f.host->weight_delay = std::chrono::milliseconds(20);
    const std::string pa = f.model_dir("a"), pb = f.model_dir("b");
    std::barrier start(2);
    Status<AppError> ra, rb;
    std::thread ta([&] { start.arrive_and_wait(); ra = f.manager->register_engine("a", pa, true); });
    std::thread tb([&] { start.arrive_and_wait(); rb = f.manager->register_engine("b", pb, true); });
    ta.join();
    tb.join();
    EXPECT_NE(ra.ok(), rb.ok()) << "round " << round;
    EXPECT_EQ(f.manager->loaded_model_ids().size(), 1u);
    // One model's booking is left: the refused registration added nothing.
    EXPECT_DOUBLE_EQ(f.memory->total_mb(), 6000.0);
  }
}

TEST(ModelEngineManagerTest, MemoryBookingFollowsRegistrationAndUnload) {
  Fixture f;
  f.host->slack_mib = 512;
  f.host->weight_by_id["a"] = 2048;
  ASSERT_TRUE(f.manager->register_engine("a", f.model_dir("a"), true).ok());
  // Registering the same id again replaces its booking: the record and the total stay at 2048 +
  // 512 = 2560, not 5120.
  ASSERT_TRUE(f.manager->register_engine("a", f.model_dir("a"), true).ok());
  ASSERT_TRUE(f.memory->record("a"));
  EXPECT_DOUBLE_EQ(f.memory->record("a")->memory_mb, 2560.0);
  EXPECT_DOUBLE_EQ(f.memory->total_mb(), 2560.0);
  f.manager->unload_engine("a");
  EXPECT_DOUBLE_EQ(f.memory->total_mb(), 0.0);
  EXPECT_FALSE(f.manager->is_model_loaded("a"));
}

TEST(ModelEngineManagerTest, ResidentWorkerStaysWhileAnotherIdUsesTheFolder) {
  Fixture f;
  f.host->resident_enabled = true;
  const std::string shared = f.model_dir("shared");
  ASSERT_TRUE(f.manager->register_engine("one", shared, true).ok());
  // The same folder spelled differently. Both registrations ask for a worker, but the folder
  // counts as one when it is decided whether somebody still uses it.
  ASSERT_TRUE(f.manager->register_engine("two", shared + "/.", true).ok());
  EXPECT_EQ(f.host->ensured.size(), 2u);

  // An id that was never registered owns no folder, so unloading it must not shut a worker down.
  f.manager->unload_engine("never-registered");
  f.manager->unload_engine("one");
  EXPECT_TRUE(f.host->shutdowns.empty());
  EXPECT_TRUE(f.manager->is_model_loaded("two"));
  // The last id on the folder is gone, so the worker is shut down now, once, under the canonical
  // path.
  f.manager->unload_engine("two");
  EXPECT_EQ(f.host->shutdowns, std::vector<std::string>{fs::canonical(shared).string()});
}

TEST(ModelEngineManagerTest, LongPathsAreCutForTheLog) {
  // Exactly 200 characters is the longest path that is kept whole; a longer one keeps its last 200
  // behind an ellipsis.
  const std::string short_path(200, 'a');
  EXPECT_EQ(path_tail_for_log(short_path), short_path);
  const std::string long_path = std::string(50, 'x') + std::string(200, 'y');
  EXPECT_EQ(path_tail_for_log(long_path), "…" + std::string(200, 'y'));
  // The limit counts characters, not bytes: the 200 wide ones take 600 bytes and are kept, and
  // just the ten leading x are cut. A cut by bytes could also split a character.
  const std::string wide = std::string(10, 'x') + [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "模";
    return s;
  }();
  EXPECT_EQ(path_tail_for_log(wide), "…" + wide.substr(10));
}

}  // namespace
}  // namespace norvix

#include "engine/live_engine_host.h"

namespace norvix {
namespace {

// The host reads the real machine, so memory, threads and weights are checked against bounds and
// not against exact figures.
TEST(LiveEngineHostTest, ReadsThisMachineAndHasNoResidentWorkerWithoutHooks) {
  test::TempDir dir;
  const auto host = make_live_engine_host(ResidentWorkerHooks{});
  const auto mem = host->sample_memory();
  EXPECT_GT(mem.total, 0u);
  EXPECT_LE(mem.available, mem.total);
  EXPECT_GE(host->detect_hardware().cpu_threads, 1u);
  // The folder is empty, yet a weight of at least 512 MiB is reported: a model without weight
  // files must not count as free in the preflight.
  EXPECT_GE(host->model_weight_mib(dir.path().string(), "org/x-7b"), 512u);
  EXPECT_FALSE(host->resident_worker_enabled());
  // With empty hooks the request must come back as an error, and the two notices below must do
  // nothing, because calling an empty std::function would throw.
  EXPECT_FALSE(host->ensure_resident_worker(dir.path().string(), {}).ok());
  host->resident_files_loaded(dir.path().string());
  EXPECT_FALSE(host->resident_files_unloaded(dir.path().string()));
}

}  // namespace
}  // namespace norvix
