#include "inference/mlx_stack_versions.h"

#include "base/text.h"
#include "inference/python_interpreter.h"
#include "platform/process.h"

namespace norvix {
namespace {

constexpr const char* kVersionsScript =
    "import importlib.metadata as m\n"
    "def one(name):\n"
    "    try:\n"
    "        return m.version(name)\n"
    "    except Exception:\n"
    "        return \"\"\n"
    "a = one(\"mlx\")\n"
    "b = one(\"mlx-lm\")\n"
    "print(a if a else \"\")\n"
    "print(b if b else \"\")\n";

std::optional<std::string> version_line(const LineResult& line) {
  if (line.outcome != IoOutcome::Ok) return std::nullopt;
  const auto t = trim(line.line);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

MlxStackVersions probe_mlx_stack_versions_with(const std::string& python, std::chrono::milliseconds deadline) {
  SpawnOptions options;
  options.program = python;
  options.args = {"-c", kVersionsScript};
  options.environment = build_child_environment({});
  options.stdin_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(options);
  if (!child.ok()) return {};
  const auto until = std::chrono::steady_clock::now() + deadline;
  const auto first = (*child)->read_line_until(until);
  const auto second = (*child)->read_line_until(until);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  const auto status = (*child)->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status || !status->success()) return {};  // a hung probe is stopped by the destructor
  return {version_line(first), version_line(second)};
}

MlxStackVersions probe_mlx_stack_versions(std::chrono::milliseconds deadline) {
  return probe_mlx_stack_versions_with(python_interpreter_path(), deadline);
}

}  // namespace norvix
