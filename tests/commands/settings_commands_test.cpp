// The settings document in a real store: what is stored and answered, and
// which preference cells saving and start-up hydration change.
#include <cstdlib>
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
#include "inference/ipc_settings.h"
#include "inference/mlx_profile.h"
#include "inference/resident_worker.h"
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
