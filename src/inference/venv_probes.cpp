/*
 * Runs short Python child processes to learn about interpreters, drives pip, and picks the
 * interpreter that will create the virtual environment. Checks that need just an exit code go
 * through probe_exit_ok; calls whose output matters go through run_captured, which serves
 * interpreter_sys_executable and run_pip_command. resolve_host_python_for_venv ties these
 * together, testing version before platform tag for the override or for each candidate in turn. No
 * result is cached, so every call starts its children again.
 */
#include "inference/venv_probes.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/small_file.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStdoutKeep = 1 << 20;
constexpr std::string_view kLogTarget = "mlx_bootstrap";

constexpr const char* kPlatformTagScript =
    "import re, sys, sysconfig\n"
    "p = sysconfig.get_platform()\n"
    "m = re.match(r\"macosx_(\\d+)_(\\d+)\", p)\n"
    "sys.exit(0 if not p.startswith(\"macosx\") or not m or int(m.group(1)) >= 14 else 1)\n";

// Folds a failed spawn, a missed deadline and a nonzero exit into one false, so callers cannot
// tell them apart. All three streams are null because the answer is the exit code alone, which
// leaves no pipe to drain.
bool probe_exit_ok(const std::string& python, const char* script, std::vector<std::string> environment,
                   Millis deadline) {
  SpawnOptions options;
  options.program = python;
  options.args = {"-c", script};
  options.environment = std::move(environment);
  options.stdin_mode = options.stdout_mode = options.stderr_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(options);
  if (!child.ok()) return false;
  auto status = (*child)->wait_for(deadline);
  return status && status->success();  // a hung probe is stopped by the destructor
}

}  // namespace

Result<CapturedRun, std::string> run_captured(SpawnOptions options, Millis deadline) {
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  auto child = ChildProcess::spawn(options);
  if (!child.ok()) return Err{"无法执行 " + options.program + ": " + child.error()};
  // One end point covers both reading and waiting: with a 60 s deadline, a child that closes
  // stdout after 59 s has about 1 s left to exit.
  const auto until = std::chrono::steady_clock::now() + deadline;
  CapturedRun run;
  char buffer[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    if (left <= Millis(0)) break;
    const auto r = (*child)->read_some(buffer, sizeof buffer, left);
    // End of output, a timeout and a read error all leave the loop here; the wait below decides
    // whether the run succeeded.
    if (r.outcome != IoOutcome::Ok) break;
    run.out.append(buffer, r.bytes);
    // Drops the oldest bytes, since the end of a long log matters more. A full buffer plus an
    // 8192-byte read loses its first 8192 bytes, which may split a multi-byte character.
    if (run.out.size() > kStdoutKeep) run.out.erase(0, run.out.size() - kStdoutKeep);
  }
  const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
  // Clamped to zero because the deadline may have passed while reading; a child that has already
  // exited can then still yield its status.
  auto status = (*child)->wait_for(std::max(left, Millis(0)));
  if (!status) {
    (*child)->terminate();
    return Err{options.program + " 超过时限（" + std::to_string(deadline.count() / 1000) + " 秒）未结束，已终止"};
  }
  run.status = *status;
  run.err = (*child)->stderr_text(Millis(2000));
  return run;
}

std::vector<std::string> clean_python_environment(bool drop_pip_index) {
  std::vector<std::string> unset = {"PYTHONHOME", "PYTHONPATH"};
  if (drop_pip_index) {
    unset.emplace_back("PIP_INDEX_URL");
    unset.emplace_back("PIP_EXTRA_INDEX_URL");
  }
  return build_child_environment({}, unset);
}

bool probe_python_version_ok(const std::string& python, Millis deadline) {
  return probe_exit_ok(python, "import sys; sys.exit(0 if sys.version_info >= (3, 10) else 1)",
                       build_child_environment({}), deadline);
}

bool probe_platform_tag_ok(const std::string& python, Millis deadline) {
  return probe_exit_ok(python, kPlatformTagScript, build_child_environment({}), deadline);
}

bool probe_imports_mlx_lm(const std::string& python, Millis deadline) {
  // Uses the cleaned environment, so a package reachable just through the caller's PYTHONPATH does
  // not count as installed for this interpreter.
  return probe_exit_ok(python, "import mlx_lm", clean_python_environment(), deadline);
}

bool probe_imports_mlx(const std::string& python, Millis deadline) {
  return probe_exit_ok(python, "import mlx.core", clean_python_environment(), deadline);
}

Result<std::string, std::string> interpreter_sys_executable(const std::string& python, Millis deadline) {
  SpawnOptions options;
  options.program = python;
  options.args = {"-c", "import sys; print(sys.executable)"};
  options.environment = build_child_environment({});
  options.stdin_mode = StdioMode::Null;
  auto run = run_captured(options, deadline);
  if (!run) return Err{std::move(run).error()};
  if (!run->status.success()) return Err{"无法解析 " + python + " 的 sys.executable"};
  // print adds a newline, which must go before the text can serve as a path. Python leaves
  // sys.executable empty when it cannot determine its own location, hence the check that follows.
  const auto path = trim(run->out);
  if (path.empty()) return Err{std::string("sys.executable 为空")};
  return std::string(path);
}

std::optional<std::string> os_version_text() {
  std::istringstream in(platform::read_small_file_or_none("/etc/os-release", platform::kMaxSystemFileBytes).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=", so PRETTY_NAME="Debian GNU/Linux 12" yields Debian
    // GNU/Linux 12. Just a surrounding pair of double quotes is removed; escapes inside stay as
    // written.
    auto value = std::string(trim(line.substr(12)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// args reach the interpreter unchanged, so the caller must supply the part that selects pip, such
// as "-m pip". On a nonzero exit the captured stdout is discarded and the error carries stderr
// alone.
Result<std::string, std::string> run_pip_command(const std::string& python, const std::vector<std::string>& args,
                                                 bool deep_repair, Millis deadline) {
  SpawnOptions options;
  options.program = python;
  options.args = args;
  options.environment = clean_python_environment(deep_repair);
  options.stdin_mode = StdioMode::Null;
  auto run = run_captured(options, deadline);
  if (!run) return Err{"pip 调用失败: " + run.error()};
  if (!run->status.success()) return Err{"pip: " + std::string(trim(run->err))};
  return utf8_lossy(run->out);
}

std::vector<std::string> host_python_candidates(const std::string& chat_script) {
  std::vector<std::string> out;
  std::error_code ec;
  const auto runtime = fs::path(chat_script).parent_path() / "runtime";
  for (const char* name : {"bin/python3.12", "bin/python3"}) {
    const auto p = runtime / name;
    // An empty chat_script would turn runtime into a path relative to the working directory, so it
    // contributes nothing.
    if (!chat_script.empty() && fs::exists(p, ec)) out.push_back(p.string());
  }
  static constexpr const char* kNames[] = {"python3.13", "python3.12", "python3.11"};
  for (const char* dir : {"/usr/local/bin", "/usr/bin"}) {
    for (const char* name : kNames) {
      const auto p = fs::path(dir) / name;
      if (fs::exists(p, ec)) out.push_back(p.string());
    }
  }
  // Bare names are added without an existence check; one that is not on PATH simply fails its
  // version probe. The same interpreter can appear twice, once by full path and once by name.
  for (const char* name : kNames) out.emplace_back(name);
  out.emplace_back("python3");
  return out;
}

Result<std::string, std::string> resolve_host_python_for_venv(const std::string& chat_script, Millis probe_deadline) {
  // A blank value or one that is not valid UTF-8 counts as unset. Any other value is binding: if
  // it fails a probe, the error is returned and no candidate is tried.
  if (const char* raw = std::getenv("VESMAR_PYTHON"); raw && is_valid_utf8(raw) && !trim(raw).empty()) {
    const std::string value = std::string(trim(raw));
    std::error_code ec;
    if (fs::exists(value, ec)) {
      if (!probe_python_version_ok(value, probe_deadline))
        return Err{std::string("VESMAR_PYTHON 指向的解释器版本需 ≥ 3.10，或路径无效。")};
      // An existing path is returned as the user wrote it, whereas a command name is resolved
      // below to the interpreter's sys.executable.
      if (probe_platform_tag_ok(value, probe_deadline)) return value;
      return Err{std::string(
          "VESMAR_PYTHON 指向的解释器平台标签过旧（sysconfig 为 macosx_13_* 或更早），pip 无法安装 mlx≥0.30.4。"
          "请把 VESMAR_PYTHON 设为 Python ≥ 3.10 的其他解释器，或清空该环境变量以自动探测。")};
    }
    if (!probe_python_version_ok(value, probe_deadline))
      return Err{std::string("VESMAR_PYTHON 未指向可用解释器（需已安装且版本 ≥ 3.10，或在 PATH 中）。")};
    if (!probe_platform_tag_ok(value, probe_deadline))
      return Err{std::string(
          "VESMAR_PYTHON 在 PATH 中的解释器平台标签过旧，无法安装 mlx 0.30+。请改用 Python ≥ 3.10 的其他解释器，或清空 "
          "VESMAR_PYTHON。")};
    return interpreter_sys_executable(value, probe_deadline);
  }
  // The deadline applies to each child separately, so with 60 s a single candidate may take up to
  // 180 s for two probes and the lookup.
  for (const auto& candidate : host_python_candidates(chat_script)) {
    if (!probe_python_version_ok(candidate, probe_deadline)) continue;
    if (!probe_platform_tag_ok(candidate, probe_deadline)) {
      log::warn(kLogTarget, "MLX IPC: 跳过 " + candidate + "（sysconfig 平台为 macosx_13 等，与 mlx 0.30+ 官方 wheel 不兼容）");
      continue;
    }
    auto host = interpreter_sys_executable(candidate, probe_deadline);
    if (host) log::info(kLogTarget, "MLX IPC: 使用宿主 Python 创建 venv: " + *host);
    // The first candidate to pass both probes ends the search, even when its sys.executable lookup
    // fails; that error is then the result.
    return host;
  }
  return Err{std::string(
      "未找到可用于 MLX 的 Python（需 Python ≥ 3.10 与 venv 模块）：在 Debian/Ubuntu 上运行 sudo apt install python3 "
      "python3-venv，或把 VESMAR_PYTHON 设为这样的解释器。 No Python for MLX was found (Python ≥ 3.10 with the venv "
      "module is needed): on Debian/Ubuntu run sudo apt install python3 python3-venv, or set VESMAR_PYTHON to such an "
      "interpreter.")};
}

}  // namespace norvix
