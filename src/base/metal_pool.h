// The process-wide Metal memory-pool fraction: the share of memory the MLX
// runtime may take, 0.9 until set, always within 0.5..0.98 once set.
//
// It is never written into this process's environment; whoever starts an MLX
// child copies metal_memory_pool_size_text() into that child's environment as
// MLX_METAL_MEMORY_POOL_SIZE. Lock-free; safe from any thread.
#pragma once

#include <string>

namespace norvix {

inline constexpr double kDefaultMetalMemoryPoolFraction = 0.9;
inline constexpr double kMinMetalMemoryPoolFraction = 0.5;
inline constexpr double kMaxMetalMemoryPoolFraction = 0.98;
inline constexpr const char* kMetalMemoryPoolEnvVar = "MLX_METAL_MEMORY_POOL_SIZE";

// Clamps to 0.5..0.98 (a NaN leaves the value unchanged) and stores it.
void set_metal_memory_pool_fraction(double fraction);
double metal_memory_pool_fraction();
// The current fraction as the shortest decimal text that reads back ("0.9").
std::string metal_memory_pool_size_text();

}  // namespace norvix
