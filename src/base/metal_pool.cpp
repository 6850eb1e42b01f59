/*
 * Keeps one process-wide atomic double, which the setter bounds before storing and the readers
 * load.
 */
#include "base/metal_pool.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

namespace norvix {
namespace {

std::atomic<double>& cell() {
  static std::atomic<double> fraction{kDefaultMetalMemoryPoolFraction};
  return fraction;
}

}  // namespace

void set_metal_memory_pool_fraction(double fraction) {
  // std::clamp would hand a NaN through, since its comparisons with the bounds are all false.
  if (std::isnan(fraction)) return;
  cell().store(std::clamp(fraction, kMinMetalMemoryPoolFraction, kMaxMetalMemoryPoolFraction),
               std::memory_order_relaxed);
}

double metal_memory_pool_fraction() { return cell().load(std::memory_order_relaxed); }

std::string metal_memory_pool_size_text() {
  char buf[32];
  // 32 characters are enough for the shortest form of a double.
  const auto r = std::to_chars(buf, buf + sizeof buf, metal_memory_pool_fraction());
  return std::string(buf, r.ptr);
}

}  // namespace norvix
