// The inference preference commands: what the cells and the store hold after
// each command, and what the next worker process gets from them.
#include <cstdlib>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/metal_pool.h"
#include "commands/cells_guard.h"
#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "commands/inference_prefs.h"
#include "engine/mlx_auto_tune.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_profile.h"
#include "inference/mlx_tuning_ceiling.h"
#include "inference/python_interpreter.h"
#include "inference/resident_generation.h"
#include "inference/resident_worker.h"
#include "support/eventually.h"
#include "support/mlx_fixture.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::CellsGuard;
using test::CommandStates;
using test::DispatchHarness;

// Writes the inference preferences and checks where they end up: in the cells, in the store and in
// what a worker process receives. Some tests send commands through a DispatchHarness to pin the
// JSON forms; others call the functions directly, with a counter in place of the worker's
// shutdown. The last test starts fake workers and reads back the log of their starts and requests.
// env_value() serves that test: it keeps an unset variable apart from an empty one, to show that
// the process's own environment stays as it was.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(InferencePrefsTest, WireFormsThroughTheDispatcher) {
  CommandStates fixture;
  CellsGuard guard;
  DispatchHarness harness(fixture.states);
  // Empties the cell first, so the members seen below come from this test's own writes.
  store_mlx_ipc_prefs({});
  EXPECT_EQ(harness.call("get_mlx_ipc_prefs").value, json::object());
  EXPECT_EQ(harness.call("set_mlx_ipc_prefs", {{"kvBits", 8}, {"quantizedKvStart", 0}}).value, nullptr);
  // Compares the text: the unset group size is left out instead of sent as null, and a start of 0
  // is kept as a real value.
  EXPECT_EQ(harness.call("get_mlx_ipc_prefs").value.dump(), R"({"kvBits":8,"quantizedKvStart":0})");
  // All three absent clears the cell.
  EXPECT_TRUE(harness.call("set_mlx_ipc_prefs").ok);
  EXPECT_EQ(harness.call("get_mlx_ipc_prefs").value, json::object());

  EXPECT_TRUE(harness.call("set_mlx_metal_memory_pool_fraction", {{"fraction", 0.2}}).ok);
  // 0.2 lies below the range and is held as 0.5, the lowest fraction kept; the command succeeds
  // all the same.
  EXPECT_EQ(harness.call("get_mlx_metal_memory_pool_fraction").value, 0.5);
  EXPECT_TRUE(harness.call("set_hf_hub_mirror_for_ipc", {{"preferredMirror", "  "}}).ok);
  // A mirror of blanks counts as no choice and reads back as the default name.
  EXPECT_EQ(harness.call("get_hf_hub_mirror_for_ipc").value, "HF-Mirror");

  const auto blank = harness.call("get_mlx_model_profile", {{"modelId", "   "}});
  EXPECT_FALSE(blank.ok);
  // A blank id passes as an argument, being a string, and is refused by the command itself, hence
  // the error object. The mistyped profile below fails earlier and gets plain text.
  EXPECT_EQ(blank.value, (json{{"ValidationError", "model_id 不能为空"}}));
  // A model without a profile is a successful null, not an error.
  EXPECT_EQ(harness.call("get_mlx_model_profile", {{"modelId", "no-such-model"}}).value, nullptr);
  const auto bad_profile = harness.call("set_mlx_model_profile", {{"modelId", "m"}, {"profile", {{"kvBits", "8"}}}});
  EXPECT_FALSE(bad_profile.ok);
  ASSERT_TRUE(bad_profile.value.is_string()) << bad_profile.value;
  EXPECT_TRUE(bad_profile.value.get<std::string>().starts_with("invalid args `profile` for command `set_mlx_model_profile`"))
      << bad_profile.value;

  EXPECT_EQ(harness.call("get_inference_backend_preference").value, nullptr);
  const auto refused = harness.call("set_inference_backend_preference", {{"backend", "fast"}});
  EXPECT_FALSE(refused.ok);
  // Here the command's own error is plain text too, so a string alone does not mean the arguments
  // were refused.
  EXPECT_EQ(refused.value, "IO错误: inference_backend must be 'legacy' or 'official', got 'fast'");
  // Spaces and letter case are dropped before the check, and the normalized "official" is what
  // gets stored.
  EXPECT_EQ(harness.call("set_inference_backend_preference", {{"backend", " Official "}}).value, nullptr);
  EXPECT_EQ(harness.call("get_inference_backend_preference").value, "official");

  // The record sits in a parameter that is itself called `args`, hence the double nesting.
  const auto ceiling = harness.call("get_mlx_tuning_ceiling", {{"args", {{"modelId", " m "}}}});
  ASSERT_TRUE(ceiling.ok) << ceiling.value;
  EXPECT_EQ(ceiling.value["ceiling"].size(), 4u) << ceiling.value;
  EXPECT_GE(ceiling.value["ceiling"]["maxParallelSlots"].get<std::uint32_t>(), 1u);
  const auto wrong = harness.call("get_mlx_tuning_ceiling", {{"args", {{"modelId", 7}}}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.value.get<std::string>().starts_with("invalid args `args` for command `get_mlx_tuning_ceiling`"));

  const auto info = harness.call("get_inference_runtime_info");
  ASSERT_TRUE(info.ok) << info.value;
  // With no override set the member is left out, not sent as null.
  EXPECT_FALSE(info.value.contains("mlxResidentLoadProfileOverride")) << info.value;
  EXPECT_TRUE(info.value.contains("mlxRouteMetrics"));
}

// The ceiling's `args` as the bridge delivers them: an object or a
// one-element array. The model named is cached with a small profile, so the
// answer shows whether the command read it.
TEST(InferencePrefsTest, TuningCeilingArgumentForms) {
  const std::string probe = "org/ceiling-probe";
  // The small window and single thread are there to make this model's ceiling differ from the one
  // computed without a model.
  cache_mlx_model_profile(probe, MlxModelProfileStored{.max_kv_size = 512, .cpu_thread_count = 1});
  const json for_probe = json(mlx_tuning_ceiling_payload(probe));
  const json for_none = json(mlx_tuning_ceiling_payload(std::nullopt));
  // Without this difference the table could not tell a command that read the model id from one
  // that ignored it.
  ASSERT_NE(for_probe, for_none);
  DispatchHarness harness;
  struct Case {
    std::string name;
    json args;
    std::optional<json> answer;  // nullopt: refused
  };
  // An array is read by position, its one element standing for `modelId`, and null in either form
  // means no model. Spaces around the id are trimmed. An empty array is refused although an empty
  // object is accepted.
  const std::vector<Case> cases = {
      {"empty object", json::object(), for_none},
      {"null member", {{"modelId", nullptr}}, for_none},
      {"object", {{"modelId", " " + probe + " "}}, for_probe},
      {"one-element array", json::array({probe}), for_probe},
      {"array holding null", json::array({nullptr}), for_none},
      {"empty array", json::array(), std::nullopt},
      {"two elements", json::array({probe, "b"}), std::nullopt},
      {"number", {{"modelId", 3}}, std::nullopt},
      {"text instead of a record", probe, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = harness.call("get_mlx_tuning_ceiling", {{"args", c.args}});
    ASSERT_EQ(answer.ok, c.answer.has_value()) << answer.value;
    if (c.answer) {
      EXPECT_EQ(answer.value, *c.answer);
    } else {
      ASSERT_TRUE(answer.value.is_string()) << answer.value;
      EXPECT_TRUE(answer.value.get<std::string>().starts_with(
          "invalid args `args` for command `get_mlx_tuning_ceiling`: "))
          << answer.value;
    }
  }
  // The cached profile would otherwise outlive this test and could change what a later one sees.
  remove_cached_mlx_profile(probe);
}

TEST(InferencePrefsTest, HardwareDefaultsFollowInstalledMemory) {
  struct Case {
    std::uint64_t bytes;
    std::string answer;
  };
  // 48 GiB is the first size that gets no KV defaults; one byte less gets all three. The total is
  // rounded down to whole MiB: 48 GiB less one byte gives 49151, not 49152.
  const std::vector<Case> cases = {
      {64ULL << 30, R"({"prefs":{},"memoryTotalMb":65536})"},
      {16ULL << 30, R"({"prefs":{"kvBits":4,"kvGroupSize":64,"quantizedKvStart":0},"memoryTotalMb":16384})"},
      {48ULL << 30, R"({"prefs":{},"memoryTotalMb":49152})"},
      {(48ULL << 30) - 1, R"({"prefs":{"kvBits":4,"kvGroupSize":64,"quantizedKvStart":0},"memoryTotalMb":49151})"},
  };
  for (const Case& c : cases) EXPECT_EQ(mlx_ipc_hardware_defaults(c.bytes).dump(), c.answer) << c.bytes;
}

// Which writes start the worker's shutdown, and what the cells keep.
TEST(InferencePrefsTest, CellWritersAndTheShutdownTheyStart) {
  CellsGuard guard;
  int started = 0;
  // Stands in for the real shutdown, so the count shows the decision to start one without a worker
  // process.
  const StartWorkerShutdown count = [&started] { ++started; };
  struct Case {
    std::string name;
    std::function<void()> write;
    int shutdowns;
  };
  // Turning the resident worker on is the one write here that starts no shutdown. Turning it off
  // starts one even with no worker running, so the writer does not depend on there being a process
  // to end.
  const std::vector<Case> cases = {
      {"kv options", [&] { set_mlx_ipc_prefs({8, std::nullopt, 256}, count); }, 1},
      {"fraction below range", [&] { set_mlx_metal_memory_pool_fraction(0.2, count); }, 1},
      {"fraction above range", [&] { set_mlx_metal_memory_pool_fraction(1.5, count); }, 1},
      {"resident on", [&] { set_mlx_resident_worker_enabled(true, count); }, 0},
      {"resident off, no worker running", [&] { set_mlx_resident_worker_enabled(false, count); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is reset for each case, the cells are not: the checks after the loop see what
    // the last write to each cell left.
    started = 0;
    c.write();
    EXPECT_EQ(started, c.shutdowns);
  }
  EXPECT_EQ(read_global_mlx_ipc_prefs(), (MlxIpcPrefs{8, std::nullopt, 256}));
  // The later write of 1.5 won and was lowered to 0.98; the 0.2 before it would have left 0.5.
  EXPECT_EQ(metal_memory_pool_fraction(), 0.98);
  EXPECT_FALSE(resident_worker_enabled());
}

TEST(InferencePrefsTest, ProfilesAreStoredCachedAndCleared) {
  CommandStates fixture;
  AppStore& store = *fixture.states->store;
  MlxModelProfileStored profile;
  profile.max_kv_size = 256;
  profile.kv_bits = 8;
  profile.speed_mode_enabled = false;
  ASSERT_TRUE(set_mlx_model_profile(store, "  prefs-model ", profile).ok());
  // The id was saved with spaces around it and is found without them, so the cache is keyed by the
  // trimmed id.
  EXPECT_EQ(lookup_cached_mlx_profile("prefs-model"), profile);
  const auto read = get_mlx_model_profile(store, "prefs-model");
  ASSERT_TRUE(read.ok());
  // Two layers: ok() says the store could be read, has_value() that a profile was there. Both are
  // asserted before the double dereference below.
  ASSERT_TRUE(read->has_value());
  // The unset group size is left out, but deepThinkingEnabled is written as false although this
  // test did not set it.
  EXPECT_EQ((*read)->dump(), R"({"maxKvSize":256,"kvBits":8,"deepThinkingEnabled":false,"speedModeEnabled":false})");

  // A KV window past this machine's ceiling is stored at the ceiling, so the
  // auto-tune benchmark accepts what the dialog saved.
  const auto cap = mlx_tuning_ceiling_for(detect_apple_silicon_config(), EffectiveMlxProfile{}).max_kv_size_cap;
  auto big = profile;
  // Measured from this machine's own cap, so the value is too large wherever the test runs.
  big.max_kv_size = cap + 6144;
  ASSERT_TRUE(set_mlx_model_profile(store, "prefs-model", big).ok());
  // The cache and, on the next line, the store must both hold the lowered window; if they
  // differed, the limit in force would change once the cache was filled from the store.
  EXPECT_EQ(lookup_cached_mlx_profile("prefs-model")->max_kv_size, cap);
  EXPECT_EQ((**get_mlx_model_profile(store, "prefs-model"))["maxKvSize"], cap);
  EXPECT_FALSE(validate_tuning_candidate("prefs-model", MlxProfileOverrides{.cpu_thread_count = 1},
                                         compute_mlx_tuning_ceiling("prefs-model")));

  ASSERT_TRUE(clear_mlx_model_profile(store, "prefs-model").ok());
  EXPECT_EQ(lookup_cached_mlx_profile("prefs-model"), std::nullopt);
  // The outer dereference opens the result and the comparison is with the optional inside: the
  // read succeeded and found nothing.
  EXPECT_EQ(*get_mlx_model_profile(store, "prefs-model"), std::nullopt);
  // Clearing a profile that is already gone succeeds, so a caller may repeat it.
  EXPECT_TRUE(clear_mlx_model_profile(store, "prefs-model").ok());

  // Written with SQL because the setter takes a typed profile and could not produce this cut-off
  // JSON. The read must report it as an Internal error, not as a model without a profile.
  exec_sql(store, "INSERT INTO mlx_model_profile (model_id, profile_json) VALUES ('broken', '{\"kvBits\":')");
  const auto broken = get_mlx_model_profile(store, "broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Internal);

  for (const char* blank : {"", " \t"}) {
    EXPECT_EQ(set_mlx_model_profile(store, blank, profile).error().kind(), AppError::Kind::ValidationError);
    EXPECT_EQ(clear_mlx_model_profile(store, blank).error().kind(), AppError::Kind::ValidationError);
  }
}

// The cells reach the next worker process through its spawn and its request
// lines; our own environment never changes.
TEST(InferencePrefsTest, PreferencesReachTheNextWorker) {
  CellsGuard guard;
  CommandStates fixture;
  test::TempDir dir;
  test::ScopedEnv env;
  const auto log = dir.path() / "requests.log";
  const auto pid_file = dir.path() / "pid";
  test::write_file(dir.path() / "model/config.json", "{}");
  env.set("VESMAR_PYTHON", test::test_python())
      .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
      .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
      .set("FAKE_WORKER_PID_FILE", pid_file.string())
      .set("FAKE_WORKER_REQUEST_LOG", log.string());
  set_resident_worker_switch(true);
  // Comes after the environment is set, so the lookup can see the test's VESMAR_PYTHON.
  resolve_python_interpreter();
  const std::optional<std::string> env_before = env_value(kMetalMemoryPoolEnvVar);
  const std::string model = (dir.path() / "model").string();
  DispatchHarness harness(fixture.states);
  // Reads the file on each call and so gives the latest worker's pid. A pid must be taken before
  // the next worker starts and replaces it.
  const auto worker_pid = [&] { return std::stoi(test::read_file(pid_file)); };
  const auto gone = [](int pid) { return test::resident_worker_gone(pid); };

  // Each write ends the worker that runs at the time.
  ASSERT_TRUE(ensure_resident_worker(model, norvix::test::test_slot_wait()).ok());
  const int first = worker_pid();
  // 0.3 is below the range, so the workers started after this must be given 0.5, as checked at the
  // end.
  ASSERT_TRUE(harness.call("set_mlx_metal_memory_pool_fraction", {{"fraction", 0.3}}).ok);
  EXPECT_TRUE(gone(first));
  ASSERT_TRUE(ensure_resident_worker(model, norvix::test::test_slot_wait()).ok());
  const int second = worker_pid();
  ASSERT_TRUE(harness.call("set_mlx_ipc_prefs", {{"kvBits", 8}, {"kvGroupSize", 32}, {"quantizedKvStart", 128}}).ok);
  EXPECT_TRUE(gone(second));

  // No KV option is set on the input, so the ones found in the logged requests must come from the
  // cells.
  IpcChatInput input;
  input.messages = {{"user", "hello", std::nullopt}};
  input.model_path = model;
  input.max_tokens = 8;
  ASSERT_TRUE(ensure_resident_worker(model, norvix::test::test_slot_wait()).ok());
  const auto generated = resident_generate(input);
  ASSERT_TRUE(generated.ok()) << generated.error();
  const int third = worker_pid();
  ASSERT_TRUE(harness.call("set_mlx_resident_worker_enabled", {{"enabled", false}}).ok);
  EXPECT_TRUE(gone(third));
  // The pool fraction reaches the worker through the environment of its spawn; setting it in this
  // process would leak it into everything started later.
  EXPECT_EQ(env_value(kMetalMemoryPoolEnvVar), env_before);

  std::vector<json> lines;
  std::istringstream text(test::read_file(log));
  for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
  std::vector<json> starts;
  std::optional<json> load;
  std::optional<json> generate;
  // Keeps the start lines of all workers but the requests of the third alone: its start line
  // clears whatever load or generate an earlier worker logged. Lines without `started` read as 0,
  // which matches no worker's pid.
  for (const json& line : lines) {
    if (line.contains("started")) starts.push_back(line);
    if (line.value("started", 0) == third) load.reset(), generate.reset();
    if (line.value("op", "") == "load") load = line;
    if (line.value("op", "") == "generate") generate = line;
  }
  // One start for each of the three ensure_resident_worker calls: a write ended the worker before
  // the second and before the third.
  ASSERT_EQ(starts.size(), 3u);
  // The first start is left out, as it came before the fraction was set. The value is text because
  // it was passed as an environment variable.
  EXPECT_EQ(starts[1]["MLX_METAL_MEMORY_POOL_SIZE"], "0.5");
  EXPECT_EQ(starts[2]["MLX_METAL_MEMORY_POOL_SIZE"], "0.5");
  ASSERT_TRUE(load && generate);
  // Both requests must carry the options: the model is loaded by one and the tokens come from the
  // other.
  for (const json& request : {*load, *generate}) {
    EXPECT_EQ(request["kv_bits"], 8) << request;
    EXPECT_EQ(request["kv_group_size"], 32) << request;
    EXPECT_EQ(request["quantized_kv_start"], 128) << request;
  }
}

}  // namespace
}  // namespace norvix::commands
