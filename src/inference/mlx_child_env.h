// Process-wide cell for the MLX thread count handed to Python children.
//
// Model registration writes it; whoever starts a Python child copies it into
// that child's own environment as MLX_CPU_THREADS (the process environment is
// never changed once threads run). Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace norvix {

void set_mlx_cpu_threads(std::uint32_t threads);
// None until a model has been registered.
std::optional<std::uint32_t> mlx_cpu_threads();

}  // namespace norvix
