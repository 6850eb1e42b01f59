#include "server/http/blocking_pool.h"

#include <algorithm>
#include <thread>

namespace norvix {
namespace {

// Every pool is made on the first use of any, so whatever is made after that
// first use (the listener's reaper of connection pools) goes before them all.
struct Pools {
  static unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }
  static std::size_t body_threads() { return std::clamp(cores() / 4, 1u, 4u); }
  // Answers are CPU work alone: more threads than cores would only take turns.
  static std::size_t answer_threads() { return std::min(cores(), 16u); }

  boost::asio::thread_pool quick{std::clamp(cores(), 4u, 16u)};
  boost::asio::thread_pool held{std::clamp(cores(), 4u, 16u)};
  boost::asio::thread_pool body{body_threads()};
  boost::asio::thread_pool answer{answer_threads()};
  std::shared_ptr<AsyncSemaphore> body_places = AsyncSemaphore::create(body_threads());

  static Pools& get() {
    static Pools pools;
    return pools;
  }
};

}  // namespace

boost::asio::thread_pool& blocking_pool() { return Pools::get().quick; }

boost::asio::thread_pool& long_pool() { return Pools::get().held; }

std::size_t body_workers() { return Pools::body_threads(); }

std::size_t body_work_waiting() { return Pools::get().body_places->waiters(); }

namespace blocking_detail {

boost::asio::thread_pool& body_pool() { return Pools::get().body; }

const std::shared_ptr<AsyncSemaphore>& body_places() { return Pools::get().body_places; }

boost::asio::thread_pool& answer_pool() { return Pools::get().answer; }

}  // namespace blocking_detail

}  // namespace norvix
