#include "server/http/blocking_pool.h"

#include <algorithm>
#include <thread>

namespace norvix {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 4u, 16u));
  return pool;
}

}  // namespace norvix
