/*
 * Brings the Python virtual environment in the runtime folder to a state where mlx_lm can be
 * imported. A file lock keeps processes from installing at the same time; the locked routine then
 * removes an environment with an unsuitable interpreter, returns early if the import already
 * works, and otherwise creates what is missing, runs pip and tests the import. Each pip step tries
 * a folder of wheels first, when there is one, and then the network. Steps report progress as they
 * start, and failures come back as text for the user.
 */
#include "inference/venv_install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "inference/venv_probes.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using Millis = std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "mlx_bootstrap";
// Lies beside .venv, not in it, so deleting the environment leaves the held lock file alone.
constexpr const char* kLockFile = ".install.lock";

// With no standard input, a child that asks a question reads end of file instead of waiting until
// its deadline.
SpawnOptions python_child(const std::string& python, std::vector<std::string> args) {
  SpawnOptions options;
  options.program = python;
  options.args = std::move(args);
  options.environment = clean_python_environment();
  options.stdin_mode = StdioMode::Null;
  return options;
}

// For steps still under way: both closing flags are false. The two successful ends call the
// emitter directly with true.
void progress(const VenvInstallRequest& r, const char* phase, std::string detail, std::uint8_t percent) {
  emit_mlx_bootstrap_progress(r.app, phase, std::move(detail), percent, false, false);
}

// A folder holding at least one entry whose extension is exactly "whl".
bool has_wheels(const fs::path& dir) {
  // The error_code overloads turn a missing or unreadable folder into false. Subfolders aren't
  // searched, and the match is case-sensitive, so "a.WHL" doesn't count.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".whl") return true;
  }
  return false;
}

// The environment variable wins over the "wheels" folder beside the chat script, but only if its
// folder holds a wheel; otherwise the search goes on to the bundled one.
std::optional<fs::path> choose_wheels_dir(const std::string& chat_script) {
  if (const char* raw = std::getenv("VESMAR_WHEELS_DIR")) {
    const fs::path dir(std::string(trim(raw)));
    if (!dir.empty() && has_wheels(dir)) {
      log::info(kLogTarget, "MLX IPC: 使用 VESMAR_WHEELS_DIR 作为内置 wheel 目录 (" + dir.string() + ")");
      return dir;
    }
  }
  const auto bundled = fs::path(chat_script).parent_path() / "wheels";
  // With an empty script path `bundled` would be the relative path "wheels", looked up in the
  // working directory, so it is tested only for a non-empty one.
  if (!chat_script.empty() && has_wheels(bundled)) {
    log::info(kLogTarget, "MLX IPC: 使用应用包内 wheel 目录 (" + bundled.string() + ")");
    return bundled;
  }
  return std::nullopt;
}

Status<std::string> create_venv(const VenvInstallRequest& r, const fs::path& venv) {
  progress(r, "venv_create", "正在创建 Python 虚拟环境…", 30);
  auto host = resolve_host_python_for_venv(r.chat_script, r.deadlines.probe);
  if (!host) return Err{std::move(host).error()};
  log::info(kLogTarget, "MLX IPC: 创建虚拟环境（宿主: " + *host + "）…");
  if (!is_valid_utf8(venv.string())) return Err{std::string("venv 路径无效")};
  auto options = python_child(*host, {"-m", "venv", venv.string()});
  // The child runs in the runtime folder: it is given absolute paths only.
  auto run = run_captured(options, r.deadlines.venv);
  // An error here means the run gave no exit status to judge; a child that ran and failed is
  // handled below.
  if (!run) return Err{std::move(run).error()};
  if (!run->status.success()) {
    std::string text = "命令失败: " + *host + " -m venv " + venv.string();
    // Both streams are searched, so the hint about the missing package appears whichever one
    // Python wrote to.
    const auto output = run->err + run->out;
    if (output.find("ensurepip") != std::string::npos) {
      text += "\n缺少 venv/ensurepip 模块（Debian/Ubuntu 请先安装 python3-venv：sudo apt install python3-venv）";
    }
    return Err{std::move(text)};
  }
  return {};
}

// With wheels in /w and the tail "-r req.txt" the command is "-m pip install -U --no-index
// --find-links /w -r req.txt". --no-index keeps pip off the network, so a package missing from the
// folder fails the whole run and the caller can fall back.
std::vector<std::string> pip_install(const std::optional<fs::path>& wheels, std::vector<std::string> tail) {
  std::vector<std::string> args = {"-m", "pip", "install", "-U"};
  if (wheels) {
    args.insert(args.end(), {"--no-index", "--find-links", wheels->string()});
  }
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// What pip says when it cannot reach the package index (urllib3's connection
// errors, shown when it retries) or found no version at all (all it says
// without retries).
constexpr std::string_view kIndexUnreachableMarkers[] = {
    "Failed to establish a new connection", "NewConnectionError", "Temporary failure in name resolution",
    "Name or service not known", "Network is unreachable", "ConnectTimeoutError", "ProxyError",
    "Could not fetch URL", "connection broken by", "(from versions: none)",
};

constexpr std::string_view kIndexUnreachableLead =
    "The package index could not be reached or offered no version of the packages; for an offline install, set "
    "VESMAR_WHEELS_DIR to a folder of wheel (.whl) files (see the README). / 无法连接软件包索引或索引中没有这些软件包；"
    "离线安装请将 VESMAR_WHEELS_DIR 设为存放 wheel（.whl）文件的文件夹（见 README）。";

// One sentence in front of pip's output when the index could not be reached:
// an offline install needs a folder of wheels.
std::string index_unreachable_lead(std::string_view pip_output) {
  for (const auto marker : kIndexUnreachableMarkers) {
    if (pip_output.find(marker) != std::string_view::npos) {
      return std::string(kIndexUnreachableLead) + "\n\n";
    }
  }
  // Empty when no marker matches, so the caller can put the result in front of its message without
  // a test.
  return {};
}

// The two parts of the report on an import that failed after the install.
std::string import_failure_details(const CapturedRun& run, const std::string& python, Millis deadline) {
  std::string first;
  // The error stream is preferred because Python writes its traceback there; standard output comes
  // next, and the exit status last, as "Some(1)" for code 1 or "None" without a code.
  if (const auto err = trim(run.err); !err.empty()) {
    first = err;
  } else if (const auto out = trim(run.out); !out.empty()) {
    first = out;
  } else {
    first = "进程退出码 " + (run.status.code ? "Some(" + std::to_string(*run.status.code) + ")" : std::string("None"));
  }
  auto show = run_captured(python_child(python, {"-m", "pip", "show", "mlx-lm"}), deadline);
  std::string second = "pip show mlx-lm: （无输出，可能未安装）";
  // A failed or empty "pip show" isn't an error of its own: the default text above stays.
  if (show && show->status.success()) {
    // Invalid bytes are replaced before the text is shortened, so the cut is made on valid UTF-8.
    const auto text = utf8_lossy(trim(show->out));
    if (!text.empty()) second = "pip show mlx-lm:\n" + std::string(utf8_prefix(text, 1200));
  }
  return utf8_lossy(first) + "\n---\n" + second;
}

}  // namespace

// Null means the lock is held elsewhere or the file couldn't be opened; a failure to create the
// folder shows up as the latter. The kernel drops the lock when its holder exits, so a leftover
// file from a crash blocks nobody.
std::unique_ptr<VenvInstallLock> VenvInstallLock::try_acquire(const fs::path& runtime_dir) {
  std::error_code ec;
  fs::create_directories(runtime_dir, ec);
  // Without O_CLOEXEC the Python children would inherit the descriptor, and one that outlived this
  // process would keep the lock held.
  const int fd = ::open((runtime_dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<VenvInstallLock>(new VenvInstallLock(fd));
}

// Tries at least once, even with a wait of zero, and can overrun by about one pause. A wait of 500
// ms tries at roughly 0, 200, 400 and 600 ms, then gives up.
std::unique_ptr<VenvInstallLock> VenvInstallLock::acquire(const fs::path& runtime_dir, Millis wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto lock = try_acquire(runtime_dir)) return lock;
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(Millis(200));
  }
}

// The file stays on disk: deleting it would let one process hold a lock on the removed file while
// another locks a new one.
VenvInstallLock::~VenvInstallLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

Status<std::string> ensure_venv_with_mlx(const VenvInstallRequest& r) {
  // A first attempt without waiting, so the message about another process is shown only when there
  // is something to wait for.
  auto lock = VenvInstallLock::try_acquire(r.runtime_dir);
  if (!lock) {
    progress(r, "venv_check", "另一个进程正在安装 MLX 环境，等待其完成…", 20);
    log::info(kLogTarget, "MLX IPC: 另一个进程正在安装 .venv，等待其完成");
    lock = VenvInstallLock::acquire(r.runtime_dir, r.deadlines.lock_wait);
    if (!lock) return Err{"等待另一个进程安装 MLX 环境超时: " + (r.runtime_dir / kLockFile).string()};
  }
  // The full check runs after a wait too: if the other process succeeded, the import probe finds
  // its environment and returns early. `lock` is released only after this call has finished.
  return ensure_venv_with_mlx_locked(r);
}

// The caller must hold the install lock for the whole call, because .venv may be deleted and
// rebuilt here.
Status<std::string> ensure_venv_with_mlx_locked(const VenvInstallRequest& r) {
  const fs::path venv = r.runtime_dir / ".venv";
  const fs::path python = venv / "bin/python3";
  const auto& d = r.deadlines;
  std::error_code ec;
  progress(r, "venv_check", "检查虚拟环境与 mlx_lm …", 20);

  // Order matters: the platform probe starts the interpreter, so it runs only when that exists and
  // its path is valid UTF-8. A failed probe removes the whole environment, since pip can't change
  // the interpreter it was built with.
  if (fs::exists(venv, ec) && fs::exists(python, ec) &&
      (!is_valid_utf8(python.string()) || !probe_platform_tag_ok(python.string(), d.probe))) {
    log::warn(kLogTarget,
              "MLX IPC: 删除旧 .venv（解释器平台标签为 macosx_13 等，pip 无法解析 mlx≥0.30.4），将用其他解释器重建");
    fs::remove_all(venv, ec);
  }
  // A working import is enough: pip isn't run, and installed packages keep their versions.
  if (fs::exists(python, ec) && probe_imports_mlx_lm(python.string(), d.probe)) {
    log::info(kLogTarget, "MLX IPC: 已存在可用 venv (" + python.string() + ")");
    emit_mlx_bootstrap_progress(r.app, "ready", "环境已就绪", 100, true, true);
    return {};
  }
  // True on a first run and after the removal above. An environment that merely fails the import
  // is kept, and the pip steps below try to repair it.
  if (!fs::exists(venv, ec)) {
    if (auto created = create_venv(r, venv); !created) return created;
  }
  if (!fs::exists(python, ec)) return Err{"venv 创建后未找到解释器: " + python.string()};

  const auto wheels = choose_wheels_dir(r.chat_script);
  progress(r, "pip_upgrade", "正在更新 pip / setuptools / wheel…", 45);
  log::info(kLogTarget, "MLX IPC: 升级 pip 并安装 mlx / mlx-lm（首次可能需数分钟）…");
  const std::vector<std::string> tools(std::begin(kPinnedPackagingTools), std::end(kPinnedPackagingTools));
  bool tools_done = false;
  if (wheels) {
    auto offline = run_pip_command(python.string(), pip_install(wheels, tools), r.deep_repair, d.pip);
    tools_done = offline.ok();
    if (!tools_done) log::warn(kLogTarget, "离线升级 pip/setuptools/wheel 失败，将尝试联网: " + offline.error());
  }
  // The result is dropped on purpose: the pip already present may still manage the packages, and
  // if it can't, the install step below reports the error.
  if (!tools_done) (void)run_pip_command(python.string(), pip_install(std::nullopt, tools), r.deep_repair, d.pip);

  progress(r, "pip_install",
           wheels ? "正在从应用内置软件包安装依赖（优先离线，失败则改用网络）…"
                  : "正在安装 mlx / mlx-lm（首次可能需数分钟，请保持网络畅通）…",
           65);
  if (!is_valid_utf8(r.requirements.string())) return Err{std::string("requirements 路径无效")};
  const std::vector<std::string> list = {"-r", r.requirements.string()};
  bool installed = false;
  // An offline failure is only logged, because the online run below repeats the full requirements
  // list.
  if (wheels) {
    auto offline = run_pip_command(python.string(), pip_install(wheels, list), r.deep_repair, d.pip);
    installed = offline.ok();
    if (!installed) log::warn(kLogTarget, "内置 wheel 离线安装失败，将改从 PyPI 拉取（需网络）: " + offline.error());
  }
  if (!installed) {
    auto online = run_pip_command(python.string(), pip_install(std::nullopt, list), r.deep_repair, d.pip);
    if (!online) {
      return Err{index_unreachable_lead(online.error()) + "pip install -r requirements 失败: " + online.error() +
                 "\n若提示依赖冲突，请退出应用后删除目录 " + venv.string() + " 再启动（会重建虚拟环境）。"};
    }
  }

  progress(r, "verify", "正在验证 mlx_lm 导入…", 90);
  // pip's success doesn't prove that the packages load, so a fresh interpreter imports mlx_lm. The
  // run is captured here, unlike in the earlier probe, because its output goes into the failure
  // report.
  auto check = run_captured(python_child(python.string(), {"-c", "import mlx_lm"}), d.probe);
  if (check && check->status.success()) {
    log::info(kLogTarget, "MLX IPC: venv 就绪 (" + python.string() + ")");
    emit_mlx_bootstrap_progress(r.app, "done", "MLX 环境就绪", 100, true, true);
    return {};
  }
  // If the child gave no result at all, its run error takes the place of the traceback and package
  // details.
  const auto details = check ? import_failure_details(*check, python.string(), d.probe) : check.error();
  return Err{"安装完成后仍无法 import mlx_lm。Python 报错与包信息如下：\n\n" + details + "\n\n若反复出现，请完全退出应用后删除目录 " +
             venv.string() + " 再启动，或使用设置中的「深度处理环境」。"};
}

}  // namespace norvix
