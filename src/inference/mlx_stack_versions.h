// The installed versions of the MLX packages `mlx` and `mlx-lm`, as the worker
// interpreter reports them. One blocking probe child per call, bounded by a
// deadline (killed and reaped past it); safe from any thread, so async code
// runs it on the blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace norvix {

struct MlxStackVersions {
  std::optional<std::string> mlx;
  std::optional<std::string> mlx_lm;
  bool operator==(const MlxStackVersions&) const = default;
};

inline constexpr std::chrono::seconds kStackVersionsProbeDeadline{30};

// Runs `python` with a short script printing the two versions, one a line;
// both absent when it cannot start, fails, or outlives the deadline.
MlxStackVersions probe_mlx_stack_versions_with(const std::string& python, std::chrono::milliseconds deadline);

// The same with the worker interpreter (resolve_python_interpreter).
MlxStackVersions probe_mlx_stack_versions(std::chrono::milliseconds deadline = kStackVersionsProbeDeadline);

}  // namespace norvix
