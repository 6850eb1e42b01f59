// Waiting for a condition another thread brings about, bounded.
#pragma once

#include <chrono>
#include <thread>

namespace norvix::test {

// Polls `done` every 10 ms, at most `limit` / 10 ms times (a slow `done`
// stretches the wait); answers whether it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto polls = limit / std::chrono::milliseconds(10); polls > 0; --polls) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace norvix::test
