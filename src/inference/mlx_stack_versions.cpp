/*
 * Finds out which versions of Python and the MLX packages an interpreter has by running a short
 * script in a child process and parsing the one JSON line it prints. A failure on the way, be it
 * the spawn, the deadline, the exit status or the parse, gives a result with every field empty and
 * no error.
 */
#include "inference/mlx_stack_versions.h"

#include <nlohmann/json.hpp>

#include "base/json_bounded.h"
#include "base/text.h"
#include "base/utf8.h"
#include "inference/python_interpreter.h"
#include "platform/process.h"

namespace norvix {
namespace {

// one() catches the exception for a package that is not installed and prints null, so one missing
// package does not hide the others. The keys printed here must match those the parser looks up;
// `mlx_lm` here is not the `mlxLm` written for the front end.
constexpr const char* kVersionsScript =
    "import json, sys, importlib.metadata as m\n"
    "def one(name):\n"
    "    try:\n"
    "        return m.version(name)\n"
    "    except Exception:\n"
    "        return None\n"
    "v = sys.version_info\n"
    "print(json.dumps({\"python\": \"%d.%d.%d\" % (v[0], v[1], v[2]), \"mlx\": one(\"mlx\"),\n"
    "                  \"mlx_lm\": one(\"mlx-lm\"), \"mlx_vlm\": one(\"mlx-vlm\"),\n"
    "                  \"transformers\": one(\"transformers\")}))\n";

// The probe prints one short line; anything longer is not ours.
constexpr std::size_t kMaxProbeOutput = 4096;

}  // namespace

MlxStackVersions parse_mlx_stack_versions_json(std::string_view text) {
  const auto doc = try_parse_json_bounded(trim(text), 2);
  if (!doc || !doc->is_object()) return {};
  const auto field = [&](const char* key) -> std::optional<std::string> {
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    const auto value = trim(it->get_ref<const std::string&>());
    if (value.empty()) return std::nullopt;
    return std::string(value);
  };
  // Positional initialisation: the order must follow the declaration of MlxStackVersions. The
  // values share one type, so a swapped pair would still compile.
  return {field("mlx"), field("mlx_lm"), field("python"), field("mlx_vlm"), field("transformers")};
}

nlohmann::ordered_json mlx_stack_versions_json(const MlxStackVersions& versions) {
  const auto value = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  return {{"python", value(versions.python)},
          {"mlx", value(versions.mlx)},
          {"mlxLm", value(versions.mlx_lm)},
          {"mlxVlm", value(versions.mlx_vlm)},
          {"transformers", value(versions.transformers)}};
}

// One deadline covers both reading the line and waiting for the exit. With 3000 ms and a line that
// arrives after 2800, about 200 ms remain for the exit.
MlxStackVersions probe_mlx_stack_versions_with(const std::string& python, std::chrono::milliseconds deadline) {
  SpawnOptions options;
  options.program = python;
  options.args = {"-c", kVersionsScript};
  options.environment = build_child_environment({});
  options.stdin_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  options.max_line_bytes = kMaxProbeOutput;
  auto child = ChildProcess::spawn(options);
  if (!child.ok()) return {};
  const auto until = std::chrono::steady_clock::now() + deadline;
  const auto line = (*child)->read_line_until(until);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // The remaining time can be negative once the deadline has passed, so it is raised to 0.
  const auto status = (*child)->wait_for(std::max(left, std::chrono::milliseconds(0)));
  // A readable line is not enough: the child must also have exited with success in time.
  if (!status || !status->success() || line.outcome != IoOutcome::Ok) return {};  // a hung probe is stopped by the destructor
  return parse_mlx_stack_versions_json(utf8_lossy(line.line));
}

MlxStackVersions probe_mlx_stack_versions(std::chrono::milliseconds deadline) {
  return probe_mlx_stack_versions_with(python_interpreter_path(), deadline);
}

}  // namespace norvix
