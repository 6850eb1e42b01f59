#include "system/system_status_command.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace norvix {
namespace {

// A plain function rather than a capturing lambda coroutine: with g++ 12 and
// Boost 1.81 the lambda form fails under AddressSanitizer (bad-free).
boost::asio::awaitable<SystemStatus> sample_coroutine(SystemSource source) {
  co_return sample_system_status(source);
}

}  // namespace

boost::asio::awaitable<Result<SystemStatus>> get_system_status(boost::asio::thread_pool& blocking,
                                                               SystemSource source) {
  log::debug("tarvel::commands::common", "get_system_status: taking a live sample");
  try {
    SystemStatus status =
        co_await boost::asio::co_spawn(blocking, sample_coroutine(std::move(source)), boost::asio::use_awaitable);
    co_return status;
  } catch (const std::exception& e) {
    co_return Err{AppError::internal(e.what())};
  }
}

}  // namespace norvix
