// Child processes of the environment install: the interpreter probes, pip
// runs, and the choice of the host interpreter that creates ".venv".
//
// Every child has a deadline; past it the child's group is stopped (SIGTERM,
// grace, SIGKILL) and reaped, and its output is drained while it runs so it
// can never block on a full pipe. Blocking; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace norvix {

struct CapturedRun {
  ExitStatus status;
  std::string out;  // standard output, at most its last 1 MiB
  std::string err;  // standard error, at most its last 64 KiB
};

// Runs the child with stdout and stderr piped; fails with a text when it
// cannot start ("无法执行 {}: {}") or outlives the deadline.
Result<CapturedRun, std::string> run_captured(SpawnOptions options, Millis deadline);

// The current environment without PYTHONHOME and PYTHONPATH (and, for a deep
// repair, without PIP_INDEX_URL and PIP_EXTRA_INDEX_URL).
std::vector<std::string> clean_python_environment(bool drop_pip_index = false);

bool probe_python_version_ok(const std::string& python, Millis deadline);
bool probe_platform_tag_ok(const std::string& python, Millis deadline);
bool probe_imports_mlx_lm(const std::string& python, Millis deadline);
// mlx alone (its compiled core), what a worker needs that runs no mlx_lm code.
bool probe_imports_mlx(const std::string& python, Millis deadline);
// The trimmed sys.executable of the interpreter, or an error text.
Result<std::string, std::string> interpreter_sys_executable(const std::string& python, Millis deadline);
// The operating system's version text (PRETTY_NAME of /etc/os-release).
std::optional<std::string> os_version_text();

// pip's standard output on success; "pip: {}" with its trimmed standard
// error on another exit, "pip 调用失败: {}" when it cannot start or outlives
// the deadline.
Result<std::string, std::string> run_pip_command(const std::string& python, const std::vector<std::string>& args,
                                                 bool deep_repair, Millis deadline);

// Host interpreters for ".venv", in order: the embedded runtime beside the
// chat script, python3.13 … python3.11 in /usr/local/bin and /usr/bin, the
// same names on PATH, then python3.
std::vector<std::string> host_python_candidates(const std::string& chat_script);
// VESMAR_PYTHON alone when set, else the first candidate passing both probes.
Result<std::string, std::string> resolve_host_python_for_venv(const std::string& chat_script, Millis probe_deadline);

}  // namespace norvix
