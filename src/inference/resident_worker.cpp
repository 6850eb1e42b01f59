#include "inference/resident_worker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json_bounded.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "inference/checkpoint_kind.h"
#include "inference/ipc_errors.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_profile.h"
#include "inference/mlx_runtime.h"
#include "inference/python_interpreter.h"
#include "inference/resident_owner.h"
#include "inference/subprocess_worker.h"
#include "inference/worker_exchanges.h"
#include "inference/worker_exit_watch.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPingLine = "{\"op\":\"ping\"}\n";
constexpr std::string_view kShutdownLine = "{\"op\":\"shutdown\"}\n";
constexpr std::uint32_t kStreakLimit = 2;
constexpr milliseconds kShutdownWait{5000};
constexpr milliseconds kBrokenShutdownWait{200};
// A ping answers at once from an idle worker: one silent this long is not
// trusted with a request, whatever the read time-out of a generation is.
constexpr milliseconds kPingBound{5000};

constexpr std::array<std::string_view, 12> kVlmPathMarkers = {
    "qwen2-vl", "qwen2.5-vl", "qwen-vl", "llava",  "mllama", "minicpm-v",
    "internvl", "paligemma",  "smolvlm", "cogvlm", "vision", "vlm"};

// A first-come-first-served lock whose waiters can give up at a deadline.
class FairSlotLock {
 public:
  bool lock_until(Clock::time_point deadline, const std::atomic<bool>* cancelled, const std::atomic<bool>* unloaded) {
    std::unique_lock l(mutex_);
    const std::uint64_t ticket = next_++;
    ++waiting_;
    for (;;) {
      if (serving_ == ticket) {
        --waiting_;
        return true;
      }
      const auto now = Clock::now();
      if (now >= deadline || (cancelled && cancelled->load()) || (unloaded && unloaded->load())) {
        abandoned_.insert(ticket);
        --waiting_;
        return false;
      }
      // A wait without a deadline still wakes now and then, so no far-off
      // time point reaches the clock's arithmetic.
      cv_.wait_until(l, std::min(deadline, now + (cancelled || unloaded ? kCancelCheck : kIdleWake)));
    }
  }
  std::size_t waiting() {
    std::lock_guard l(mutex_);
    return waiting_;
  }
  // Held, or wanted by a caller that has not given up yet.
  bool busy() {
    std::lock_guard l(mutex_);
    return serving_ != next_;
  }
  void unlock() {
    {
      std::lock_guard l(mutex_);
      ++serving_;
      while (abandoned_.erase(serving_) > 0) ++serving_;
    }
    cv_.notify_all();
  }

 private:
  static constexpr milliseconds kIdleWake{60000};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::size_t waiting_ = 0;
  std::set<std::uint64_t> abandoned_;
};

// What the worker in the slot holds, readable without the slot: an unload
// of a model the worker does not hold, and a load asking what the worker
// reported, need not wait behind another request's exchange to learn it.
struct ShownWorker {
  std::uint64_t id = 0;
  std::string model_path;  // canonical
  std::optional<KvGroupFit> kv_fit;
};

struct Slot {
  FairSlotLock lock;
  std::unique_ptr<ResidentWorker> worker;  // touched only by the lock holder
  std::mutex shown_mu;
  std::optional<ShownWorker> shown;  // under shown_mu; changed only by the lock holder
  // The worker the lock holder is starting, from before its spawn until it is
  // shown (or failed), so an unload meanwhile finds it; under shown_mu. Its
  // process id is shown only while the process is running unreaped.
  std::optional<ShownWorker> spawning;
  std::optional<pid_t> spawning_pid;
};

Slot& slot() {
  static Slot* s = new Slot();  // never destroyed: workers die with the process
  return *s;
}

std::optional<ShownWorker> shown_worker() {
  std::lock_guard l(slot().shown_mu);
  return slot().shown;
}

// The start of a worker by the slot's holder, shown from before its spawn to
// its end (in the slot, or failed) on every road, so an unload meanwhile
// finds it and can stop it (StartRecord::stop, on the owner's thread).
class StartRecord {
 public:
  StartRecord(std::uint64_t id, const std::string& path, const ResidentWant& want) : id_(id), want_(want) {
    std::lock_guard l(slot().shown_mu);
    slot().spawning = ShownWorker{id, path, std::nullopt};
    slot().spawning_pid.reset();
  }
  ~StartRecord() {
    std::lock_guard l(slot().shown_mu);
    if (slot().spawning && slot().spawning->id == id_) {
      slot().spawning.reset();
      slot().spawning_pid.reset();
    }
  }
  StartRecord(const StartRecord&) = delete;
  StartRecord& operator=(const StartRecord&) = delete;

  // Shows the started process; false when the files were unloaded since the
  // request that asked for it was admitted (the start ends at once).
  bool show_pid(pid_t pid) {
    std::lock_guard l(slot().shown_mu);
    if (slot().spawning && slot().spawning->id == id_) slot().spawning_pid = pid;
    return !want_.unloaded();
  }
  // Called before the process is reaped, so a stop never signals a reused id.
  void hide_pid() {
    std::lock_guard l(slot().shown_mu);
    if (slot().spawning && slot().spawning->id == id_) slot().spawning_pid.reset();
  }

  // Kills the process group of the start `id` while it loads (its files are
  // no longer wanted): its load read ends at once.
  static void stop(std::uint64_t id) {
    std::lock_guard l(slot().shown_mu);
    if (!slot().spawning || slot().spawning->id != id || !slot().spawning_pid) return;
    NVX_LOG_INFO("tarvel::inference::mlx_resident_worker", "mlx resident worker: stopping a start of unloaded files",
                 {{"pid", *slot().spawning_pid}});
    ::kill(-*slot().spawning_pid, SIGKILL);
  }

 private:
  std::uint64_t id_;
  const ResidentWant& want_;
};

// Hides the start's process id as it goes out of scope, before the process
// handle declared ahead of it is dropped (and the process reaped).
struct PidHidden {
  StartRecord& start;
  ~PidHidden() { start.hide_pid(); }
};

// The generation of the worker's settings: a worker started under an older
// one is no longer wanted.
std::atomic<std::uint64_t> g_settings{0};

// The workers let go whose exit the owner's thread has not finished yet. A
// start waits for them: two workers (two models' memory) never live at once.
struct Exits {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};
Exits& exits() {
  static Exits* e = new Exits();  // never destroyed: the owner's thread may use it at exit
  return *e;
}

// Lets the worker go on the owner's thread, counted until it has exited.
void exit_on_owner(std::unique_ptr<ResidentWorker> worker) {
  {
    std::lock_guard l(exits().mu);
    ++exits().running;
  }
  struct Done {
    ~Done() {
      {
        std::lock_guard l(exits().mu);
        --exits().running;
      }
      exits().cv.notify_all();
    }
  };
  auto held = std::make_shared<std::unique_ptr<ResidentWorker>>(std::move(worker));
  post_to_resident_owner([held] {
    const Done done;
    send_worker_shutdown_line(std::move(*held), kShutdownWait);
  });
}

// Waits until no exit is under way; false when the caller's wait ends first
// (its deadline, its cancellation, an unload of its files).
bool wait_for_exits(const SlotWait& wait) {
  std::unique_lock l(exits().mu);
  for (;;) {
    if (exits().running == 0) return true;
    const auto now = Clock::now();
    if ((wait.deadline && now >= *wait.deadline) || caller_gone(wait.cancelled) ||
        (wait.want && wait.want->unloaded()))
      return false;
    const auto until = now + kCancelCheck;
    exits().cv.wait_until(l, wait.deadline ? std::min(*wait.deadline, until) : until);
  }
}

// The files of loads rolled back since the slot was last taken or let go.
// Whoever holds the slot then, the next such moment decides: the worker
// holding them goes unless a request admitted for them claims them.
struct RolledBack {
  std::mutex mu;
  std::set<std::string> paths;
};
RolledBack& rolled_back() {
  static RolledBack* r = new RolledBack();  // never destroyed: the owner's thread may use it at exit
  return *r;
}

std::set<std::string> take_rolled_back() {
  std::set<std::string> taken;
  std::lock_guard l(rolled_back().mu);
  taken.swap(rolled_back().paths);
  return taken;
}

// Takes a worker that is no longer wanted (its files were unloaded, its load
// was rolled back and nothing claims them, or its settings changed since it
// started) out of the slot (the caller holds it); its exit is waited for on
// the owner's thread.
void let_unwanted_go(ResidentSlotGuard& guard) {
  const auto failed_loads = take_rolled_back();
  auto* w = guard.worker();
  if (!w) return;
  const bool unloaded = files_unwanted(w->model_path);
  const bool failed_load = failed_loads.contains(w->model_path) && !files_claimed(w->model_path);
  if (!unloaded && !failed_load && w->settings == g_settings.load()) return;
  auto gone = guard.take();
  const char* reason = unloaded ? "model unloaded" : failed_load ? "load rolled back" : "settings changed";
  NVX_LOG_INFO("tarvel::inference::mlx_resident_worker", "mlx resident worker: shutting down",
               {{"reason", reason}, {"pid", gone->child->pid()}});
  exit_on_owner(std::move(gone));
}

std::atomic<std::uint32_t> g_streak{0};
std::atomic<std::uint64_t> g_total_errors{0};
std::atomic<bool> g_switch{true};
std::atomic<std::uint64_t> g_next_worker_id{1};

std::string path_for_log(const std::string& path) { return tail_with_ellipsis(path, 160); }

// A worker that ends while it sits in the slot is shut down (and reaped) as
// soon as the slot is free, not when the next request finds it dead.
void reap_ended_worker(std::uint64_t id, const std::shared_ptr<std::atomic<bool>>& stop) {
  auto guard = lock_resident_slot(std::chrono::hours(1), stop);
  if (!guard || !guard->worker() || guard->worker()->id != id) return;
  guard->shut_down_worker("worker process ended");
}

WorkerExitWatch& exit_watch() {
  static WorkerExitWatch* watch = [] {
    auto* created = new WorkerExitWatch(reap_ended_worker);
    // Stopped before the program's statics go, so no reap runs during exit.
    std::atexit([] { exit_watch().stop(); });
    return created;
  }();
  return *watch;
}

std::optional<std::uint64_t> u64_member(const nlohmann::json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_number_unsigned()) return j[key].get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::string> string_member(const nlohmann::json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::nullopt;
}

bool ok_true(const nlohmann::json& j) {
  return j.is_object() && j.contains("ok") && j["ok"].is_boolean() && j["ok"].get<bool>();
}

ResidentReserveInfo reserve_info(const ResidentWorker& w) {
  return {w.reserve_target_mb, w.reserve_allocated_mb, w.reserve_error, w.reserve_error_code};
}

// Liveness check of the worker in the slot: the complete reply, or the
// failure of the exchange itself (write, time-out, end of output, bad line).
// Bounded by kPingBound (or the IPC time-outs when shorter).
Result<nlohmann::json, std::string> ping_worker(ResidentWorker& w) {
  const auto written = w.child->write_all(kPingLine, std::min(kPingBound, ipc_connect_timeout()));
  if (written.outcome == IoOutcome::TimedOut) return Err(std::string("ipc_connect_timeout|worker ping write timed out"));
  if (written.outcome != IoOutcome::Ok) return Err(written.error);
  const auto line = w.child->read_line(std::min(kPingBound, ipc_read_timeout()));
  if (line.outcome == IoOutcome::TimedOut) return Err(std::string("ipc_read_timeout|worker ping read timed out"));
  if (line.outcome == IoOutcome::Eof) return Err(std::string("worker ping: unexpected EOF"));
  if (line.outcome == IoOutcome::Error) return Err(line.error);
  try {
    return parse_json_bounded(trim(line.line));
  } catch (const std::exception& e) {
    return Err("worker ping: " + std::string(e.what()));
  }
}

// A worker whose ping exchange broke is killed at once: it may be stopped
// (a stopped process ignores SIGTERM and the shutdown line) or hung.
void kill_unanswering_worker(ResidentSlotGuard& guard, std::string_view reason) {
  auto w = guard.take();
  if (!w || !w->child) return;
  NVX_LOG_INFO("tarvel::inference::mlx_resident_worker", "mlx resident worker: killing",
               {{"reason", reason}, {"pid", w->child->pid()}});
  (void)w->child->kill_now();
}

nlohmann::ordered_json load_line(const std::string& path, const std::string& profile,
                                 std::optional<std::uint64_t> reserve_mb) {
  const auto prefs = read_global_mlx_ipc_prefs();
  nlohmann::ordered_json o;
  o["op"] = "load";
  o["model_path"] = path;
  o["load_profile"] = profile;
  if (prefs.kv_bits) o["kv_bits"] = *prefs.kv_bits;
  if (prefs.kv_group_size) o["kv_group_size"] = *prefs.kv_group_size;
  if (prefs.quantized_kv_start) o["quantized_kv_start"] = *prefs.quantized_kv_start;
  if (reserve_mb) o["reserve_mb"] = *reserve_mb;
  return o;
}

// Spawns a worker and loads the model. On failure the child is stopped.
// Once the program stops no worker is started or replaced; a start whose
// files are no longer wanted ends (kModelNoLongerLoaded, or the end of its
// output when the owner stopped it while it loaded).
Result<std::unique_ptr<ResidentWorker>, std::string> spawn_and_load(const std::string& path,
                                                                    const std::string& profile,
                                                                    std::optional<std::uint64_t> reserve_mb,
                                                                    StartRecord& start, std::uint64_t id) {
  if (worker_exchanges_stopped()) return Err(std::string(kExchangesStopped));
  // Read before the settings are: a change from now on replaces this worker.
  const auto settings = g_settings.load();
  const auto script = resident_worker_script_path();
  std::error_code ec;
  if (!fs::exists(script, ec)) return Err("mlx_ipc_worker.py 不存在: " + script);
  const auto python = python_interpreter_path();
  SpawnOptions options;
  options.program = python;
  options.args = {script};
  options.environment = python_child_environment();
  auto spawned = ChildProcess::spawn(options);
  if (!spawned.ok()) return Err("无法启动 mlx worker (" + python + "): " + spawned.error());
  auto worker = std::make_unique<ResidentWorker>();
  worker->settings = settings;
  worker->child = std::move(*spawned);
  worker->model_path = path;
  worker->load_profile = profile;
  worker->id = id;
  const PidHidden hidden{start};
  if (!start.show_pid(worker->child->pid())) return Err(std::string(kModelNoLongerLoaded));

  std::string text;
  try {
    text = load_line(path, profile, reserve_mb).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
  auto& child = *worker->child;
  auto w = child.write_all(text, ipc_connect_timeout());
  if (w.outcome == IoOutcome::TimedOut) return Err(std::string("ipc_connect_timeout|worker load write timed out"));
  if (w.outcome != IoOutcome::Ok) return Err(w.error);
  w = child.write_all("\n", ipc_connect_timeout());
  if (w.outcome == IoOutcome::TimedOut) return Err(std::string("ipc_connect_timeout|worker load write newline timed out"));
  if (w.outcome != IoOutcome::Ok) return Err(w.error);
  const auto line = child.read_line(ipc_load_timeout());
  if (line.outcome == IoOutcome::TimedOut) return Err(std::string("ipc_read_timeout|worker load read timed out"));
  if (line.outcome == IoOutcome::Eof) return Err(std::string("worker load JSON: unexpected EOF"));
  if (line.outcome == IoOutcome::Error) return Err(line.error);
  nlohmann::json reply;
  try {
    reply = parse_json_bounded(trim(line.line));
  } catch (const std::exception& e) {
    return Err("worker load JSON: " + std::string(e.what()));
  }
  if (!ok_true(reply)) {
    return Err(coded_error(string_member(reply, "error_code").value_or("worker_load"),
                           string_member(reply, "error").value_or("unknown")));
  }
  worker->reserve_target_mb = u64_member(reply, "reserve_target_mb").value_or(reserve_mb.value_or(0));
  worker->reserve_allocated_mb = u64_member(reply, "reserve_allocated_mb").value_or(0);
  if (auto e = string_member(reply, "reserve_error"); e && !trim(*e).empty()) {
    worker->reserve_error = e;
    worker->reserve_error_code = string_member(reply, "reserve_error_code");
  }
  if (reply.contains("kv_fit")) worker->kv_fit = parse_kv_group_fit(reply["kv_fit"]);
  if (worker->kv_fit) {
    NVX_LOG_INFO("mlx_resident", "resident worker: " + kv_group_fit_text(*worker->kv_fit, true),
                 {{"phase", "load.kv_group_size"}, {"path", path_for_log(path)}});
  }
  return worker;
}

}  // namespace

// ---- slot guard ----

ResidentSlotGuard::~ResidentSlotGuard() {
  if (!owns_) return;
  // A worker whose model was unloaded while the slot was held leaves the slot
  // before it is let go; the owner's thread waits for its exit.
  try {
    let_unwanted_go(*this);
  } catch (const std::exception& e) {
    NVX_LOG_WARN("tarvel::inference::mlx_resident_worker", std::string("mlx resident worker: shutdown failed: ") + e.what());
  }
  slot().lock.unlock();
}

ResidentSlotGuard::ResidentSlotGuard(ResidentSlotGuard&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }

ResidentWorker* ResidentSlotGuard::worker() { return owns_ ? slot().worker.get() : nullptr; }

std::unique_ptr<ResidentWorker> ResidentSlotGuard::take() {
  if (!owns_ || !slot().worker) return nullptr;
  exit_watch().forget(slot().worker->id);
  {
    std::lock_guard l(slot().shown_mu);
    slot().shown.reset();
  }
  return std::move(slot().worker);
}

void ResidentSlotGuard::put(std::unique_ptr<ResidentWorker> worker) {
  if (!owns_) return;
  if (auto old = take()) send_worker_shutdown_line(std::move(old));
  if (worker) exit_watch().watch(worker->child->pid(), worker->id);
  {
    std::lock_guard l(slot().shown_mu);
    if (worker) {
      slot().shown = ShownWorker{worker->id, worker->model_path, worker->kv_fit};
    } else {
      slot().shown.reset();
    }
    // Shown and no longer spawning in one step: an unload never finds it in neither.
    if (worker && slot().spawning && slot().spawning->id == worker->id) {
      slot().spawning.reset();
      slot().spawning_pid.reset();
    }
  }
  slot().worker = std::move(worker);
}

void ResidentSlotGuard::shut_down_worker(std::string_view reason, bool broken) {
  auto w = take();
  if (!w) return;
  NVX_LOG_INFO("tarvel::inference::mlx_resident_worker", "mlx resident worker: shutting down",
               {{"reason", reason}, {"pid", w->child->pid()}});
  send_worker_shutdown_line(std::move(w), broken ? kBrokenShutdownWait : kShutdownWait);
}

std::optional<ResidentSlotGuard> lock_resident_slot(const SlotWait& wait) {
  const auto began = Clock::now();
  const bool got = slot().lock.lock_until(wait.deadline.value_or(Clock::time_point::max()), wait.cancelled.get(),
                                          wait.want ? wait.want->unloaded_flag() : nullptr);
  if (wait.waited_ms) wait.waited_ms->fetch_add(std::chrono::duration_cast<milliseconds>(Clock::now() - began).count());
  if (!got) return std::nullopt;
  ResidentSlotGuard g;
  g.owns_ = true;
  // A worker whose files were unloaded while the slot was free goes before
  // anything can reuse it.
  let_unwanted_go(g);
  return std::optional<ResidentSlotGuard>(std::move(g));
}

std::optional<ResidentSlotGuard> lock_resident_slot(milliseconds wait,
                                                    const std::shared_ptr<std::atomic<bool>>& cancelled) {
  return lock_resident_slot(SlotWait{Clock::now() + wait, cancelled});
}

std::chrono::seconds desktop_worker_wait() {
  return std::chrono::seconds(env_u64_clamped("VESMAR_DESKTOP_WORKER_WAIT_SECS", 30, 1, 3600));
}

milliseconds worker_wait_left(milliseconds bound, const std::shared_ptr<std::atomic<std::int64_t>>& waited_ms) {
  const milliseconds waited{waited_ms ? waited_ms->load() : 0};
  return waited >= bound ? milliseconds(0) : bound - waited;
}

std::string worker_busy_text(std::chrono::seconds waited) {
  const auto n = std::to_string(waited.count());
  return "worker_busy|常驻推理进程一直在处理其他请求，等待 " + n +
         " 秒后放弃；请稍后重试 / the resident worker stayed busy with other requests for " + n +
         " s; try again later";
}

std::string slot_wait_error(const SlotWait& wait) {
  if (wait.want && wait.want->unloaded()) return kModelNoLongerLoaded;
  return caller_gone(wait.cancelled) ? kCallerGone : kCallerDeadlinePassed;
}

std::size_t resident_slot_waiters() { return slot().lock.waiting(); }

bool resident_slot_busy() { return slot().lock.busy(); }

// ---- switches and lookups ----

void set_resident_worker_switch(bool on) { g_switch.store(on); }

bool resident_worker_enabled() {
  if (const char* v = std::getenv("VESMAR_MLX_RESIDENT")) {
    const std::string_view value(v);
    if (value == "0" || ascii_lower(value) == "false") return false;
  }
  return g_switch.load();
}

std::string resident_worker_script_path() {
  if (const char* v = std::getenv("VESMAR_MLX_WORKER_SCRIPT")) {
    const auto t = trim(v);
    if (!t.empty()) return std::string(t);
  }
  const auto chat = fs::path(mlx_chat_script_path());
  if (!chat.has_parent_path()) return "mlx_ipc_worker.py";
  return (chat.parent_path() / "mlx_ipc_worker.py").string();
}

bool resident_worker_script_exists() {
  std::error_code ec;
  return fs::exists(resident_worker_script_path(), ec);
}

std::optional<std::string> load_profile_override() {
  const char* v = std::getenv("VESMAR_MLX_RESIDENT_LOAD_PROFILE");
  if (!v) return std::nullopt;
  const auto p = ascii_lower(trim(v));
  if (p == "auto" || p == "text" || p == "vlm") return p;
  return std::nullopt;
}

std::string resident_load_profile(std::string_view model_path, const std::optional<std::string>& requested) {
  if (requested) {
    const auto p = ascii_lower(trim(*requested));
    if (p == "auto" || p == "text" || p == "vlm") return p;
  }
  if (auto o = load_profile_override()) return *o;
  const auto lower = ascii_lower(model_path);
  for (auto marker : kVlmPathMarkers)
    if (lower.find(marker) != std::string::npos) return "vlm";
  // A vision-language checkpoint by its files, whatever its folder is called.
  if (read_checkpoint_kind(fs::path(std::string(trim(model_path)))).vision) return "vlm";
  return "text";
}

std::string canonical_model_path(std::string_view path) {
  const std::string trimmed(trim(path));
  std::error_code ec;
  const auto resolved = fs::canonical(trimmed, ec);
  if (ec) return trimmed;
  auto text = resolved.string();
  return is_valid_utf8(text) ? text : trimmed;
}

// ---- lifecycle ----

void send_worker_shutdown_line(std::unique_ptr<ResidentWorker> worker, milliseconds wait) {
  if (!worker || !worker->child) return;
  auto& child = *worker->child;
  if (child.has_stdin()) (void)child.write_all(kShutdownLine, ipc_connect_timeout());
  child.close_stdin();
  if (!child.wait_for(wait)) child.terminate();
}

Result<HeldWorker, std::string> acquire_worker_for(const std::string& model_path,
                                                   const std::optional<std::string>& load_profile,
                                                   std::optional<std::uint64_t> reserve_mb, const SlotWait& wait) {
  const auto path = canonical_model_path(model_path);
  const auto profile = resident_load_profile(path, load_profile);
  NVX_LOG_INFO("mlx_resident", "resident worker: ensure_for_path entered",
               {{"phase", "ensure.begin"}, {"path", path_for_log(path)}, {"load_profile", profile},
                {"reserve_mb", reserve_mb ? std::to_string(*reserve_mb) : std::string()}});
  // The request's claim on the files, from its admission (the caller's) or
  // from now: an unload meanwhile ends its wait and its start.
  SlotWait claimed = wait;
  if (!claimed.want) claimed.want = std::make_shared<const ResidentWant>(path);
  const auto& want = *claimed.want;
  auto guard = lock_resident_slot(claimed);
  if (!guard) return Err(slot_wait_error(claimed));
  if (want.unloaded()) return Err(std::string(kModelNoLongerLoaded));
  // A caller that left before its turn came (the turn may be granted to a
  // waiter whose cancellation is not looked at yet) gives it back at once:
  // no worker is replaced, pinged or started for nobody.
  if (caller_gone(claimed.cancelled)) {
    return Err(std::string(worker_exchanges_stopped() ? kExchangesStopped : kCallerGone));
  }
  const std::uint64_t id = g_next_worker_id.fetch_add(1);
  // The worker about to be started is shown before the one it replaces
  // leaves the slot (which may take seconds), so an unload of its files never
  // finds neither.
  std::optional<StartRecord> start;
  if (auto* w = guard->worker()) {
    const bool differs = w->model_path != path || w->load_profile != profile ||
                         (reserve_mb && *reserve_mb != w->reserve_target_mb);
    if (differs) {
      start.emplace(id, path, want);
      // The worker it replaces exits on the owner's thread; the start waits
      // for that exit below, within the request's own wait, so an unload or
      // the caller's departure meanwhile ends it at once.
      auto replaced = guard->take();
      NVX_LOG_INFO("tarvel::inference::mlx_resident_worker", "mlx resident worker: shutting down",
                   {{"reason", "replaced"}, {"pid", replaced->child->pid()}});
      exit_on_owner(std::move(replaced));
    } else {
      // A ping shows the worker alive, not its answers sound: the error
      // streak of its exchanges stays as it is.
      auto alive = ping_worker(*w);
      if (alive.ok() && ok_true(*alive)) {
        // Files unloaded while it was pinged: the worker serves nothing more
        // and leaves as the slot is let go.
        if (want.unloaded()) return Err(std::string(kModelNoLongerLoaded));
        const auto info = reserve_info(*w);
        return HeldWorker{std::move(*guard), info};
      }
      // A worker that cannot answer a ping (one that died, too) is not
      // trusted with a request: a fresh one takes its place.
      NVX_LOG_WARN("tarvel::inference::mlx_resident_worker", "mlx resident worker: ping failed, respawning",
                   {{"error", alive.ok() ? std::string("not ok") : alive.error()}});
      start.emplace(id, path, want);
      if (alive.ok()) {
        guard->shut_down_worker("ping failed");
      } else {
        kill_unanswering_worker(*guard, "ping failed");
      }
    }
  } else {
    start.emplace(id, path, want);
  }
  // A start waits for the workers still exiting (an unload's, a settings
  // change's), within the request's own wait.
  if (!wait_for_exits(claimed)) return Err(slot_wait_error(claimed));
  // Files unloaded while the old worker was pinged or left get no new worker.
  if (want.unloaded()) return Err(std::string(kModelNoLongerLoaded));
  NVX_LOG_INFO("tarvel::inference::mlx_resident_worker", "mlx resident worker: spawning for " + path);
  auto loaded = spawn_and_load(path, profile, reserve_mb, *start, id);
  if (!loaded.ok()) {
    start.reset();
    guard.reset();
    // A start stopped because its files were unloaded is no failure of a worker.
    if (want.unloaded() || loaded.error() == kModelNoLongerLoaded) return Err(std::string(kModelNoLongerLoaded));
    const auto& e = loaded.error();
    record_resident_worker_failure(e.find('|') != std::string::npos && e.find("worker load JSON") == std::string::npos);
    return Err(e);
  }
  const auto info = reserve_info(**loaded);
  guard->put(std::move(*loaded));
  // A worker whose files were unloaded during its start leaves at once, and
  // its start answers as such.
  if (want.unloaded()) {
    let_unwanted_go(*guard);
    return Err(std::string(kModelNoLongerLoaded));
  }
  reset_worker_error_streak();
  return HeldWorker{std::move(*guard), info};
}

Result<ResidentReserveInfo, std::string> ensure_for_path(const std::string& model_path,
                                                         const std::optional<std::string>& load_profile,
                                                         std::optional<std::uint64_t> reserve_mb,
                                                         const SlotWait& wait) {
  auto held = acquire_worker_for(model_path, load_profile, reserve_mb, wait);
  if (!held.ok()) return Err(std::move(held).error());
  reset_worker_error_streak();
  return held->reserve;
}

Status<std::string> ensure_resident_worker(const std::string& model_path, const SlotWait& wait) {
  auto r = ensure_for_path(model_path, std::nullopt, std::nullopt, wait);
  if (!r.ok()) return Err(r.error());
  return {};
}

ResidentPing ping_resident_worker(const std::shared_ptr<std::atomic<bool>>& stop) {
  auto guard = lock_resident_slot(std::chrono::hours(1), stop);
  if (!guard || !guard->worker()) return {ResidentPing::Verdict::NoWorker, {}};
  auto reply = ping_worker(*guard->worker());
  if (!reply.ok()) {
    // The exchange broke: a late answer must never reach the next holder.
    kill_unanswering_worker(*guard, "ping broke");
    return {ResidentPing::Verdict::Broken, reply.error()};
  }
  if (!ok_true(*reply)) {
    return {ResidentPing::Verdict::NotOk,
            "worker ping not ok: " + reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
  reset_worker_error_streak();
  return {ResidentPing::Verdict::Alive, {}};
}

void shutdown_resident_worker() {
  auto guard = lock_resident_slot(std::chrono::hours(1));
  if (guard) guard->shut_down_worker("shutdown requested", false);
}

namespace {
// Takes the slot when it is free (a holder lets an unwanted worker go itself
// as it lets the slot go), so an unwanted worker leaves it.
void reconcile_free_slot() { (void)lock_resident_slot(SlotWait{Clock::now(), nullptr}); }
}  // namespace

void resident_settings_changed() {
  g_settings.fetch_add(1);
  post_to_resident_owner(reconcile_free_slot);
}

bool resident_exits_done(milliseconds wait) {
  std::unique_lock l(exits().mu);
  return exits().cv.wait_for(l, wait, [] { return exits().running == 0; });
}

void resident_load_rolled_back(const std::string& canonical_path) {
  {
    std::lock_guard l(rolled_back().mu);
    rolled_back().paths.insert(canonical_path);
  }
  // A holder applies it as it lets go; a free slot is taken for it now.
  post_to_resident_owner(reconcile_free_slot);
}

void resident_files_loaded(const std::string& canonical_path) {
  {
    std::lock_guard l(rolled_back().mu);
    rolled_back().paths.erase(canonical_path);
  }
  note_files_loaded(canonical_path);
}

bool resident_files_unloaded(const std::string& canonical_path) {
  // Nothing here waits for the slot nor for a process. A worker that holds
  // other files, or none, is left as it is. The worker holding these files
  // leaves the slot as its holder lets go (a request it serves ends first),
  // or, when the slot is free, on the owner's thread; a start of these files
  // is stopped there, and the requests admitted for them end.
  note_files_unloaded(canonical_path);
  std::optional<std::uint64_t> starting;
  bool held = false;
  {
    std::lock_guard l(slot().shown_mu);
    const auto& s = slot();
    if (s.spawning && s.spawning->model_path == canonical_path) starting = s.spawning->id;
    held = starting || (s.shown && s.shown->model_path == canonical_path);
  }
  if (!held) return false;
  // The start met was asked for before the unload: its request ends
  // (kModelNoLongerLoaded) and so does the start, even when the files were
  // loaded again meanwhile (that load starts a worker of its own). Killed
  // here, at once: the owner's thread may be waiting for another worker's exit.
  if (starting) StartRecord::stop(*starting);
  post_to_resident_owner(reconcile_free_slot);
  return true;
}

void shutdown_resident_worker_if(std::uint64_t id) {
  auto guard = lock_resident_slot(std::chrono::hours(1));
  if (guard && guard->worker() && guard->worker()->id == id) guard->shut_down_worker("failure accounting");
}

void record_resident_worker_failure(bool application_error, std::optional<std::uint64_t> worker_id) {
  g_total_errors.fetch_add(1);
  // Only the worker that failed is shut down; without one (it never reached
  // the slot, or the slot was empty) there is nothing to end.
  auto shut = [&] {
    if (worker_id) shutdown_resident_worker_if(*worker_id);
  };
  if (!application_error) {
    NVX_LOG_WARN("mlx_resident", "resident worker protocol desync, shutting down");
    g_streak.store(0);
    shut();
    return;
  }
  const auto streak = g_streak.fetch_add(1) + 1;
  NVX_LOG_WARN("mlx_resident", "resident worker application error", {{"streak", streak}});
  if (streak < kStreakLimit) return;
  g_streak.store(0);
  NVX_LOG_INFO("mlx_resident", "resident worker: application error streak limit, shutting down");
  shut();
}

void account_resident_failure(std::string_view error, bool application_error, std::optional<std::uint64_t> worker_id) {
  // An unload is no failure of the worker, whatever road answered it.
  if (is_request_refusal(error) || error == kModelNoLongerLoaded) return;
  record_resident_worker_failure(application_error, worker_id);
}

void reset_worker_error_streak() { g_streak.store(0); }
std::uint32_t resident_worker_error_streak() { return g_streak.load(); }
std::uint64_t resident_worker_total_errors() { return g_total_errors.load(); }

std::optional<std::uint64_t> resident_worker_id() {
  auto guard = lock_resident_slot(std::chrono::hours(1));
  if (!guard || !guard->worker()) return std::nullopt;
  return guard->worker()->id;
}

std::optional<KvGroupFit> resident_worker_kv_fit(const std::string& model_path) {
  const auto path = canonical_model_path(model_path);
  const auto shown = shown_worker();
  if (!shown || shown->model_path != path) return std::nullopt;
  return shown->kv_fit;
}

std::optional<int> resident_worker_pid() {
  auto guard = lock_resident_slot(std::chrono::hours(1));
  if (!guard || !guard->worker()) return std::nullopt;
  return guard->worker()->child->pid();
}

}  // namespace norvix
