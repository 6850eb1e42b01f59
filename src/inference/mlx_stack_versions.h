// The installed versions of the Python side of MLX (the interpreter itself and
// the packages mlx, mlx-lm, mlx-vlm and transformers), as the worker
// interpreter reports them. One blocking probe child per call, bounded by a
// deadline (killed and reaped past it); safe from any thread, so async code
// runs it on the blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace norvix {

struct MlxStackVersions {
  std::optional<std::string> mlx;
  std::optional<std::string> mlx_lm;
  std::optional<std::string> python;
  std::optional<std::string> mlx_vlm;
  std::optional<std::string> transformers;
  bool operator==(const MlxStackVersions&) const = default;
};

inline constexpr std::chrono::seconds kStackVersionsProbeDeadline{30};

// Reads the probe's output: one JSON object with the keys python, mlx, mlx_lm,
// mlx_vlm and transformers (text or null). All absent when the text is not
// such an object.
MlxStackVersions parse_mlx_stack_versions_json(std::string_view text);

// The versions as the runtime report writes them: python, mlx, mlxLm, mlxVlm,
// transformers (null when absent).
nlohmann::ordered_json mlx_stack_versions_json(const MlxStackVersions& versions);

// Runs `python` with a short script printing the versions as one JSON object;
// all absent when it cannot start, fails, prints something else, or outlives
// the deadline.
MlxStackVersions probe_mlx_stack_versions_with(const std::string& python, std::chrono::milliseconds deadline);

// The same with the worker interpreter (resolve_python_interpreter).
MlxStackVersions probe_mlx_stack_versions(std::chrono::milliseconds deadline = kStackVersionsProbeDeadline);

}  // namespace norvix
