// One lock per model id for read-modify-write of its stored MLX profile, so
// the tuner's degrade and a benchmark's persist never undo each other.
// Process-wide; any thread. Hold it only around the load, change and save.
//
// Beside the lock each model keeps the number of times its profile was
// cleared in this process. A background writer that took the count when it
// decided to write, and compares it under the lock before saving, never
// brings back a profile the user cleared meanwhile.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace norvix {

std::unique_lock<std::mutex> lock_mlx_profile_for_update(const std::string& model_key);

// The model's clear count (0 until its first clear).
std::uint64_t mlx_profile_clear_count(const std::string& model_key);
// Adds one clear; the caller holds the model's lock.
void count_mlx_profile_clear(const std::string& model_key);

}  // namespace norvix
