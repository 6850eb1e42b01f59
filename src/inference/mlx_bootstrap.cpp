/*
 * Registers the worker script and runtime folder for the process, then looks for a Python that can
 * import mlx_lm and installs into .venv when none passes. An install starts either from start-up
 * or from a user's reinstall, and the reinstall needs the registration done first. Both threaded
 * paths take one process-wide flag before the thread exists and move it into the job, so the flag
 * clears when the job is destroyed. Install failures on a thread reach the user through the log
 * and progress events, since the call that started them has already returned.
 */
#include "inference/mlx_bootstrap.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "inference/import_check_cache.h"
#include "inference/python_interpreter.h"
#include "inference/resident_worker.h"
#include "inference/venv_probes.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBootstrapTarget = "mlx_bootstrap";
constexpr std::string_view kModuleTarget = "tarvel::inference::bundled_runtime";
// Shown for both kinds of conflict: an install in this process (the flag) and one in another
// process (the folder lock).
constexpr const char* kAlreadyActive = "正在安装 MLX 环境，请等待当前任务结束后再试";

// Clears the install flag when the install it guards ends, whatever the path.
class ActiveFlagGuard {
 public:
  ActiveFlagGuard() = default;
  // The source is disarmed, so a moved-from guard clears nothing when it is destroyed and the
  // claim has one owner.
  ActiveFlagGuard(ActiveFlagGuard&& o) noexcept : armed_(std::exchange(o.armed_, false)) {}
  ActiveFlagGuard& operator=(ActiveFlagGuard&& o) noexcept {
    if (this != &o) {
      release();
      armed_ = std::exchange(o.armed_, false);
    }
    return *this;
  }
  ~ActiveFlagGuard() { release(); }
  // Takes the flag; nullopt when an install already holds it.
  static std::optional<ActiveFlagGuard> take() {
    bool expected = false;
    // Test and set are one atomic step, so of two threads arriving together just one gets a guard.
    if (!mlx_bootstrap_active().compare_exchange_strong(expected, true)) return std::nullopt;
    ActiveFlagGuard g;
    g.armed_ = true;
    return g;
  }

 private:
  void release() {
    if (std::exchange(armed_, false)) mlx_bootstrap_active().store(false);
  }
  bool armed_ = false;
};

// Entries are appended and never removed, so a registered stopper runs again on each later stop.
struct StopperList {
  std::mutex mu;
  std::vector<std::function<void()>> stoppers;
};
// Built on first use, so registering during static initialisation of another source file works
// too.
StopperList& stoppers() {
  static StopperList s;
  return s;
}

// What an install thread owns.
struct InstallJob {
  VenvInstallRequest request;
  // The job's own copy of the emitter. request.app is a plain pointer and has to point here while
  // the thread runs.
  std::optional<WindowEventEmitter> app;
  // Declared before the lock, so it is destroyed after it: by the time the flag is clear, this
  // job's folder lock is already free and the next request is not refused because of it.
  ActiveFlagGuard flag;
  std::unique_ptr<VenvInstallLock> lock;  // held from scheduling to the end (reinstall)
  bool deep_scan = false;
  std::string retry_message;
};

// The pointer leads into the optional itself, so it is valid only while that optional lives and
// keeps its value.
const WindowEventEmitter* handle(const std::optional<WindowEventEmitter>& app) { return app ? &*app : nullptr; }

// The closing flags are true, false for an error; "ready" sends true, true and the steps in
// between send false, false.
void emit_error(const WindowEventEmitter* app, const std::string& text) {
  emit_mlx_bootstrap_progress(app, "error", text, std::nullopt, true, false);
}

// Does not look for blank text, unlike vesmar_python below, which treats a blank value as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && is_valid_utf8(v);
}

std::optional<std::string> vesmar_python() {
  const char* v = std::getenv("VESMAR_PYTHON");
  if (!v || !is_valid_utf8(v) || trim(v).empty()) return std::nullopt;
  return std::string(trim(v));
}

// Starts `body` on a named thread that owns `job`; false when it cannot start.
bool start_install_thread(const char* name, std::unique_ptr<InstallJob> job,
                          void (*body)(InstallJob&), std::string& error) {
  try {
    // The closure owns the job, so lock and flag are freed when the body returns. If the thread
    // cannot be created, unwinding destroys the closure and frees them as well, and the caller has
    // nothing to undo. `name` is kept as a bare pointer and must outlive the thread; the callers
    // pass literals.
    std::thread t([name, body, owned = std::shared_ptr<InstallJob>(std::move(job))] {
      // Linux allows 15 characters plus the terminator. Both names in use are exactly 15 long; a
      // longer one would be rejected and the result is not checked.
      pthread_setname_np(pthread_self(), name);
      body(*owned);
    });
    t.detach();
    return true;
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
}

void background_mlx_bootstrap_thread(InstallJob& job) {
  const auto* app = handle(job.app);
  // The request arrives with a pointer to the emitter parameter of init_mlx_ipc_runtime, which may
  // be gone by now, so it is pointed at the job's copy before anything uses it.
  job.request.app = app;
  log::info(kModuleTarget, "MLX IPC: 后台准备虚拟环境（首次启动不阻塞主窗口）…");
  emit_mlx_bootstrap_progress(app, "bootstrap", "正在后台准备 Python 环境与依赖…", 12, false, false);
  auto done = ensure_venv_with_mlx(job.request);
  if (done) {
    log::info(kModuleTarget, "MLX IPC: 后台 venv 就绪");
  } else {
    log::error(kBootstrapTarget, "mlx_bootstrap ensure_venv_with_mlx failed (background)", {{"detail", done.error()}});
    log::warn(kModuleTarget, "MLX IPC 后台自动安装未完全成功（可在引导页或设置中重试）: " + done.error());
    emit_error(app, done.error());
  }
  // Reached on success and failure alike, because a failed install may have changed .venv too. The
  // flag is still held, so no other threaded install starts here before the caches are dropped.
  reset_python_runtime_caches();
}

void retry_mlx_bootstrap_thread(InstallJob& job) {
  const auto* app = handle(job.app);
  job.request.app = app;
  if (job.deep_scan) {
    // Runs on this thread because it probes several interpreters, and the caller of the reinstall
    // should not wait for that.
    const auto text = mlx_environment_diagnosis(job.request.chat_script, job.request.deadlines.probe);
    log::info(kBootstrapTarget, "mlx_environment_diagnosis (deep repair)\n" + text);
    // The log above gets the whole report, the event only its beginning.
    emit_mlx_bootstrap_progress(app, "deep_scan", std::string(utf8_prefix(text, 2000)), 8, false, false);
  }
  emit_mlx_bootstrap_progress(app, "retry", job.retry_message, 10, false, false);
  emit_mlx_bootstrap_progress(app, "bootstrap", "正在准备 Python 环境与依赖…", 12, false, false);
  // The job has held the folder lock since it was scheduled, hence the _locked variant.
  auto done = ensure_venv_with_mlx_locked(job.request);
  // Freed as soon as the install is over, so another process can start its own while the outcome
  // is still being reported here.
  job.lock.reset();
  if (done) {
    log::info(kModuleTarget, "MLX IPC: 重试安装成功");
  } else {
    log::error(kBootstrapTarget, "mlx_bootstrap ensure_venv_with_mlx failed (user retry)", {{"detail", done.error()}});
    log::warn(kModuleTarget, "MLX IPC: 重试安装仍失败: " + done.error());
    emit_error(app, done.error());
  }
  reset_python_runtime_caches();
}

// Logs a fixed English message and returns the user's text. The log call comes first because the
// text is moved away afterwards.
Status<std::string> refuse(const char* log_message, std::string text) {
  log::error(kBootstrapTarget, log_message, {{"detail", text}});
  return Err{std::move(text)};
}

}  // namespace

fs::path resolve_mlx_chat_script(const fs::path& resource_dir) {
  std::error_code ec;
  if (const char* v = std::getenv("VESMAR_MLX_SCRIPT"); v && is_valid_utf8(v)) {
    const fs::path p(std::string(trim(v)));
    // With an error_code, a path that cannot be examined counts as missing instead of throwing.
    if (!p.empty() && fs::exists(p, ec)) return p;
    // The variable does not change while the program runs: one warning is enough.
    static std::once_flag warned;
    if (!p.empty()) {
      std::call_once(warned, [&] {
        log::warn(kBootstrapTarget, "VESMAR_MLX_SCRIPT names a missing file; using the bundled worker script",
                  {{"path", p.string()}});
      });
    }
  }
  const fs::path nested = resource_dir / "resources/python/mlx_ipc_chat.py";
  const fs::path flat = resource_dir / "python/mlx_ipc_chat.py";
  if (fs::exists(nested, ec)) return nested;
  if (fs::exists(flat, ec)) return flat;
  // Neither file exists. Returning the preferred path anyway lets init_mlx_ipc_runtime name it in
  // its error.
  return nested;
}

Status<std::string> copy_requirements_to_user_data(const fs::path& chat_script, const fs::path& runtime_dir) {
  const auto dir = chat_script.parent_path();
  // A bare file name such as "mlx_ipc_chat.py" has an empty parent.
  if (dir.empty()) return Err{std::string("mlx_ipc_chat.py 无父目录")};
  std::error_code ec;
  fs::path source = dir / "requirements-ipc.txt";
  if (!fs::exists(source, ec)) source = dir / "requirements.txt";
  if (!fs::exists(source, ec)) return Err{"未找到 requirements-ipc.txt 或 requirements.txt（" + dir.string() + "）"};
  // Overwriting keeps the list in step with the one beside the script. The runtime folder must
  // already exist; nothing here creates it.
  fs::copy_file(source, runtime_dir / "requirements.txt", fs::copy_options::overwrite_existing, ec);
  if (ec) return Err{"复制依赖清单失败: " + ec.message()};
  return {};
}

Status<std::string> init_mlx_ipc_runtime(const fs::path& resource_dir, const fs::path& app_data_dir, bool blocking,
                                         std::optional<WindowEventEmitter> app, const VenvDeadlines& deadlines) {
  // A repeated call succeeds at once and starts no install.
  if (mlx_runtime()) return {};
  const auto script = resolve_mlx_chat_script(resource_dir);
  std::error_code ec;
  if (!fs::exists(script, ec)) return Err{"找不到 mlx_ipc_chat.py: " + script.string()};
  const auto runtime_dir = app_data_dir / "mlx-ipc-runtime";
  fs::create_directories(runtime_dir, ec);
  if (ec) return Err{ec.message()};
  if (auto copied = copy_requirements_to_user_data(script, runtime_dir); !copied) return copied;
  const auto* handle_ptr = handle(app);
  emit_mlx_bootstrap_progress(handle_ptr, "copy_requirements", "已复制依赖清单", 10, false, false);
  // Registration waits until script, folder and package list are in place, so a failure above
  // leaves the runtime unset and the call can be repeated. Two concurrent calls can both pass the
  // check at the top; the second to arrive here gets the error.
  if (!set_mlx_runtime(MlxRuntime{script.string(), runtime_dir.string()})) {
    return Err{std::string("MLX_RUNTIME 重复初始化")};
  }

  const auto checks = runtime_dir / "import-checks.json";
  // The user's own interpreter goes first. If it is set but cannot import mlx_lm, the search falls
  // through to .venv; both checks share the same record file.
  if (auto python = vesmar_python(); python && imports_mlx_lm_remembered(*python, checks, deadlines.probe)) {
    log::info(kModuleTarget, "MLX IPC: 环境变量 VESMAR_PYTHON 已可 import mlx_lm，跳过应用内 .venv 创建与 pip 安装");
    emit_mlx_bootstrap_progress(handle_ptr, "ready", "已使用 VESMAR_PYTHON（未使用应用内虚拟环境）", 100, true, true);
    return {};
  }
  const auto venv_python = runtime_dir / ".venv/bin/python3";
  if (fs::exists(venv_python, ec) && imports_mlx_lm_remembered(venv_python.string(), checks, deadlines.probe)) {
    log::info(kModuleTarget, "MLX IPC: 已存在可用 venv (" + venv_python.string() + ")");
    emit_mlx_bootstrap_progress(handle_ptr, "ready", "MLX Python 环境已就绪", 100, true, true);
    return {};
  }

  VenvInstallRequest request{runtime_dir, runtime_dir / "requirements.txt", handle_ptr, script.string(), false,
                             deadlines};
  if (blocking) {
    // A failed install is reported but still returns success: the result says that the runtime is
    // registered, not that MLX works, and a reinstall can be requested later.
    if (auto done = ensure_venv_with_mlx(request); !done) {
      log::error(kBootstrapTarget, "mlx_bootstrap ensure_venv_with_mlx failed (blocking)", {{"detail", done.error()}});
      log::warn(kModuleTarget, "MLX IPC 自动安装未完全成功（可稍后联网重试或手动 pip）: " + done.error());
      emit_error(handle_ptr, done.error());
    }
    return {};
  }
  auto flag = ActiveFlagGuard::take();
  // Not an error at start-up: the install already running does the work.
  if (!flag) {
    log::warn(kModuleTarget, "MLX IPC: 环境安装已在进行中，跳过重复后台任务");
    return {};
  }
  auto job = std::make_unique<InstallJob>();
  job->request = std::move(request);
  job->app = std::move(app);
  job->flag = std::move(*flag);
  std::string error;
  if (!start_install_thread("norvix-mlx-venv", std::move(job), background_mlx_bootstrap_thread, error)) {
    return Err{"无法启动 MLX venv 后台线程: " + error};
  }
  return {};
}

Status<std::string> schedule_mlx_bootstrap_user_install(std::optional<WindowEventEmitter> app,
                                                        bool remove_existing_venv, bool ignore_pip_index_env,
                                                        bool deep_scan, const VenvDeadlines& deadlines) {
  // Folder and script come from the registration, so init_mlx_ipc_runtime must have succeeded
  // before.
  const auto runtime = mlx_runtime();
  if (!runtime) {
    return refuse("schedule_mlx_bootstrap_user_install: runtime not initialized",
                  "MLX 运行时尚未初始化，请完全退出后重新打开应用");
  }
  // From here on, an early return frees the flag, and later the lock, through their destructors,
  // so a refused request does not block the next one.
  auto flag = ActiveFlagGuard::take();
  if (!flag) return refuse("schedule_mlx_bootstrap_user_install rejected (already active)", kAlreadyActive);
  const fs::path runtime_dir = runtime->runtime_dir;
  // Another process (the desktop or `vesm`) installing into this folder counts as active too.
  auto lock = VenvInstallLock::try_acquire(runtime_dir);
  if (!lock) return refuse("schedule_mlx_bootstrap_user_install rejected (already active)", kAlreadyActive);

  const auto venv = runtime_dir / ".venv";
  std::error_code ec;
  if (remove_existing_venv && fs::exists(venv, ec)) {
    // Flag and lock are both held by now, so no install that respects them writes into .venv while
    // it is deleted. Deleting in the calling thread lets the caller receive the error directly.
    stop_venv_children();
    fs::remove_all(venv, ec);
    if (ec) {
      return refuse("schedule_mlx_bootstrap_user_install: remove venv failed", "无法删除旧虚拟环境: " + ec.message());
    }
  }
  if (auto copied = copy_requirements_to_user_data(runtime->chat_script, runtime_dir); !copied) {
    return refuse("schedule_mlx_bootstrap_user_install: copy requirements failed", copied.error());
  }
  auto job = std::make_unique<InstallJob>();
  // The emitter pointer stays null until the thread sets it to the job's copy.
  job->request = VenvInstallRequest{runtime_dir, runtime_dir / "requirements.txt", nullptr, runtime->chat_script,
                                    ignore_pip_index_env, deadlines};
  job->app = std::move(app);
  job->flag = std::move(*flag);
  job->lock = std::move(lock);
  job->deep_scan = deep_scan;
  // deep_scan is tested first, so its text is used even when the old environment was removed as
  // well.
  job->retry_message = deep_scan              ? "深度处理：已分析本机环境（见下方详情），正在重建虚拟环境并安装依赖…"
                       : remove_existing_venv ? "已清除旧环境，正在重新安装依赖…"
                                              : "按默认流程重新安装 / 更新依赖（保留现有虚拟环境目录）…";
  std::string error;
  if (!start_install_thread("norvix-venv-fix", std::move(job), retry_mlx_bootstrap_thread, error)) {
    return refuse("schedule_mlx_bootstrap_user_install: spawn thread failed", "无法启动安装线程: " + error);
  }
  return {};
}

// The callable is kept for the rest of the process and runs on whichever thread stops the
// children, so what it captures must stay valid that long.
void register_venv_child_stopper(std::function<void()> stop) {
  std::lock_guard lock(stoppers().mu);
  stoppers().stoppers.push_back(std::move(stop));
}

void stop_venv_children() {
  std::vector<std::function<void()>> list;
  {
    std::lock_guard lock(stoppers().mu);
    // Copied so that the stoppers run without the mutex: one that registers another stopper would
    // otherwise deadlock, and a slow one would hold up registration.
    list = stoppers().stoppers;
  }
  // The resident worker goes first, then the others in the order they were registered.
  shutdown_resident_worker();
  for (auto& stop : list) stop();
}

std::string mlx_environment_diagnosis(const std::string& chat_script, std::chrono::milliseconds probe_deadline) {
  std::vector<std::string> lines;
  if (auto os = os_version_text()) lines.push_back("系统版本: " + *os);
  // Fixed text, like the platform tag requirement further down; neither is the result of a probe.
  lines.emplace_back("MLX 依赖策略: 统一主清单（需 pip 能解析 mlx≥0.30，解释器平台标签一般为 macosx_14+）");
  const auto dir = fs::path(chat_script).parent_path();
  std::error_code ec;
  if (!dir.empty()) {
    for (const char* name : {"python3.12", "python3"}) {
      lines.push_back(std::string("内嵌 runtime/bin/") + name + ": " +
                      (fs::exists(dir / "runtime/bin" / name, ec) ? "存在" : "缺失"));
    }
    std::size_t wheels = 0;
    // A missing wheels folder gives an empty iteration, so the count stays 0.
    for (const auto& entry : fs::directory_iterator(dir / "wheels", ec)) {
      if (entry.path().extension() == ".whl") ++wheels;
    }
    lines.push_back("应用内 wheels/ 中 .whl 数量: " + std::to_string(wheels) + "（>0 时可优先离线安装）");
  }
  lines.push_back(std::string("PIP_INDEX_URL 已在应用进程中设置: ") +
                  (env_set("PIP_INDEX_URL") ? "是（深度修复安装 pip 时会临时忽略）" : "否"));
  lines.push_back(std::string("PIP_EXTRA_INDEX_URL 已设置: ") +
                  (env_set("PIP_EXTRA_INDEX_URL") ? "是（深度修复时会临时忽略）" : "否"));
  lines.push_back(std::string("VESMAR_PYTHON 已设置: ") + (env_set("VESMAR_PYTHON") ? "是" : "否"));
  lines.emplace_back("解释器平台标签要求 macosx_14+（用于 mlx 0.30+）: 是");
  lines.emplace_back("候选解释器（仅列出 ≥3.10 的项）:");
  for (const auto& candidate : host_python_candidates(chat_script)) {
    // The deadline applies to each probe, not to the whole report, and a candidate can need two.
    // Interpreters that fail the version check are left out of the list.
    if (!probe_python_version_ok(candidate, probe_deadline)) continue;
    lines.push_back("  · " + candidate + " — " +
                    (probe_platform_tag_ok(candidate, probe_deadline) ? "标签符合" : "标签过旧"));
  }
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace norvix
