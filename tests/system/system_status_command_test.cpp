/*
 * Covers the status command called directly on the real machine, called with a source whose disk
 * probe throws, and called by name through the dispatcher with its log line checked.
 */
#include "system/system_status_command.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/app_log_capture.h"
#include "commands/dispatch_harness.h"

namespace norvix {
namespace {

TEST(SystemStatusCommandTest, SamplesTheMachine) {
  const auto answer = get_system_status();
  ASSERT_TRUE(answer.ok());
  EXPECT_GT(answer->memory_total_mb, 0u);
  EXPECT_EQ(answer->app_version, "1.0.6");
}

TEST(SystemStatusCommandTest, AFailedSampleIsAnInternalError) {
  SystemSource source;
  // The exception must not escape the command: it comes back as an internal error carrying the
  // exception's own text.
  source.disk_space = [](const std::string&) -> std::optional<DiskSpace> { throw std::runtime_error("probe died"); };
  const auto answer = get_system_status(source);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), AppError::internal("probe died"));
}

// The window's command announces each live sample at DEBUG before it answers.
TEST(SystemStatusCommandTest, TheWindowCommandLogsItsLiveSample) {
  test::AppLogCapture log("debug");
  {
    test::DispatchHarness harness;
    const test::Answer answer = harness.call("get_system_status");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.contains("cpu_usage_percent"));
  }
  std::vector<std::string> announced;
  for (const auto& line : test::AppLogCapture::of_target(log.take(), "tarvel::commands::common")) {
    if (line["level"] == "DEBUG") announced.push_back(line["fields"]["message"].get<std::string>());
  }
  // Comparing the whole list, rather than searching it, also fails when this target logs the line
  // twice or adds another DEBUG line.
  EXPECT_EQ(announced, std::vector<std::string>{"get_system_status: taking a live sample"});
}

}  // namespace
}  // namespace norvix
