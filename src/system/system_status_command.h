// The command body of `get_system_status`: one live sample taken on the
// blocking pool (it sleeps for the 200 ms window), answered as a record.
//
// The coroutine runs on the caller's executor; only the sample runs on the
// given pool. Concurrent calls share nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "system/system_status.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace norvix {

// A sample that failed on the pool (an exception) answers AppError Internal with its text.
boost::asio::awaitable<Result<SystemStatus>> get_system_status(boost::asio::thread_pool& blocking,
                                                               SystemSource source = {});

}  // namespace norvix
