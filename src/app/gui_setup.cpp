#include "app/gui_setup.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "analytics/usage_analytics.h"
#include "app/startup_restore.h"
#include "app/ui_settings_cells.h"
#include "auth/auth_manager.h"
#include "base/json_bounded.h"
#include "base/log.h"
#include "base/metal_pool.h"
#include "cache/l3_cache.h"
#include "commands/batch_stats.h"
#include "downloads/manager_state.h"
#include "engine/autonomous_tuner.h"
#include "engine/live_engine_host.h"
#include "engine/live_verifier.h"
#include "engine/model_load.h"
#include "engine/preheat_commands.h"
#include "hub/model_lists.h"
#include "inference/embed_worker.h"
#include "inference/ipc_settings.h"
#include "inference/mlx_bootstrap.h"
#include "inference/mlx_profile.h"
#include "inference/mlx_profile_store.h"
#include "inference/mlx_runtime.h"
#include "inference/python_interpreter.h"
#include "inference/recovery.h"
#include "inference/resident_worker.h"
#include "inference/upgrade_registry.h"
#include "inference/worker_exchanges.h"
#include "platform/paths.h"
#include "remote/remote_access.h"
#include "remote/remote_settings.h"
#include "server/local_server_runner.h"
#include "server/program_stop.h"
#include "storage/app_store.h"
#include "storage/models_library.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

// The business-cache maintenance runs at most once per process, whatever
// number of set-ups a process runs.
std::atomic<bool> l3_maintenance_started{false};

// How long stop() waits for a generation to release the resident worker.
constexpr std::chrono::seconds kWorkerSlotWait{10};
// How long the resident worker is given to end at its shutdown line.
constexpr std::chrono::seconds kWorkerShutdownWait{5};

class RunningGuiServices final : public GuiServices {
 public:
  RunningGuiServices() : states_(std::make_shared<commands::AppStates>()) {}
  ~RunningGuiServices() override { stop(); }

  std::shared_ptr<commands::AppStates> states() const override { return states_; }
  commands::AppStates& mutable_states() { return *states_; }

  void set_tuner(std::shared_ptr<AutonomousTuner> tuner) { tuner_ = std::move(tuner); }
  void set_l3_maintenance(std::unique_ptr<L3MaintenanceTask> task) { l3_maintenance_ = std::move(task); }
  void set_watchdog(std::unique_ptr<InferenceWatchdog> watchdog) { watchdog_ = std::move(watchdog); }

  // The upgrade-state restore runs on a thread of its own; the detector it
  // starts is kept here until stop().
  void spawn_upgrade_restore() {
    upgrade_restore_ = std::thread([this] {
      auto detector = restore_upgrade_state_on_startup();
      std::lock_guard lock(detector_mu_);
      detector_ = std::move(detector);
    });
  }

  void stop() override {
    std::lock_guard once(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    // The program's one stop: at this moment both servers (and any other
    // listener) stop accepting and no new work is taken; the work taken
    // before runs on through the grace. One budget bounds everything below.
    begin_program_stop();
    // The background work while the servers drain.
    if (l3_maintenance_) l3_maintenance_->stop();
    if (upgrade_restore_.joinable()) upgrade_restore_.join();
    {
      std::lock_guard lock(detector_mu_);
      detector_.reset();  // stops its wait and joins its thread
    }
    if (watchdog_) watchdog_->stop();
    if (tuner_) {
      install_inference_tuner(nullptr);
      tuner_->stop();
    }
    // The servers' grace for the requests in flight, then every worker
    // exchange still running (theirs, a desktop chat, a batch) is cancelled
    // and waited for, and none starts again.
    (void)stop_work_within_budget();
    // Both servers were stopped at once: these wait for their tasks within
    // what is left of the budget.
    if (states_->remote) states_->remote->stop_server();
    if (states_->local_server) states_->local_server->stop();
    // The idle resident worker ends at its shutdown line; with less of the
    // budget left than its wait for that, it gets only a brief one. A worker
    // busy past the wait for its slot is ended with the other children.
    const auto left = left_until(program_stop_work_deadline());
    if (auto slot = lock_resident_slot(std::min<std::chrono::milliseconds>(kWorkerSlotWait, left))) {
      slot->shut_down_worker("application exit", left < kWorkerShutdownWait);
    }
    shutdown_embed_worker();
    if (states_->downloads) states_->downloads->shutdown();
    // Key usage counted so far and the queued usage turns reach the table
    // before the program ends: written side by side, so a database another
    // program holds costs the stop one wait, not two.
    {
      std::thread keys([auth = states_->auth] {
        if (auth) auth->shutdown();
      });
      if (states_->usage) states_->usage->stop();
      keys.join();
    }
  }

 private:
  std::shared_ptr<commands::AppStates> states_;
  std::shared_ptr<AutonomousTuner> tuner_;
  std::unique_ptr<L3MaintenanceTask> l3_maintenance_;
  std::unique_ptr<InferenceWatchdog> watchdog_;
  std::thread upgrade_restore_;
  std::mutex detector_mu_;
  std::unique_ptr<UpgradeDetector> detector_;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

// Steps 1 to 3: the data directory, created when missing (only its owner may
// read it: it holds key hashes and conversations).
fs::path prepare_data_dir(const Result<fs::path, std::string>& resolved) {
  fs::path dir;
  if (resolved) {
    dir = *resolved;
  } else {
    log::error("vesm", "无法解析应用数据目录: " + resolved.error() + "，使用临时目录");
    dir = platform::temp_dir() / "norvix-data";
  }
  if (auto ec = platform::create_private_directory(dir)) {
    log::error("vesm", "创建数据目录失败: " + ec.message());
  }
  log::info("app_startup", "app.data_dir_ready", {{"data_dir", dir}});
  return dir;
}

// Step 4: the MLX runtime that ships with the program; an environment install
// it needs runs on its own thread and reports through `emit`.
void register_mlx_runtime(const GuiSetupOptions& options) {
  Status<std::string> registered;
  if (!options.data_dir) {
    registered = Err{options.data_dir.error()};
  } else {
    std::optional<WindowEventEmitter> app;
    if (options.emit) app = options.emit;
    registered = init_mlx_ipc_runtime(platform::resource_dir(), *options.data_dir, false, std::move(app));
  }
  if (!registered) {
    log::warn("app_startup", "mlx_ipc.runtime_init_failed", {{"error", registered.error()}});
    return;
  }
  reset_python_runtime_caches();
  const std::string script = mlx_chat_script_path();
  std::error_code ec;
  const bool script_exists = !script.empty() && fs::exists(script, ec);
  log::info("app_startup", "mlx_ipc.bundled_runtime_registered",
            {{"python", python_interpreter_path()}, {"script", script}, {"script_exists", script_exists}});
  log::info("app_startup", "mlx_ipc.runtime_init_ok");
}

// Steps 8 and 9: the per-model profiles and the saved UI settings.
void load_store_caches(AppStore& store) {
  if (auto loaded = load_mlx_profile_cache(store); !loaded) {
    log::warn("vesm", "加载 MLX 按模型配置缓存失败: mlx_model_profile_load_all: " + loaded.error());
  }
  constexpr std::string_view kSettingsFailed = "从 SQLite 加载应用 UI 设置失败（将依赖前端/localStorage 同步）: ";
  auto text = store.load_app_ui_settings_json();
  if (!text) {
    log::warn("vesm", std::string(kSettingsFailed) + text.error().to_string());
    return;
  }
  if (!*text) return;
  nlohmann::json settings;
  try {
    settings = parse_json_bounded(**text);
  } catch (const std::exception& e) {
    log::warn("vesm", std::string(kSettingsFailed) + "parse app_ui_settings json: " + e.what());
    return;
  }
  hydrate_preference_cells(settings);
}

// The shared states the window's command layer needs beside the store.
void build_states(RunningGuiServices& services, const fs::path& data_dir, const std::shared_ptr<AppStore>& store) {
  commands::AppStates& states = services.mutable_states();
  states.data_dir = data_dir;
  states.downloads = std::make_shared<DownloadManagerState>(new_download_manager_state());
  states.batch_stats = std::make_shared<commands::BatchStatsState>();
  auto models = std::make_shared<ModelCommandContext>();
  models->engines = new_model_engine_manager(make_live_engine_host());
  models->sources = current_model_sources_with_hub;
  models->verifier = make_live_verifier();
  states.models = models;

  // Step 6: the store cells (set once per process) and the tuner on the store.
  set_upgrade_store_handle(store);
  set_global_app_store(store);
  services.set_tuner(install_autonomous_tuner(store, models->engines, &models->schedule_retune));
  // Steps 7 to 10.
  apply_models_library_root(*store);
  load_store_caches(*store);
  if (!l3_maintenance_started.exchange(true)) services.set_l3_maintenance(spawn_l3_maintenance_task());
  // Step 11, 12.
  states.store = store;
  states.usage = UsageAnalyticsState::load(store);
  // Step 13: the servers' states, filled from the store; nothing listens yet.
  auto auth = std::make_shared<AuthManager>(store);
  // One set of handles for both servers: the same models, keys and usage,
  // and one admission set, so running both never doubles the memory budget.
  auto handles = shared_server_handles(auth, store, models->engines, states.usage);
  auto local_server = new_local_server_state(handles);
  auto remote = std::make_shared<RemoteAccessState>(data_dir, handles,
                                                    live_remote_access_deps(remote_settings_from_env(), data_dir));
  restore_servers_on_startup(*auth, *local_server, *store, remote.get());
  models->served_models = served_models_sink(local_server);
  states.auth = std::move(auth);
  states.local_server = std::move(local_server);
  states.remote = std::move(remote);
  // Step 14.
  states.preheat = std::make_shared<PreheatState>(data_dir / "model_usage_records.json");
}

}  // namespace

Result<std::unique_ptr<GuiServices>, std::string> setup_app(GuiSetupOptions options) {
  // A set-up after an earlier one was stopped in this process takes work
  // again, once the exchanges the stopped run left have ended; one that is
  // still running after a bounded wait keeps this set-up from starting.
  if (!resume_program(kResumeWait)) {
    std::string message = "上一次运行的推理仍未结束，无法启动: " + std::to_string(running_worker_exchanges()) +
                          " worker exchange(s) of the stopped run still running after " +
                          std::to_string(kResumeWait.count()) + " ms";
    log::error("vesm", message);
    return Err{std::move(message)};
  }
  const fs::path data_dir = prepare_data_dir(options.data_dir);
  register_mlx_runtime(options);
  auto store = open_app_store(data_dir);
  if (!store) {
    std::string message = "打开应用数据库失败: " + store.error().to_string();
    log::error("vesm", message);
    return Err{std::move(message)};
  }
  auto services = std::make_unique<RunningGuiServices>();
  build_states(*services, data_dir, *store);
  services->spawn_upgrade_restore();
  services->set_watchdog(spawn_inference_watchdog());
  return std::unique_ptr<GuiServices>(std::move(services));
}

}  // namespace norvix
