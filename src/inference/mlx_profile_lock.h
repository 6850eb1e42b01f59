// One lock per model id for read-modify-write of its stored MLX profile, so
// the tuner's degrade and a benchmark's persist never undo each other.
// Process-wide; any thread. Hold it only around the load, change and save.
#pragma once

#include <mutex>
#include <string>

namespace norvix {

std::unique_lock<std::mutex> lock_mlx_profile_for_update(const std::string& model_key);

}  // namespace norvix
