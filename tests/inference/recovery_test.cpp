// The recovery watchdog and the soft recovery against the fault-injecting
// fake worker and the real worker: settings, one tick per fault in and out of
// the cooldown, the running task and its stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log_setup.h"
#include "base/text.h"
#include "inference/chat_router.h"
#include "inference/python_interpreter.h"
#include "inference/recovery.h"
#include "inference/resident_worker.h"
#include "support/mlx_fixture.h"
#include "support/temp_dir.h"
#include "support/worker_hold.h"

namespace norvix {
namespace {

using std::chrono::milliseconds;

bool gone(int pid) {
  for (int i = 0; i < 500 && !test::process_group_gone(pid); ++i) std::this_thread::sleep_for(milliseconds(20));
  return test::process_group_gone(pid);
}

// Out of a 1 ms cooldown: the clock has moved past the last soft recovery.
void leave_the_cooldown() {
  while (static_cast<std::uint64_t>(now_ms()) <= last_soft_recovery_ms()) std::this_thread::yield();
}

TEST(RecoverySettingsTest, IntervalAndCooldownFromTheEnvironment) {
  struct Case {
    std::optional<std::string> interval, cooldown, chat_timeout, hard_timeout;
    std::uint64_t want_interval, want_cooldown;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 60, 900000},
      {"0", std::nullopt, std::nullopt, std::nullopt, 0, 900000},
      {"5000", std::nullopt, std::nullopt, std::nullopt, 3600, 900000},
      {" 30 ", std::nullopt, std::nullopt, std::nullopt, 60, 900000},  // not trimmed
      {"abc", std::nullopt, std::nullopt, std::nullopt, 60, 900000},
      {"30", "0", "60", std::nullopt, 30, 300000},                     // derived: the floor
      {"30", "0", "7200", std::nullopt, 30, 3600000},                  // derived: the cap
      {"30", std::nullopt, "600", "1800000", 30, 1800000},             // the hard time-out wins
      {"30", std::nullopt, "18446744073709551615", std::nullopt, 30, 3600000},  // product saturates
      {"30", "1234", "7200", std::nullopt, 30, 1234},
      {"30", "99999999", std::nullopt, std::nullopt, 30, 3600000},
      {"30", " 1234", "60", std::nullopt, 30, 300000},  // not trimmed: derived
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.value_or("<unset>") + " / " + c.cooldown.value_or("<unset>") + " / " +
                 c.chat_timeout.value_or("<unset>"));
    test::ScopedEnv env;
    env.set("VESMAR_INFERENCE_WATCHDOG_INTERVAL_SECS", c.interval)
        .set("VESMAR_INFERENCE_RECOVERY_COOLDOWN_MS", c.cooldown)
        .set("VESMAR_CHAT_TIMEOUT_SECS", c.chat_timeout)
        .set("VESMAR_STREAM_HARD_TIMEOUT_MS", c.hard_timeout);
    EXPECT_EQ(watchdog_interval_secs(), c.want_interval);
    EXPECT_EQ(recovery_cooldown_ms(), c.want_cooldown);
    const auto status = inference_recovery_status();
    EXPECT_EQ(status["watchdog_interval_secs"], c.want_interval);
    EXPECT_EQ(status["recovery_cooldown_ms"], c.want_cooldown);
  }
}

TEST(RecoverySettingsTest, IntervalZeroLogsTheDisabledLineAndStartsNothing) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("VESMAR_INFERENCE_WATCHDOG_INTERVAL_SECS", "0");
  log::LogOutput out;
  out.filter = *log::LogFilter::parse("info");
  out.console = nullptr;
  out.file = dir.path() / "log";
  {
    auto guard = std::move(*log::install_logging(std::move(out)));
    EXPECT_EQ(spawn_inference_watchdog(), nullptr);
  }
  const auto text = test::read_file(dir.path() / "log");
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const auto line = nlohmann::json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(line["target"], "inference_recovery");
  EXPECT_EQ(line["message"], "VESMAR_INFERENCE_WATCHDOG_INTERVAL_SECS=0: background watchdog disabled");
  EXPECT_EQ(inference_recovery_status()["watchdog_interval_secs"], 0u);
}

class WatchdogFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_ / "model/config.json", "{}");
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::fake_workers_dir() / "fake_mlx_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", (test::fake_workers_dir() / "fake_mlx_worker.py").string())
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "1000")
        .set("FAKE_WORKER_PID_FILE", (dir_ / "pid").string())
        .set("FAKE_PING_FAULT_FILE", fault_file().string())
        .set("FAKE_HOLD_DIR", hold_->dir());
    set_resident_worker_switch(true);
    resolve_python_interpreter();
  }
  void TearDown() override {
    std::filesystem::remove(fault_file());
    shutdown_resident_worker();
  }

  std::filesystem::path fault_file() const { return dir_ / "ping-fault"; }
  void set_fault(const std::string& fault) const {
    if (fault.empty()) {
      std::filesystem::remove(fault_file());
    } else {
      test::write_file(fault_file(), fault);
    }
  }
  // A fresh hold folder, so an earlier release does not let a new hold pass.
  void fresh_hold() {
    hold_ = std::make_unique<test::WorkerHold>();
    env_.set("FAKE_HOLD_DIR", hold_->dir());
  }
  IpcChatInput input(std::string content) const {
    IpcChatInput in;
    in.messages = {{"user", std::move(content), std::nullopt}};
    in.model_path = (dir_ / "model").string();
    in.max_tokens = 16;
    return in;
  }
  int worker_pid() const { return std::stoi(test::read_file(dir_ / "pid")); }
  // The next chat is served by a resident worker with its own answer.
  void expect_own_answer(const std::string& content) const {
    const auto answer = generate_chat(input(content));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "resident:" + content);
  }

  test::TempDir dir_;
  std::unique_ptr<test::WorkerHold> hold_ = std::make_unique<test::WorkerHold>();
  test::ScopedEnv env_;
};

TEST_F(WatchdogFakeTest, EachPingFaultInAndOutOfTheCooldown) {
  struct Case {
    const char* fault;
    bool in_cooldown;
    WatchdogTick want;
  };
  const Case cases[] = {
      {"", false, WatchdogTick::Alive},
      {"hold", false, WatchdogTick::Recovered},  // answers past the read time-out
      {"hold", true, WatchdogTick::CooldownShutDown},
      {"exit", true, WatchdogTick::CooldownShutDown},
      {"garbage", true, WatchdogTick::CooldownShutDown},
      {"notok", true, WatchdogTick::CooldownKept},
      {"notok", false, WatchdogTick::Recovered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.in_cooldown ? " in the cooldown" : " out of the cooldown"));
    fresh_hold();
    // Out of the cooldown: 1 ms since the last soft recovery, which lies before
    // the worker below was started.
    env_.set("VESMAR_INFERENCE_RECOVERY_COOLDOWN_MS", c.in_cooldown ? "3600000" : "1");
    if (c.in_cooldown) mark_soft_recovery();
    expect_own_answer("route before");
    if (!c.in_cooldown) leave_the_cooldown();
    const int pid = worker_pid();
    const auto soft_before = last_soft_recovery_ms();

    set_fault(c.fault);
    EXPECT_EQ(inference_watchdog_tick(), c.want);
    set_fault("");
    hold_->release("ping");  // a worker still in the slot would now answer the next caller's line

    const bool replaced = c.want == WatchdogTick::Recovered || c.want == WatchdogTick::CooldownShutDown;
    if (replaced) {
      EXPECT_TRUE(gone(pid));
    } else {
      EXPECT_EQ(resident_worker_pid(), pid);
    }
    if (c.want == WatchdogTick::Recovered) {
      EXPECT_GT(last_soft_recovery_ms(), soft_before);
    } else {
      EXPECT_EQ(last_soft_recovery_ms(), soft_before);
    }
    expect_own_answer("route after");
    EXPECT_EQ(worker_pid() != pid, replaced);
  }
}

TEST_F(WatchdogFakeTest, SoftRecoveriesSucceedWithNothingRunning) {
  EXPECT_EQ(inference_watchdog_tick(), WatchdogTick::Idle);
  const auto soft = last_soft_recovery_ms();
  EXPECT_EQ(recover_inference_soft_user(), "resident worker shut down; next MLX request will respawn the worker");
  EXPECT_EQ(last_soft_recovery_ms(), soft);  // a user's soft recovery leaves the cooldown alone

  expect_own_answer("route one");
  const int pid = worker_pid();
  EXPECT_EQ(recover_inference_soft_user(), "resident worker shut down; next MLX request will respawn the worker");
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(last_soft_recovery_ms(), soft);

  // Switched off, the watchdog leaves a running worker alone.
  expect_own_answer("route two");
  set_fault("exit");
  set_resident_worker_switch(false);
  EXPECT_EQ(inference_watchdog_tick(), WatchdogTick::Idle);
  set_resident_worker_switch(true);
  set_fault("");
  EXPECT_EQ(resident_worker_pid(), worker_pid());
}

TEST_F(WatchdogFakeTest, RunningTaskReplacesALateWorkerAndStopsWhileWaitingForTheSlot) {
  env_.set("VESMAR_INFERENCE_WATCHDOG_INTERVAL_SECS", "1").set("VESMAR_INFERENCE_RECOVERY_COOLDOWN_MS", "1");
  expect_own_answer("route first");
  leave_the_cooldown();
  const int pid = worker_pid();
  set_fault("hold");
  {
    auto watchdog = spawn_inference_watchdog();
    ASSERT_NE(watchdog, nullptr);
    ASSERT_EQ(hold_->wait_held("ping"), pid);
    EXPECT_TRUE(gone(pid));  // the read time-out broke the ping
  }
  set_fault("");
  hold_->release("ping");
  expect_own_answer("route next");
  EXPECT_NE(worker_pid(), pid);

  // A generation holds the slot: the tick waits for it, and a stop ends the wait.
  env_.set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "60000");
  auto generation = std::async(std::launch::async, [&] { return generate_chat(input("hold gen")); });
  ASSERT_GT(hold_->wait_held("gen"), 0);
  auto watchdog = spawn_inference_watchdog();
  for (int i = 0; i < 3000 && resident_slot_waiters() < 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(resident_slot_waiters(), 1u);
  auto stopped = std::async(std::launch::async, [&] { watchdog->stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "stop waited for the slot";
  EXPECT_EQ(watchdog->ticks(), 0u);
  hold_->release("gen");
  const auto answer = generation.get();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "echo:hold gen");
}

class WatchdogLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = test::tiny_model_dir().string();
    env_.set("VESMAR_PYTHON", test::test_python())
        .set("VESMAR_MLX_SCRIPT", (test::worker_resources_dir() / "mlx_ipc_chat.py").string())
        .set("VESMAR_MLX_WORKER_SCRIPT", std::nullopt)
        .set("VESMAR_MLX_RESIDENT", std::nullopt)
        .set("VESMAR_LEGACY_IPC_READ_TIMEOUT_MS", "2000")
        .set("HF_HUB_OFFLINE", "1")
        .set("VESMAR_HF_ENDPOINT", "http://127.0.0.1:9");
    set_resident_worker_switch(true);
  }
  void TearDown() override { shutdown_resident_worker(); }
  Result<std::string, std::string> chat() const {
    IpcChatInput in;
    in.messages = {{"user", "say the words", std::nullopt}};
    in.model_path = model_;
    in.max_tokens = 3;
    return generate_chat(in);
  }
  std::string model_;
  test::ScopedEnv env_;
};

TEST_F(WatchdogLiveTest, StoppedOrKilledWorkerIsReplacedInAndOutOfTheCooldown) {
  struct Case {
    int signal;
    bool in_cooldown;
    WatchdogTick want;
  };
  const Case cases[] = {{SIGSTOP, false, WatchdogTick::Recovered},
                        {SIGSTOP, true, WatchdogTick::CooldownShutDown},
                        {SIGKILL, true, WatchdogTick::CooldownShutDown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signal == SIGSTOP ? "stopped" : "killed") +
                 (c.in_cooldown ? " in the cooldown" : " out of the cooldown"));
    env_.set("VESMAR_INFERENCE_RECOVERY_COOLDOWN_MS", c.in_cooldown ? "3600000" : "1");
    if (c.in_cooldown) mark_soft_recovery();
    const auto before = chat();
    ASSERT_TRUE(before.ok()) << before.error();
    if (!c.in_cooldown) leave_the_cooldown();
    EXPECT_EQ(inference_watchdog_tick(), WatchdogTick::Alive);
    const auto pid = resident_worker_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, c.signal), 0);
    EXPECT_EQ(inference_watchdog_tick(), c.want);
    EXPECT_TRUE(gone(*pid));
    EXPECT_FALSE(resident_worker_pid());  // taken out of the slot
    const auto after = chat();
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(*after, *before);  // the same request, its own answer
    const auto fresh = resident_worker_pid();
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *pid);
  }
}

}  // namespace
}  // namespace norvix
