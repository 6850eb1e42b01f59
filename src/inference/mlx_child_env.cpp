#include "inference/mlx_child_env.h"

#include <atomic>

namespace norvix {
namespace {

// 0 stands for "not set": a thread count is always at least 1.
std::atomic<std::uint32_t> g_mlx_cpu_threads{0};

}  // namespace

void set_mlx_cpu_threads(std::uint32_t threads) {
  g_mlx_cpu_threads.store(threads == 0 ? 1 : threads, std::memory_order_relaxed);
}

std::optional<std::uint32_t> mlx_cpu_threads() {
  const std::uint32_t v = g_mlx_cpu_threads.load(std::memory_order_relaxed);
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace norvix
