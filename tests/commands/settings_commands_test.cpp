// The settings document in a real store: what is stored and answered, and
// which preference cells saving and start-up hydration change.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ui_settings_cells.h"
#include "base/metal_pool.h"
#include "cache/l3_cache.h"
#include "commands/cells_guard.h"
#include "commands/command_states.h"
#include "commands/dispatch_harness.h"
#include "commands/settings.h"
#include "engine/preheat_commands.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_profile.h"
#include "inference/resident_worker.h"
#include "remote/remote_access_config.h"
#include "support/store_queries.h"
#include "support/temp_dir.h"

namespace norvix::commands {
namespace {

using nlohmann::json;
using test::CellsGuard;
using test::CommandStates;
using test::DispatchHarness;

TEST(SettingsCommandsTest, SavedTextIsAnsweredAndItsCacheSwitchApplied) {
  CommandStates fixture;
  CellsGuard guard;
  AppStore& store = *fixture.states->store;
  struct Case {
    std::string name;
    std::string saved;
    bool l3_before;
    std::optional<std::string> answered;
    bool l3_after;
  };
  const std::vector<Case> cases = {
      {"l3 off", R"({"cache":{"l3_enabled":false},"theme":"dark"})", true,
       R"({"cache":{"l3_enabled":false},"theme":"dark"})", false},
      {"no cache object turns it on", R"({"theme":"light"})", false, R"({"theme":"light"})", true},
      {"a non-boolean member is on", R"({"cache":{"l3_enabled":"no"}})", false, R"({"cache":{"l3_enabled":"no"}})",
       true},
      {"text that is not JSON is stored and changes nothing", "not json {", false, "not json {", false},
      {"the empty document answers null", "{}", false, std::nullopt, true},
      {"blanks around it too, kept as sent", "  {}\n", false, std::nullopt, true},
      {"other text is answered untrimmed", " [1] ", true, " [1] ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_l3_enabled(c.l3_before);
    ASSERT_TRUE(save_app_ui_settings(store, c.saved).ok());
    EXPECT_EQ(l3_enabled(), c.l3_after);
    EXPECT_EQ(*get_app_ui_settings(store), c.answered);
    EXPECT_EQ(query_text(store, "SELECT settings_json FROM app_ui_settings WHERE id = 1"), c.saved);
  }
}

TEST(SettingsCommandsTest, AFailedWriteChangesNoCell) {
  CommandStates fixture;
  CellsGuard guard;
  AppStore& store = *fixture.states->store;
  exec_sql(store,
           "CREATE TRIGGER refuse_settings BEFORE UPDATE ON app_ui_settings "
           "BEGIN SELECT RAISE(ABORT, 'settings refused'); END");
  set_l3_enabled(true);
  auto saved = save_app_ui_settings(store, R"({"cache":{"l3_enabled":false}})");
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("save app_ui_settings"), std::string::npos) << saved.error();
  EXPECT_NE(saved.error().find("settings refused"), std::string::npos) << saved.error();
  EXPECT_TRUE(l3_enabled());
  EXPECT_EQ(*get_app_ui_settings(store), std::nullopt);

  DispatchHarness harness(fixture.states);
  const auto answer = harness.call("save_app_ui_settings", {{"settingsJson", "{\"cache\":{}}"}});
  EXPECT_FALSE(answer.ok);
  ASSERT_TRUE(answer.value.is_string()) << answer.value;
  EXPECT_NE(answer.value.get<std::string>().find("settings refused"), std::string::npos);
}

// A save whose file cannot be written (a folder where its temporary file or
// the file itself must go: refused even for root) answers the failure, and
// the value read back, now and by a fresh start, is still the stored one.
TEST(SettingsCommandsTest, AFileThatCannotBeWrittenKeepsTheRunningValue) {
  struct Case {
    std::string name;
    std::string blocked;  // the path made a folder, under the data folder
    std::string save;
    json save_args;
    std::string get;
    json before;
    std::function<json(const json&)> value;  // the part of the get answer compared
  };
  const std::vector<Case> cases = {
      {"preheat switch", std::string(kPreheatConfigFile) + ".tmp", "set_preheat_enabled", {{"enabled", false}},
       "get_preheat_enabled", true, [](const json& v) { return v; }},
      {"remote access", "remote_access.json", "save_remote_access_config",
       {{"payload", {{"domain", "api.example.org"}, {"httpsPort", 9443}}}}, "get_remote_access_status",
       json{{"domain", ""}, {"httpsPort", 8443}},
       [](const json& v) { return json{{"domain", v["config"]["domain"]}, {"httpsPort", v["config"]["httpsPort"]}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandStates fixture;
    DispatchHarness harness(fixture.states);
    ASSERT_EQ(c.value(harness.call(c.get).value), c.before);
    std::filesystem::create_directories(fixture.states->data_dir / c.blocked);

    const auto saved = harness.call(c.save, c.save_args);
    EXPECT_FALSE(saved.ok) << saved.value;
    EXPECT_EQ(c.value(harness.call(c.get).value), c.before);

    // What a fresh start reads from the files.
    const std::filesystem::path data = fixture.states->data_dir;
    fixture.states->preheat = std::make_shared<PreheatState>(data / kModelUsageRecordsFile);
    fixture.states->remote->restore_config(load_remote_access_config(data));
    EXPECT_EQ(c.value(harness.call(c.get).value), c.before);
  }
}

TEST(SettingsCommandsTest, WireFormsThroughTheDispatcher) {
  CommandStates fixture;
  CellsGuard guard;
  DispatchHarness harness(fixture.states);
  EXPECT_EQ(harness.call("get_app_ui_settings").value, nullptr);
  const auto saved = harness.call("save_app_ui_settings", {{"settingsJson", "plain words"}});
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.value, nullptr);
  const auto read = harness.call("get_app_ui_settings");
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.value, "plain words");
}

// Start-up fills the cells the document names and never writes our environment.
TEST(SettingsCommandsTest, HydrationFillsTheNamedCells) {
  CellsGuard guard;
  const char* env_before = std::getenv(kMetalMemoryPoolEnvVar);
  const std::optional<std::string> env_text = env_before ? std::optional<std::string>(env_before) : std::nullopt;
  set_l3_enabled(true);
  hydrate_preference_cells(json::parse(R"({
    "mlxIpc": {"kvBits": 4, "kvGroupSize": -1, "quantizedKvStart": 256},
    "mlxMetalMemoryPoolFraction": 0.3,
    "mlxResidentWorker": false,
    "download": {"preferredMirror": "  Tsinghua "},
    "cache": {"l3_enabled": false}
  })"));
  const MlxIpcPrefs prefs = read_global_mlx_ipc_prefs();
  EXPECT_EQ(prefs.kv_bits, 4u);
  EXPECT_EQ(prefs.kv_group_size, std::nullopt);
  EXPECT_EQ(prefs.quantized_kv_start, 256u);
  EXPECT_EQ(metal_memory_pool_fraction(), 0.5);
  EXPECT_EQ(metal_memory_pool_size_text(), "0.5");
  EXPECT_FALSE(resident_worker_enabled());
  EXPECT_EQ(current_mirror_name(), "HF-Mirror");
  EXPECT_FALSE(l3_enabled());
  const char* env_after = std::getenv(kMetalMemoryPoolEnvVar);
  EXPECT_EQ(env_after ? std::optional<std::string>(env_after) : std::nullopt, env_text);

  // Members that are absent or of another type leave their cells alone.
  hydrate_preference_cells(json::parse(R"({"mlxMetalMemoryPoolFraction": "0.7", "download": {"preferredMirror": 3}})"));
  EXPECT_EQ(metal_memory_pool_fraction(), 0.5);
  EXPECT_EQ(read_global_mlx_ipc_prefs(), prefs);
  EXPECT_TRUE(l3_enabled());
}

}  // namespace
}  // namespace norvix::commands
