// The recovery settings, their status payload and the disabled watchdog. The
// watchdog against the workers is tested with them (resident_fake_test.cpp,
// live_mlx_resident_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log_setup.h"
#include "inference/recovery.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

TEST(RecoverySettingsTest, IntervalAndCooldownFromTheEnvironment) {
  struct Case {
    std::optional<std::string> interval, cooldown, chat_timeout, hard_timeout;
    std::uint64_t want_interval, want_cooldown;
  };
  // An interval that does not parse falls back to 60, one above 3600 is cut to 3600, and 0 stays
  // 0. A cooldown of 0 or one that does not parse is derived from the time-outs instead: 60 s is
  // 60000 ms, raised to 300000, and 7200 s is 7200000 ms, cut to 3600000. An explicit 1234 is
  // taken below that floor, but 99999999 still meets the cap.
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
    // The status is built after the variables are set and must agree with the two functions, so a
    // value kept from an earlier case would show here.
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
    // The guard lives only in this block, so logging has ended before the file is read back.
    auto guard = std::move(*log::install_logging(std::move(out)));
    EXPECT_FALSE(spawn_inference_watchdog());
  }
  const auto text = test::read_file(dir.path() / "log");
  // Exactly one newline means that nothing besides the disabled notice was logged at this level.
  // The check is fatal because the parse below needs a complete first line.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const auto line = nlohmann::json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(line["target"], "inference_recovery");
  EXPECT_EQ(line["fields"]["message"], "VESMAR_INFERENCE_WATCHDOG_INTERVAL_SECS=0: background watchdog disabled");
  // The status reports the configured 0, not the default of 60, so a disabled watchdog can be told
  // from an unset variable.
  EXPECT_EQ(inference_recovery_status()["watchdog_interval_secs"], 0u);
}

}  // namespace
}  // namespace norvix
