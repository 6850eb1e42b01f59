// Which Python interpreter runs every worker child: chosen once (preferring
// one that imports mlx_lm) and then served from a process-wide cache until
// reset_python_runtime_caches empties it.
//
// Any thread may resolve; resolution is blocking (it starts probe children,
// each bounded by a deadline), so async callers run it on the blocking pool.
// One resolution probes at a time; callers that come meanwhile wait for it
// and take its answer.
// The cache is guarded by a generation counter: a resolution that began
// before a reset never stores its result after it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace norvix {

struct PythonInterpreterChoice {
  std::string path;  // absolute path or a bare name looked up on PATH
  bool mlx_lm_import_ok = false;
};

// Candidates in order, repeats removed: VESMAR_PYTHON (trimmed), the runtime
// folder's .venv, the chat script folder's .venv, /usr/bin/python3.x (newest
// first), python3, python.
std::vector<std::string> python_interpreter_candidates();

PythonInterpreterChoice resolve_python_interpreter();
std::string python_interpreter_path();
// The interpreter of a worker that needs mlx alone (the embedding worker):
// the chosen interpreter once it is known to import mlx_lm, else the first
// candidate that imports mlx, chosen once and cached beside it (same
// fallback, same reset); it never waits for an mlx_lm check.
std::string mlx_python_interpreter_path();
void reset_python_runtime_caches();

// Hook for the package-versions cache of the runtime report, emptied by the
// same reset (after the interpreter cache).
void set_stack_versions_cache_reset(void (*reset)());

// Bound of one import probe.
inline constexpr std::chrono::seconds kInterpreterProbeDeadline{60};

}  // namespace norvix
