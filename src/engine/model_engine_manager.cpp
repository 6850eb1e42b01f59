#include "engine/model_engine_manager.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/metal_pool.h"
#include "base/text.h"
#include "base/tokens.h"
#include "engine/engine_settings.h"
#include "engine/memory_refusal.h"
#include "inference/mlx_child_env.h"

namespace norvix {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCmdTarget = "tarvel::commands::model";
constexpr std::string_view kEngineTarget = "tarvel::engine::apple_silicon_mlx";

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string limit_message(std::uint32_t limit, bool english) {
  const std::string n = std::to_string(limit);
  if (english) {
    return "Maximum loaded models (" + n +
           ") reached (OLLAMA_MAX_LOADED_MODELS / VESMAR_MAX_LOADED_MODELS). Unload one before "
           "loading another.";
  }
  return "已达到同时加载模型数上限（" + n +
         "，环境变量 OLLAMA_MAX_LOADED_MODELS 或 VESMAR_MAX_LOADED_MODELS）；请先卸载其他模型后再加载。";
}

// Shortest text that reads back ("0.9", not "0.900000").
std::string shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string canonical_or_same(const std::string& path) {
  std::error_code ec;
  const fs::path c = fs::canonical(path, ec);
  return ec ? path : c.string();
}

}  // namespace

std::string path_tail_for_log(std::string_view path) { return tail_with_ellipsis(path, 200); }

bool MlxEngine::is_loaded() const {
  std::lock_guard lock(mu_);
  return loaded_;
}

std::optional<std::string> MlxEngine::bound_model_path() const {
  std::lock_guard lock(mu_);
  return bound_path_;
}

void MlxEngine::bind(std::string path) {
  std::lock_guard lock(mu_);
  bound_path_ = std::move(path);
  loaded_ = true;
}

void MlxEngine::unbind() {
  std::lock_guard lock(mu_);
  bound_path_.reset();
  loaded_ = false;
}

ModelEngineManager::ModelEngineManager(std::shared_ptr<EngineHost> host,
                                       std::shared_ptr<MemoryOptimizer> memory)
    : host_(std::move(host)), memory_(std::move(memory)) {}

std::shared_ptr<MlxEngine> ModelEngineManager::get_engine(std::string_view model_id) const {
  std::shared_lock lock(engines_mu_);
  auto it = engines_.find(model_id);
  return it == engines_.end() ? nullptr : it->second;
}

bool ModelEngineManager::is_model_loaded(std::string_view model_id) const {
  return get_engine(model_id) != nullptr;
}

std::vector<std::string> ModelEngineManager::loaded_model_ids() const {
  std::shared_lock lock(engines_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, engine] : engines_) ids.push_back(id);
  return ids;
}

std::vector<std::string> ModelEngineManager::verified_model_ids() const {
  std::shared_lock lock(engines_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, engine] : engines_) {
    if (!loading_.contains(id)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> ModelEngineManager::loading_model_ids() const {
  std::shared_lock lock(engines_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, load] : loading_) ids.push_back(id);
  return ids;
}

std::shared_ptr<ModelEngineManager::LoadInProgress> ModelEngineManager::begin_load(const std::string& model_id) {
  auto load = std::make_shared<LoadInProgress>();
  std::unique_lock lock(engines_mu_);
  loading_[model_id] = load;
  return load;
}

bool ModelEngineManager::end_load(const std::string& model_id, const std::shared_ptr<LoadInProgress>& load) {
  std::unique_lock lock(engines_mu_);
  if (auto it = loading_.find(model_id); it != loading_.end() && it->second == load) loading_.erase(it);
  return !load->unloaded.load();
}

std::uint64_t ModelEngineManager::other_models_weight_mib(const std::string& model_id) const {
  std::vector<std::pair<std::string, std::string>> others;  // id, bound path
  {
    std::shared_lock lock(engines_mu_);
    for (const auto& [id, engine] : engines_) {
      if (id == model_id) continue;
      if (auto path = engine->bound_model_path()) others.emplace_back(id, *path);
    }
  }
  // The estimates walk the disk: done outside the table lock.
  std::uint64_t sum = 0;
  for (const auto& [id, path] : others) sum = sat_add(sum, host_->model_weight_mib(path, id));
  return sum;
}

std::optional<std::string> ModelEngineManager::memory_preflight(const std::string& local_path,
                                                                std::string_view model_id,
                                                                std::uint64_t others_mib,
                                                                bool english) const {
  const MemorySampleMib mem = host_->sample_memory();
  MemoryFigures figures;
  figures.model_mib = host_->model_weight_mib(local_path, model_id);
  figures.slack_mib = host_->activation_kv_slack_mib(model_id);
  figures.others_mib = others_mib;
  figures.total_mib = mem.total;
  figures.available_mib = mem.available;
  figures.fraction = host_->metal_pool_fraction();
  figures.highest_fraction = kMaxMetalMemoryPoolFraction;
  figures.budget = [this](std::uint64_t total, double fraction) { return host_->usable_metal_memory_mb(total, fraction); };
  return memory_preflight_refusal(figures, english);
}

Status<AppError> ModelEngineManager::register_engine(const std::string& model_id,
                                                     const std::string& local_path, bool english,
                                                     bool warm_resident, const WorkerWait& warm_wait,
                                                     const std::shared_ptr<LoadInProgress>& load) {
  Status<AppError> result;
  {
    // One registration at a time, from the limit check to the booking.
    std::lock_guard serial(registration_mu_);
    result = register_locked(model_id, local_path, english, load);
  }
  if (result.ok() && warm_resident && host_->resident_worker_enabled()) {
    const std::string bound = std::string(trim(local_path));
    // Bounded by the host (a busy worker, the program's stop): the load has
    // succeeded either way, and the model loads with its first chat instead.
    if (auto warmed = host_->ensure_resident_worker(bound, warm_wait); !warmed.ok()) {
      log::warn("mlx_resident", "ensure worker after load: " + warmed.error());
    }
  }
  return result;
}

Status<AppError> ModelEngineManager::register_locked(const std::string& model_id,
                                                     const std::string& local_path, bool english,
                                                     const std::shared_ptr<LoadInProgress>& load) {
  if (load && load->unloaded.load()) return Err{AppError::cancelled("unloaded")};
  if (!is_model_loaded(model_id)) {
    if (const auto limit = loaded_model_limit()) {
      std::shared_lock lock(engines_mu_);
      if (engines_.size() >= *limit) return Err{AppError::model(limit_message(*limit, english))};
    }
  }
  const std::uint64_t others = other_models_weight_mib(model_id);
  if (auto refusal = memory_preflight(local_path, model_id, others, english)) {
    return Err{AppError::model(*refusal)};
  }
  const std::uint64_t estimate_mib = sat_add(host_->model_weight_mib(local_path, model_id),
                                             host_->activation_kv_slack_mib(model_id));
  log::info(kCmdTarget, "开始加载模型: " + model_id + " 从路径: " + local_path);

  const EngineHardware hw = host_->detect_hardware();
  set_mlx_cpu_threads(hw.cpu_threads);
  log::debug(kEngineTarget, "MLX 环境变量已设置: threads=" + std::to_string(hw.cpu_threads) +
                                ", memory_pool_fraction=" + shortest(host_->metal_pool_fraction()) +
                                " (memory_gb=" + std::to_string(hw.memory_gb) + " 供参考)");
  auto engine = std::make_shared<MlxEngine>(hw);
  log::info(kEngineTarget, "MLX 引擎初始化完成（推理经 mlx_ipc_chat）");

  const std::string path(trim(local_path));
  if (path.empty()) return Err{AppError::model("模型路径为空")};
  std::error_code ec;
  if (!fs::exists(path, ec)) return Err{AppError::model("模型路径不存在: " + path)};
  engine->bind(path);
  log::info("model_load", "MLX engine bound local path (weights load in Python subprocess / resident worker)",
            {{"phase", "engine.bind_path"}, {"path_len", path.size()}, {"path_tail", path_tail_for_log(path)}});
  {
    // Decided with the unload's lock: a load the unload stopped registers
    // nothing, and a booking never outlives the unload that came after it.
    std::unique_lock lock(engines_mu_);
    if (load && load->unloaded.load()) return Err{AppError::cancelled("unloaded")};
    memory_->book(model_id, static_cast<double>(estimate_mib));
    engines_[model_id] = std::move(engine);
  }
  // Under the registration lock, so an unload's release of these files
  // (which takes it too) comes wholly before or after.
  host_->resident_files_loaded(canonical_or_same(path));
  log::info(kCmdTarget, "模型加载成功: " + model_id);
  return {};
}

ModelEngineManager::Unloaded ModelEngineManager::unload_engine(const std::string& model_id) {
  return unload(model_id, nullptr);
}

bool ModelEngineManager::unload_registered(const std::string& model_id, const std::shared_ptr<MlxEngine>& engine) {
  return engine && unload(model_id, engine.get()) == Unloaded::Model;
}

ModelEngineManager::Unloaded ModelEngineManager::unload(const std::string& model_id, const MlxEngine* only) {
  if (only && get_engine(model_id).get() != only) return Unloaded::Nothing;
  log::info(kCmdTarget, "卸载模型: " + model_id);
  std::optional<std::string> bound;
  Unloaded outcome = Unloaded::Nothing;
  {
    std::unique_lock lock(engines_mu_);
    if (only) {
      // Checked again under the lock: an entry of a later load stays.
      auto it = engines_.find(model_id);
      if (it == engines_.end() || it->second.get() != only) return Unloaded::Nothing;
    }
    if (auto it = engines_.find(model_id); it != engines_.end()) {
      bound = it->second->bound_model_path();
      it->second->unbind();
      engines_.erase(it);
      outcome = Unloaded::Model;
      log::info(kEngineTarget, "模型已卸载");
    }
    // A load still running is stopped: it ends its waits at once and answers
    // that its model was unloaded.
    if (auto it = loading_.find(model_id); !only && it != loading_.end()) {
      it->second->unloaded.store(true);
      it->second->cancelled->store(true);
      loading_.erase(it);
      outcome = Unloaded::Load;
      // A load asked for after this unload starts afresh instead of joining
      // the stopped one and sharing its "unloaded" answer.
      std::lock_guard flights(loads_mu_);
      loads_.erase(model_id);
    }
    // Let go with the entry, so a load registering the id afterwards keeps
    // its booking.
    memory_->release(model_id);
  }
  // A caller undoing its own registration (a load or preheat whose check
  // failed) unloads nothing: the files stay wanted as they were, and only a
  // worker nobody uses any more for them goes.
  if (bound && only) roll_back_files(*bound);
  if (bound && !only) release_worker_for(*bound);
  log::info(kCmdTarget, "模型卸载成功: " + model_id);
  return outcome;
}

void ModelEngineManager::roll_back_files(const std::string& bound_path) {
  const std::string canonical = canonical_or_same(bound_path);
  std::lock_guard serial(registration_mu_);
  if (files_registered(canonical)) return;
  host_->resident_load_rolled_back(canonical);
}

bool ModelEngineManager::files_registered(const std::string& canonical) const {
  std::shared_lock lock(engines_mu_);
  for (const auto& [id, engine] : engines_) {
    if (auto p = engine->bound_model_path(); p && canonical_or_same(*p) == canonical) return true;
  }
  return false;
}

void ModelEngineManager::release_worker_for(const std::string& bound_path) {
  const std::string canonical = canonical_or_same(bound_path);
  // Held while the files leave the wanted set: a load of these files that
  // registers meanwhile either is seen below or puts them back after, so the
  // worker it starts is never the one let go here. The worker's exit is
  // waited for on the worker owner's thread, never here.
  std::lock_guard serial(registration_mu_);
  if (release_files_locked(canonical)) {
    log::info("tarvel::inference::mlx_resident_worker", "mlx resident worker: shutdown (model unloaded)");
  }
}

bool ModelEngineManager::release_files_locked(const std::string& canonical) {
  if (files_registered(canonical)) return false;  // another id still uses these files
  return host_->resident_files_unloaded(canonical);
}

ModelEngineManager::LoadOutcome ModelEngineManager::load_once(const std::string& model_id,
                                                              const std::function<LoadOutcome()>& load) {
  std::shared_ptr<LoadFlight> flight;
  {
    std::unique_lock lock(loads_mu_);
    auto& slot = loads_[model_id];
    if (slot) {
      flight = slot;
      log::info("model_load", "model load: waiting for the load of this model already running",
                {{"model_id", model_id}, {"phase", "load.join"}});
      ++flight->waiters;
      loads_cv_.wait(lock, [&] { return flight->outcome.has_value(); });
      --flight->waiters;
      return *flight->outcome;
    }
    slot = flight = std::make_shared<LoadFlight>();
  }
  try {
    LoadOutcome outcome = load();
    finish_load(model_id, flight, outcome);
    return outcome;
  } catch (...) {
    finish_load(model_id, flight, Err{AppError::internal("model load ended without an outcome")});
    throw;
  }
}

void ModelEngineManager::finish_load(const std::string& model_id, const std::shared_ptr<LoadFlight>& flight,
                                     LoadOutcome outcome) {
  {
    std::lock_guard lock(loads_mu_);
    flight->outcome = std::move(outcome);
    // A flight an unload stopped has left the table already, maybe for a later one.
    if (auto it = loads_.find(model_id); it != loads_.end() && it->second == flight) loads_.erase(it);
  }
  loads_cv_.notify_all();
}

std::size_t ModelEngineManager::load_waiters(std::string_view model_id) const {
  std::lock_guard lock(loads_mu_);
  auto it = loads_.find(model_id);
  return it == loads_.end() ? 0 : it->second->waiters;
}

std::shared_ptr<ModelEngineManager> new_model_engine_manager(std::shared_ptr<EngineHost> host) {
  return std::make_shared<ModelEngineManager>(std::move(host), global_memory_optimizer());
}

}  // namespace norvix
