#include "system/system_status_command.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <stdexcept>

namespace norvix {
namespace {

boost::asio::awaitable<void> call(boost::asio::thread_pool& blocking, SystemSource source,
                                  std::optional<Result<SystemStatus>>& answer) {
  answer.emplace(co_await get_system_status(blocking, std::move(source)));
}

std::optional<Result<SystemStatus>> run_command(SystemSource source) {
  boost::asio::io_context ioc;
  boost::asio::thread_pool blocking(1);
  std::optional<Result<SystemStatus>> answer;
  boost::asio::co_spawn(ioc, call(blocking, std::move(source), answer), boost::asio::detached);
  ioc.run();
  blocking.join();
  return answer;
}

TEST(SystemStatusCommandTest, SamplesOnTheBlockingPool) {
  const auto answer = run_command({});
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok());
  EXPECT_GT((*answer)->memory_total_mb, 0u);
  EXPECT_EQ((*answer)->app_version, "1.0.6");
}

TEST(SystemStatusCommandTest, AFailedSampleIsAnInternalError) {
  SystemSource source;
  source.disk_space = [](const std::string&) -> std::optional<DiskSpace> { throw std::runtime_error("probe died"); };
  const auto answer = run_command(source);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error(), AppError::internal("probe died"));
}

}  // namespace
}  // namespace norvix
