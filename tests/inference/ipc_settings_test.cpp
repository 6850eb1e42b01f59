/*
 * Checks how environment variables become timeouts, waits, hub addresses, script paths and
 * interpreter choices. Each test sets variables through a ScopedEnv and then calls the reader in
 * the same process, so most readers must look at the environment at the time of the call. The
 * resolved interpreter is the exception: it is cached for the process, so those tests call
 * reset_python_runtime_caches before they expect a new environment to count. The hub mirror
 * preference is process state too and is set by a call, not by a variable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "endpoints/hub_endpoints.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_runtime.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

TEST(IpcSettingsTest, ReadTimeoutIsTrimmedParsedAndClamped) {
  // A number outside the range moves to the nearest bound (50 becomes 1000, 99999999 becomes
  // 900000), while text that is no unsigned number gives the default of 120000. So "-5" counts as
  // unreadable and is not raised to 1000, but a leading plus is accepted.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 120000}, {"50", 1000},     {"99999999", 900000}, {"  3000 \t", 3000},
      {"", 120000},           {"abc", 120000},  {"-5", 120000},       {"+4000", 4000},
  };
  for (const auto& [value, expected] : cases) {
    test::ScopedEnv env;
    env.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", value);
    EXPECT_EQ(ipc_read_timeout_ms(), expected) << value.value_or("<unset>");
  }
  test::ScopedEnv env;
  // Both values lie below their ranges, and each setting has its own least value: 1000 rises to
  // 5000 and 1 rises to 500.
  env.set("VESMAR_STREAM_HARD_TIMEOUT_MS", "1000").set("VESMAR_LEGACY_IPC_CONNECT_TIMEOUT_MS", "1");
  EXPECT_EQ(stream_hard_timeout_ms(), 5000u);
  EXPECT_EQ(ipc_connect_timeout_ms(), 500u);
}

// The desktop actions' wait for a busy worker follows the same rule: 0 is
// below the range and becomes its least value, not the default.
TEST(IpcSettingsTest, DesktopWorkerWaitIsClampedLikeTheOtherBounds) {
  // 99999999999 does not fit in 32 bits. It must still be read as a number above the range and
  // give 3600, not fail to parse and give the default of 30.
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 30}, {"0", 1},     {" 0 ", 1},   {"1", 1},          {"45", 45},
      {"3600", 3600},     {"3601", 3600}, {"99999999999", 3600}, {"abc", 30}, {"", 30},
  };
  for (const auto& [value, expected] : cases) {
    test::ScopedEnv env;
    env.set("VESMAR_DESKTOP_WORKER_WAIT_SECS", value);
    EXPECT_EQ(desktop_worker_wait().count(), expected) << value.value_or("<unset>");
  }
}

TEST(IpcSettingsTest, LoadTimeoutIsItsOwnSettingNeverShorterThanTheReadTimeout) {
  // The load value is clamped or defaulted first, then raised to the read timeout if that is
  // longer. With load "50" the result is the read timeout, 120000 by default or 1000 when set so;
  // an unset load gives 600000, which a read timeout of 900000 lifts to 900000.
  const struct {
    std::optional<std::string> load, read;
    std::uint64_t expected;
  } cases[] = {
      {std::nullopt, std::nullopt, 600000}, {" 5000 ", "1000", 5000},        {"50", std::nullopt, 120000},
      {"50", "1000", 1000},                 {"99999999", std::nullopt, 3600000}, {std::nullopt, "900000", 900000},
      {"abc", "2000", 600000},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("VESMAR_LEGACY_IPC_LOAD_TIMEOUT_MS", c.load).set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", c.read);
    EXPECT_EQ(ipc_load_timeout_ms(), c.expected) << c.load.value_or("<unset>") << " / " << c.read.value_or("<unset>");
    EXPECT_EQ(ipc_load_timeout().count(), static_cast<std::int64_t>(c.expected));
  }
}

TEST(IpcSettingsTest, ChildHubEndpointFollowsThePreferredMirrorOverTheHubSetting) {
  // Tests run against a closed loopback Hub, never the built-in addresses.
  const HubEndpoints& hub = hub_endpoints_or_builtin();
  ASSERT_NE(hub.official, HubEndpoints{}.official);
  test::ScopedEnv env;
  // This variable wins over the preference, as the end of the test shows, so it must be unset
  // while the table is checked.
  env.set("VESMAR_HF_ENDPOINT", std::nullopt);
  // Only the host of the configured official endpoint, once trimmed, selects that endpoint.
  // "huggingface.co" is not that host here, so it goes to the mirror like an unknown name or none.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {" " + hub.official_host() + " ", hub.official},
      {"huggingface.co", hub.mirror},
      {"ModelScope", hub.mirror},
      {std::nullopt, hub.mirror},
  };
  for (const auto& [name, expected] : cases) {
    set_hub_mirror_preference(name);
    EXPECT_EQ(child_hf_endpoint(), expected) << name.value_or("<none>");
  }
  // An unknown name is not echoed back: the current mirror is reported as HF-Mirror.
  set_hub_mirror_preference("Tsinghua");
  EXPECT_EQ(current_mirror_name(), "HF-Mirror");
  // The variable is trimmed of spaces only; its trailing slash stays.
  env.set("VESMAR_HF_ENDPOINT", "  http://127.0.0.1:9/ ");
  EXPECT_EQ(child_hf_endpoint(), "http://127.0.0.1:9/");
}

TEST(MlxRuntimeTest, ScriptPathPrefersTheTrimmedVariable) {
  test::ScopedEnv env;
  env.set("VESMAR_MLX_SCRIPT", std::nullopt);
  // A runtime registered in this process could supply a path of its own, so the empty result is
  // expected only without one.
  if (!mlx_runtime()) {
    EXPECT_EQ(mlx_chat_script_path(), "");
  }
  env.set("VESMAR_MLX_SCRIPT", "  /opt/x/mlx_ipc_chat.py ");
  EXPECT_EQ(mlx_chat_script_path(), "/opt/x/mlx_ipc_chat.py");
  // A blank value counts as unset, not as a path.
  env.set("VESMAR_MLX_SCRIPT", "   ");
  if (!mlx_runtime()) {
    EXPECT_EQ(mlx_chat_script_path(), "");
  }
  const auto fresh = clone_mlx_bootstrap_status();
  EXPECT_EQ(fresh.phase, "idle");
  EXPECT_FALSE(fresh.percent);
  // Comparing the dumped text fixes the key order as well, which is not the sorted order a plain
  // nlohmann::json object would give.
  EXPECT_EQ(bootstrap_status_json(fresh).dump(), R"({"phase":"idle","detail":"","percent":null,"finished":false,"success":false})");
}

TEST(PythonInterpreterTest, CandidatesComeInOrderWithoutRepeats) {
  test::TempDir dir;
  // An empty file that cannot run is enough, because listing the candidates does not depend on
  // their working.
  test::write_file(dir / "scripts/.venv/bin/python3", "");
  test::ScopedEnv env;
  env.set("VESMAR_PYTHON", "  /custom/python  ").set("VESMAR_MLX_SCRIPT", (dir / "scripts/mlx_ipc_chat.py").string());
  auto list = python_interpreter_candidates();
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0], "/custom/python");
  EXPECT_EQ(list[1], (dir / "scripts/.venv/bin/python3").string());
  EXPECT_EQ(list[list.size() - 2], "python3");
  EXPECT_EQ(list.back(), "python");
  // A blank variable must add no candidate, and the earlier value must not linger in the list.
  env.set("VESMAR_PYTHON", "   ").set("VESMAR_MLX_SCRIPT", "/nowhere/mlx_ipc_chat.py");
  EXPECT_EQ(python_interpreter_candidates().front().find("/custom"), std::string::npos);
}

TEST(PythonInterpreterTest, FallsBackToTheExplicitChoiceAndCachesUntilReset) {
  test::ScopedEnv env;
  // With this PATH the bare names python3 and python cannot be found, which leaves the explicit
  // choice and fixed locations.
  env.set("VESMAR_PYTHON", "/nonexistent/python").set("PATH", "/nonexistent").set("VESMAR_MLX_SCRIPT", "/nowhere/x.py");
  reset_python_runtime_caches();
  const auto first = resolve_python_interpreter();
  // /usr/bin/python3.x may import mlx_lm on some machines; here it does not.
  if (!first.mlx_lm_import_ok) {
    EXPECT_EQ(first.path, "/nonexistent/python");
  }
  env.set("VESMAR_PYTHON", "/other/python");
  EXPECT_EQ(resolve_python_interpreter().path, first.path);  // cached
  reset_python_runtime_caches();
  const auto after = resolve_python_interpreter();
  if (!after.mlx_lm_import_ok) {
    EXPECT_EQ(after.path, "/other/python");
  }
  reset_python_runtime_caches();
}

TEST(PythonInterpreterTest, ResolutionStartedBeforeAResetDoesNotStoreItsChoice) {
  test::TempDir dir;
  // A slow interpreter that never imports mlx_lm; it marks when its probe runs.
  test::write_file(dir / "slow-python", "#!/bin/sh\n/usr/bin/touch \"$0.probed\"\n/bin/sleep 1\nexit 1\n");
  std::filesystem::permissions(dir / "slow-python", std::filesystem::perms::owner_all);
  test::ScopedEnv env;
  env.set("VESMAR_PYTHON", (dir / "slow-python").string()).set("PATH", "/nonexistent").set("VESMAR_MLX_SCRIPT", "/nowhere/x.py");
  reset_python_runtime_caches();
  // Written by the thread and read only after the join, so it needs no lock.
  PythonInterpreterChoice stale;
  std::thread resolving([&] { stale = resolve_python_interpreter(); });
  // Waits about ten seconds at most (2000 times 5 ms) for the marker, which the script writes
  // before its one-second sleep, so the reset below lands while the probe is still running.
  for (int i = 0; i < 2000 && !std::filesystem::exists(dir / "slow-python.probed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(std::filesystem::exists(dir / "slow-python.probed")) << "the probe never ran";
  reset_python_runtime_caches();  // the environment changed while the probe ran
  resolving.join();
  if (stale.mlx_lm_import_ok) GTEST_SKIP() << "a system interpreter imports mlx_lm here";
  // The caller that was under way still gets the answer it worked out; only the storing is
  // dropped.
  EXPECT_EQ(stale.path, (dir / "slow-python").string());
  env.set("VESMAR_PYTHON", "/newer/python");
  EXPECT_EQ(resolve_python_interpreter().path, "/newer/python");  // the stale choice was not cached
  reset_python_runtime_caches();
}

}  // namespace
}  // namespace norvix
