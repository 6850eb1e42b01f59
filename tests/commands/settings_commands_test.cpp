// The settings document in a real store: what is stored and answered, and
// which preference cells saving and start-up hydration change.
#include <sys/wait.h>
#include <unistd.h>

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
#include "support/resource_limits.h"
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

// The two settings saves that write a state file, as the table tests below
// drive them through the dispatcher.
struct FileSave {
  std::string name;
  std::string file;  // under the data folder
  std::string save;
  json save_args;
  std::string get;
  json before;
  std::function<json(const json&)> value;  // the part of the get answer compared
};

std::vector<FileSave> file_saves() {
  return {
      {"preheat switch", kPreheatConfigFile, "set_preheat_enabled", {{"enabled", false}}, "get_preheat_enabled", true,
       [](const json& v) { return v; }},
      {"remote access", "remote_access.json", "save_remote_access_config",
       {{"payload", {{"domain", "api.example.org"}, {"httpsPort", 9443}}}}, "get_remote_access_status",
       json{{"domain", ""}, {"httpsPort", 8443}},
       [](const json& v) { return json{{"domain", v["config"]["domain"]}, {"httpsPort", v["config"]["httpsPort"]}}; }},
  };
}

// A save whose file cannot be written (a folder in the file's place, refused
// even for root; a file-size limit the new file is past) answers the failure
// naming its cause, and the value read back, now and by a fresh start, is
// still the stored one. No temporary file is left behind.
TEST(SettingsCommandsTest, AFileThatCannotBeWrittenKeepsTheRunningValue) {
  struct Fault {
    const char* name;
    bool folder;  // else a file-size limit
    const char* reason;
  };
  const Fault faults[] = {{"a folder in its place", true, "Is a directory"}, {"a file-size limit", false, "File too large"}};
  for (const FileSave& c : file_saves()) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(c.name + ", " + fault.name);
      CommandStates fixture;
      DispatchHarness harness(fixture.states);
      ASSERT_EQ(c.value(harness.call(c.get).value), c.before);
      const std::filesystem::path data = fixture.states->data_dir;
      if (fault.folder) std::filesystem::create_directories(data / c.file);

      test::Answer saved;
      {
        std::optional<test::FileSizeLimit> limit;
        if (!fault.folder) limit.emplace(8);
        saved = harness.call(c.save, c.save_args);
      }
      EXPECT_FALSE(saved.ok) << saved.value;
      EXPECT_NE(saved.value.dump().find(fault.reason), std::string::npos) << saved.value;
      EXPECT_EQ(c.value(harness.call(c.get).value), c.before);
      for (const auto& e : std::filesystem::directory_iterator(data)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
      }

      // What a fresh start reads from the files.
      fixture.states->preheat = std::make_shared<PreheatState>(data / kModelUsageRecordsFile);
      fixture.states->remote->restore_config(load_remote_access_config(data));
      EXPECT_EQ(c.value(harness.call(c.get).value), c.before);
    }
  }
}

// A kill between writing a temporary file and renaming it leaves the
// temporary behind; the next save of that file removes what is its own and
// stale, judging each entry by itself, and leaves everything else.
TEST(SettingsCommandsTest, ASaveRemovesItsOwnStaleTemporaryFiles) {
  const pid_t gone = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  const std::string dead = ".tmp-" + std::to_string(gone) + "-1";
  const std::string live = ".tmp-" + std::to_string(::getpid()) + "-2";
  for (const FileSave& c : file_saves()) {
    SCOPED_TRACE(c.name);
    CommandStates fixture;
    DispatchHarness harness(fixture.states);
    const std::filesystem::path data = fixture.states->data_dir;
    std::filesystem::create_directories(data);
    const auto at = [&](const std::string& suffix) { return data / (c.file + suffix); };
    const std::filesystem::path outside = data / "elsewhere.txt";
    test::write_file(outside, "not a leftover");
    struct Entry {
      std::string suffix;
      enum { File, LinkToFile, DanglingLink, Folder } kind;
      bool removed;
    };
    const Entry entries[] = {
        {dead, Entry::File, true},                 // its writer is gone
        {dead + "3", Entry::DanglingLink, true},   // a link is judged by itself
        {dead + "4", Entry::LinkToFile, true},     // removed as a link; what it names stays
        {dead + "5", Entry::Folder, false},        // not a file this program writes
        {live, Entry::File, false},                // its writer may still rename it
        {".tmp-x-1", Entry::File, false},          // not a name of ours
        {".bak", Entry::File, false},
    };
    for (const Entry& e : entries) {
      switch (e.kind) {
        case Entry::File: test::write_file(at(e.suffix), "{"); break;
        case Entry::LinkToFile: std::filesystem::create_symlink(outside, at(e.suffix)); break;
        case Entry::DanglingLink: std::filesystem::create_symlink(data / "missing", at(e.suffix)); break;
        case Entry::Folder: std::filesystem::create_directories(at(e.suffix)); break;
      }
    }
    const auto saved = harness.call(c.save, c.save_args);
    ASSERT_TRUE(saved.ok) << saved.value;
    for (const Entry& e : entries) {
      EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(at(e.suffix))), !e.removed) << e.suffix;
    }
    EXPECT_EQ(test::read_file(outside), "not a leftover");
    EXPECT_NE(c.value(harness.call(c.get).value), c.before);
  }
}

// Turning preheat on or off is stored and taken even when the usage records
// beside it cannot be written: the answer says what happened.
TEST(SettingsCommandsTest, ThePreheatSwitchIsStoredWhenItsRecordsCannotBeWritten) {
  CommandStates fixture;
  DispatchHarness harness(fixture.states);
  const std::filesystem::path data = fixture.states->data_dir;
  std::filesystem::create_directories(data / kModelUsageRecordsFile);
  const auto saved = harness.call("set_preheat_enabled", {{"enabled", false}});
  EXPECT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, nullptr);
  EXPECT_EQ(harness.call("get_preheat_enabled").value, false);
  fixture.states->preheat = std::make_shared<PreheatState>(data / kModelUsageRecordsFile);
  EXPECT_EQ(harness.call("get_preheat_enabled").value, false);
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
