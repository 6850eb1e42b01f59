/*
 * Runs a model preheat from JSON arguments to a JSON answer, and serves its status and its on/off
 * setting. preheat_model checks the request, marks the model as running and hands over to
 * run_preheat, which goes through settings, engine, reserve plan, worker load and warm-up while
 * the progress moves from 10 to 35, 65 and 100. An Err from there comes back to preheat_model,
 * which takes back the registration and rewrites or clears the status while the mark is still
 * held. Marks and statuses are separate tables, and in get_preheat_status the mark wins.
 */
#include "engine/preheat_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/json_bounded.h"
#include "base/log.h"
#include "base/metal_pool.h"
#include "base/text.h"
#include "inference/mlx_profile.h"
#include "inference/resident_generation.h"
#include "inference/resident_worker.h"
#include "inference/subprocess_worker.h"
#include "inference/worker_exchanges.h"
#include "server/program_stop.h"
#include "storage/app_store.h"

namespace norvix {

namespace {

constexpr const char* kTarget = "tarvel::commands::preheat";

// Adds without wrapping: a sum past UINT64_MAX stays at UINT64_MAX. A wrapped sum of weights would
// come out small, and the reserve plan would take a huge need for a tiny one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Refuses by throwing std::invalid_argument, which the commands catch and answer as an invalid
// argument with the same text. An empty string passes.
std::string string_arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) throw std::invalid_argument("args must be an object");
  auto it = args.find(name);
  if (it == args.end()) throw std::invalid_argument(std::string("missing field `") + name + "`");
  if (!it->is_string()) throw std::invalid_argument(std::string("invalid type for `") + name + "`: expected a string");
  return it->get<std::string>();
}

// An absent field and an explicit null both read as not given. It does not check that args is an
// object, so preheat_model calls it after string_arg, which does.
std::optional<std::string> optional_string_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("invalid type for `") + name + "`: expected a string");
  return it->get<std::string>();
}

// No word is refused: "Custom" matches through the lower-casing, while a missing or unknown word,
// say "fast", falls back to Predictive.
PreheatStrategy resolve_strategy(const std::optional<std::string>& arg) {
  if (!arg) return PreheatStrategy::Predictive;
  const std::string word = unicode_lower(*arg);
  if (word == "frequency") return PreheatStrategy::Frequency;
  if (word == "custom") return PreheatStrategy::Custom;
  return PreheatStrategy::Predictive;
}

// Takes the pool fraction stored with the UI settings, when there is one.
void hydrate_pool_fraction(AppStore& store) {
  auto doc = store.load_app_ui_settings_json();
  if (!doc) {
    log::warn(kTarget, "preheat_model: hydrate mlx metal pool from store failed: " + doc.error().to_string());
    return;
  }
  // Having no stored settings is an ordinary case: the fraction in force stays and nothing is
  // logged.
  if (!*doc) return;
  try {
    const nlohmann::json settings = parse_json_bounded(**doc);
    if (settings.is_object()) {
      auto it = settings.find("mlxMetalMemoryPoolFraction");
      // A value that is not a number is passed over in silence. Like the failures logged here, it
      // does not stop the preheat.
      if (it != settings.end() && it->is_number()) set_metal_memory_pool_fraction(it->get<double>());
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, std::string("preheat_model: hydrate mlx metal pool from store failed: parse app_ui_settings json: ") +
                           e.what());
  }
}

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Gives Some("custom") or None for the log. The replace handler matters because the default one
// throws on invalid UTF-8, and a log line would then end the command.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + nlohmann::json(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")"
           : "None";
}

// Ends the run's mark in the preheating set on every road.
class RunMark {
 public:
  // Only ends the mark: begin_run must have returned true first, or the destructor would take away
  // another run's mark. The state is held by reference and has to outlive this object.
  RunMark(const PreheatState& state, std::string id) : state_(state), id_(std::move(id)) {}
  ~RunMark() { state_.end_run(id_); }
  // A copy would end the same run twice, the second time perhaps after a new run had begun.
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;

 private:
  const PreheatState& state_;
  std::string id_;
};

// The model's engine, registered first when there is none; `registered` is
// the engine this call registered.
Result<std::shared_ptr<MlxEngine>> engine_for_preheat(const ModelCommandContext& ctx, const std::string& model_id,
                                                      std::shared_ptr<MlxEngine>& registered) {
  // This engine was there before the run: `registered` stays null, so a failed run leaves it in
  // place.
  if (auto engine = ctx.engines->get_engine(model_id)) return engine;
  const auto model = find_model_by_id(ctx.sources(), model_id);
  if (!model) return Err{AppError::model("未找到模型: " + model_id)};
  if (!model->local_path) return Err{AppError::model("模型「" + model->name + "」无本机路径，请先下载或加载")};
  // The preheat loads the resident worker itself, with its reserve.
  if (auto reg = ctx.engines->register_engine(model_id, *model->local_path, false, false); !reg.ok()) {
    return Err{AppError::model(reg.error().to_string())};
  }
  // The window lists the model as loaded from here on: the local server serves it too.
  sync_served_model_ids(ctx);
  if (auto engine = ctx.engines->get_engine(model_id)) {
    registered = engine;
    return engine;
  }
  return Err{AppError::model("加载后未找到引擎实例")};
}

// Steps of the run proper; `registered` is the engine this run registered, if any.
Result<std::string> run_preheat(const PreheatState& state, const ModelCommandContext& ctx, const std::string& model_id,
                                PreheatStrategy strategy, double run_fraction,
                                std::shared_ptr<MlxEngine>& registered) {
  // Returns at the first step that fails without cleaning up: the status entry and a registered
  // engine are left for preheat_model to deal with.
  PreheatManager& manager = state.manager();
  if (auto loaded = manager.load_preheat_files(); !loaded.ok()) return Err{AppError::config(loaded.error())};
  PreheatConfig config = manager.config_snapshot();
  if (strategy == PreheatStrategy::Custom) {
    auto& list = config.custom_models;
    // A model already listed keeps its place. A new one goes to the back, and past
    // kMaxCustomPreheatModels the front one drops out, so a run adds at most one entry and removes
    // at most one.
    if (std::find(list.begin(), list.end(), model_id) == list.end()) {
      list.push_back(model_id);
      if (list.size() > kMaxCustomPreheatModels) list.erase(list.begin());
    }
  }
  if (auto updated = manager.update_preheat_config(std::move(config)); !updated.ok()) {
    return Err{AppError::config(updated.error())};
  }
  const std::string strategy_name(preheat_strategy_name(strategy));
  // Replaces the whole entry, so errors and reserve figures of an earlier run are gone. It must
  // come before set_progress and set_reserve, which create no entry. The values follow the field
  // order of PreheatStatus: a field added in the middle there shifts them here.
  state.put_status(model_id, {"preheating", strategy_name, 10, false, 0, {}, {}, {}, {}, run_fraction, {}});

  ModelEngineManager& engines = *ctx.engines;
  auto engine = engine_for_preheat(ctx, model_id, registered);
  if (!engine) return Err{engine.error()};
  state.set_progress(model_id, 35);

  // The reserve plan, the claim, the load and the warm-up all use this one path, so they speak of
  // the same files.
  const auto bound = (*engine)->bound_model_path();
  if (!bound) return Err{AppError::model("预热失败：引擎未绑定模型路径")};
  const std::uint64_t reserve_mb = plan_preheat_reserve_mb(engines, model_id, *bound);
  log::info(kTarget, "preheat_model reserve plan: model=" + model_id + " pool_fraction=" + fixed3(run_fraction) +
                         " reserve_mb=" + std::to_string(reserve_mb));

  // Whatever is not text-only loads as "vlm". The load and the warm-up are given the same word so
  // that both ask for the same worker.
  const ModelCapability capability = resolve_model_capability(ctx.sources(), model_id, bound);
  const std::string profile = capability == ModelCapability::TextOnly ? "text" : "vlm";
  // The waits for the worker's slot (before the load, before the warm-up)
  // last at most desktop_worker_wait() together; the load and the warm-up
  // answer themselves are not bounded by it. The program's stop ends the run
  // too, and a preheat asked for after the stop began starts nothing.
  const auto accepted = accept_program_work();
  const auto lease = enter_worker_exchange(accepted.ticket());
  if (!accepted || !lease) return Err{AppError::inference(kExchangesStopped)};
  const auto waited = desktop_worker_wait();
  // Shared between the two steps so that the warm-up can take off what the load waited: of a 60 s
  // bound with 20 s spent before the load, 40 s would be left.
  const auto slot_waited = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto deadline = std::chrono::steady_clock::now() + waited;
  // The run's claim on the model's files, for its load and its warm-up: an
  // unload meanwhile ends it, and the worker it would start is not started
  // (or goes, when the start was under way).
  SlotWait wait{deadline, lease.cancelled(), slot_waited};
  wait.want = std::make_shared<const ResidentWant>(canonical_model_path(*bound));
  // Needed at two points, after the load and after the warm-up. preheat_model reads the Cancelled
  // kind as an unload, so no other failure in this run may use it.
  const auto unloaded = [&] { return AppError::cancelled("模型在预热完成前已被卸载，未预热。"); };
  auto reserve = ensure_for_path(*bound, profile, reserve_mb, wait);
  // Asked before the load's own result is looked at: whether the load failed or succeeded, a model
  // unloaded meanwhile has to be answered as Cancelled, not as a failed start.
  if (wait.want->unloaded()) return Err{unloaded()};
  // A worker busy with other requests is no failed start: the text says so alone.
  if (!reserve && reserve.error() == kCallerDeadlinePassed) return Err{AppError::inference(worker_busy_text(waited))};
  if (!reserve) return Err{AppError::inference("常驻预热进程初始化失败: " + reserve.error())};
  state.set_reserve(model_id, *reserve, run_fraction);

  // The clock starts after the load, so the recorded time covers the warm-up call, with any wait
  // for the slot inside it.
  const auto started = std::chrono::steady_clock::now();
  IpcChatInput input;
  // The prompt is a single space, as the reply's content does not matter: its size alone is used
  // below.
  input.messages.push_back({"user", " ", std::nullopt});
  input.model_path = *bound;
  input.model_id = model_id;  // the model's own MLX settings apply, as for a chat
  input.max_tokens = preheat_warmup_tokens();
  // What the wait before the load left of the bound; the load's own time does not count.
  input.slot_wait_bound = waited;
  input.slot_waited_ms = slot_waited;
  input.load_profile = profile;  // the worker the load above started
  input.cancelled = lease.cancelled();
  input.work = accepted.ticket();
  auto reply = resident_generate(input);
  // Unlike after the load, an unload counts here only when the warm-up failed. A reply that came
  // through still ends as "completed".
  if (!reply && wait.want->unloaded()) return Err{unloaded()};
  if (!reply) {
    return Err{AppError::inference(reply.error() == kCallerDeadlinePassed ? worker_busy_text(waited) : reply.error())};
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // A warm-up shorter than one millisecond is recorded as 1, not 0.
  const auto elapsed_ms = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(took.count()));
  const auto now_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  manager.record_preheat_usage(model_id, elapsed_ms, now_secs);

  // An estimate of one token per 4 of size, rounded up: size 10 gives 13 / 4 = 3, and an empty
  // reply gives 0, lifted to 1.
  const std::uint64_t tokens = std::max<std::uint64_t>(1, (reply->size() + 3) / 4);
  // A reserve error may stand next to "completed": it is reported with the figures and does not
  // fail the run.
  state.put_status(model_id, {"completed", strategy_name, 100, true, tokens, reserve->reserve_target_mb,
                              reserve->reserve_allocated_mb, reserve->reserve_error, std::nullopt, run_fraction,
                              reserve->reserve_error_code});
  return "模型 " + model_id + " 预热完成（warmup_tokens≈" + std::to_string(tokens) + "）";
}

}  // namespace

// Copies of the handle share one manager and one set of tables, which is also why const methods
// can change them.
PreheatState::PreheatState(std::filesystem::path usage_records_path)
    : manager_(std::make_shared<PreheatManager>(std::move(usage_records_path))), tables_(std::make_shared<Tables>()) {}

// Hands out a copy made under the lock, so a later put_status cannot change it while the caller
// reads it.
std::optional<PreheatStatus> PreheatState::status(const std::string& model_id) const {
  std::lock_guard lock(tables_->status_mu);
  auto it = tables_->statuses.find(model_id);
  if (it == tables_->statuses.end()) return std::nullopt;
  return it->second;
}

void PreheatState::put_status(const std::string& model_id, PreheatStatus status) const {
  std::lock_guard lock(tables_->status_mu);
  tables_->statuses[model_id] = std::move(status);
}

void PreheatState::clear_status(const std::string& model_id) const {
  std::lock_guard lock(tables_->status_mu);
  tables_->statuses.erase(model_id);
}

void PreheatState::set_progress(const std::string& model_id, std::uint8_t progress) const {
  std::lock_guard lock(tables_->status_mu);
  if (auto it = tables_->statuses.find(model_id); it != tables_->statuses.end()) it->second.progress = progress;
}

// Progress and figures change under one lock, so a reader never sees 65 with the old figures.
void PreheatState::set_reserve(const std::string& model_id, const ResidentReserveInfo& reserve,
                               std::optional<double> fraction) const {
  std::lock_guard lock(tables_->status_mu);
  auto it = tables_->statuses.find(model_id);
  if (it == tables_->statuses.end()) return;
  it->second.progress = 65;
  it->second.reserve_target_mb = reserve.reserve_target_mb;
  it->second.reserve_allocated_mb = reserve.reserve_allocated_mb;
  it->second.reserve_error = reserve.reserve_error;
  it->second.reserve_error_code = reserve.reserve_error_code;
  it->second.metal_pool_fraction = fraction;
}

// Test and mark are one insert under the lock: of two calls for the same model at once, one gets
// true and the other false.
bool PreheatState::begin_run(const std::string& model_id) const {
  std::lock_guard lock(tables_->running_mu);
  return tables_->running.insert(model_id).second;
}

void PreheatState::end_run(const std::string& model_id) const {
  std::lock_guard lock(tables_->running_mu);
  tables_->running.erase(model_id);
}

bool PreheatState::is_running(const std::string& model_id) const {
  std::lock_guard lock(tables_->running_mu);
  return tables_->running.count(model_id) != 0;
}

std::uint64_t plan_preheat_reserve_mb(const ModelEngineManager& engines, const std::string& model_id,
                                      const std::string& bound_path) {
  // Gathers the inputs; preheat_reserve_mb does the sizing. One memory sample serves total,
  // available and usable, so these figures belong to the same moment.
  EngineHost& host = engines.host();
  const std::uint64_t others = engines.other_models_weight_mib(model_id);
  const MemorySampleMib mem = host.sample_memory();
  const double fraction = host.metal_pool_fraction();
  PreheatReserveInputs in;
  in.total = mem.total;
  in.available = mem.available;
  in.fraction = fraction;
  in.usable = host.usable_metal_memory_mb(mem.total, fraction);
  // With other models at 4000, this one at 6000 and a slack of 1000, the need is 11000.
  in.need = sat_add(sat_add(others, host.model_weight_mib(bound_path, model_id)), preheat_keep_slack_mb());
  in.available_limit = preheat_reserve_available_limit();
  return preheat_reserve_mb(in);
}

// The checks come before begin_run, so a refused request leaves no mark and does not touch the
// status of an earlier run.
Result<nlohmann::json> preheat_model(const PreheatState& state, const ModelCommandContext& ctx, AppStore& store,
                                     const nlohmann::json& args) {
  std::string model_id;
  std::optional<std::string> strategy_arg;
  try {
    model_id = string_arg(args, "modelId");
    strategy_arg = optional_string_arg(args, "strategy");
  } catch (const std::exception& e) {
    return Err{AppError::invalid_argument(e.what())};
  }
  log::info(kTarget, "preheat_model: " + model_id + " strategy=" + debug_optional(strategy_arg));
  if (resolve_quantized_kv_mode(model_id, std::nullopt).apply_cap) {
    return Err{AppError::invalid_argument("当前极速模型已启用：该模型禁用预热/预加载。")};
  }
  PreheatManager& manager = state.manager();
  if (auto loaded = manager.load_preheat_files(); !loaded.ok()) return Err{AppError::config(loaded.error())};
  if (!manager.config_snapshot().enabled) return Err{AppError::invalid_argument("预热已禁用（设置中可重新开启）")};
  hydrate_pool_fraction(store);
  // Read after the stored fraction was taken over, then kept for the whole run, so its statuses
  // show one figure even if the setting changes meanwhile.
  const double run_fraction = metal_memory_pool_fraction();
  const PreheatStrategy strategy = resolve_strategy(strategy_arg);
  // The last gate. A return added between here and the RunMark below would leave the model marked
  // as running.
  if (!state.begin_run(model_id)) return Err{AppError::invalid_argument("该模型正在预热中，请稍候")};

  std::shared_ptr<MlxEngine> registered;
  Result<std::string> outcome = [&] {
    // Declared first in the lambda, so destroyed last: engine and status are put in order before
    // the mark ends, and no second run of the model can start in between. It also ends the mark
    // when something throws.
    RunMark mark(state, model_id);
    auto result = run_preheat(state, ctx, model_id, strategy, run_fraction, registered);
    if (!result) {
      // Leave the engine table as the run found it: only the engine this run
      // registered goes, never one a load made after an unload meanwhile.
      if (registered && ctx.engines->unload_registered(model_id, registered)) sync_served_model_ids(ctx);
      const std::string text = result.error().to_string();
      if (result.error().kind() == AppError::Kind::Cancelled) {
        // The run's only Cancelled answer: its model was unloaded. That is no
        // failure of the model, and nothing of the run is left to report, so
        // its status reads idle again, as before any run.
        log::info(kTarget, "preheat_model stopped: " + text);
        state.clear_status(model_id);
      } else {
        log::warn(kTarget, "preheat_model failed: " + text);
        // Progress and reserve figures of the broken run are dropped; the entry keeps the error
        // text, the strategy and the fraction.
        state.put_status(model_id, {"failed", std::string(preheat_strategy_name(strategy)), std::nullopt, false, 0,
                                    {}, {}, {}, text, run_fraction, {}});
      }
    }
    return result;
  }();
  if (!outcome) return Err{outcome.error()};
  return nlohmann::json(*outcome);
}

Result<nlohmann::json> get_preheat_status(const PreheatState& state, const nlohmann::json& args) {
  std::string model_id;
  try {
    model_id = string_arg(args, "modelId");
  } catch (const std::exception& e) {
    return Err{AppError::invalid_argument(e.what())};
  }
  log::debug(kTarget, "get_preheat_status: " + model_id);
  // Stands in for a model without an entry. The runs here do not store "idle"; it shows when the
  // entry is absent.
  PreheatStatus idle;
  idle.status = "idle";
  idle.strategy = "predictive";
  const PreheatStatus s = state.status(model_id).value_or(idle);
  // An empty value becomes null, so the answer has the same keys whatever the state.
  auto or_null = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json out;
  out["kv_cache_loaded"] = s.kv_cache_loaded;
  out["last_error"] = or_null(s.last_error);
  out["metal_pool_fraction"] = or_null(s.metal_pool_fraction);
  out["model_id"] = model_id;
  out["progress"] = or_null(s.progress);
  out["reserve_allocated_mb"] = or_null(s.reserve_allocated_mb);
  out["reserve_error"] = or_null(s.reserve_error);
  out["reserve_error_code"] = or_null(s.reserve_error_code);
  out["reserve_target_mb"] = or_null(s.reserve_target_mb);
  // Between begin_run and the first put_status the entry is still absent or left by the earlier
  // run, and "completed" would be wrong for a run under way. The other fields can still show that
  // earlier run then.
  out["status"] = state.is_running(model_id) ? std::string("preheating") : s.status;
  out["strategy"] = s.strategy;
  out["warmup_tokens"] = s.warmup_tokens;
  return out;
}

Result<nlohmann::json> get_preheat_enabled(const PreheatState& state, const nlohmann::json&) {
  // Loaded before the snapshot, so files that cannot be read give a config error instead of a
  // setting.
  if (auto loaded = state.manager().load_preheat_files(); !loaded.ok()) return Err{AppError::config(loaded.error())};
  return nlohmann::json(state.manager().config_snapshot().enabled);
}

Result<nlohmann::json> set_preheat_enabled(const PreheatState& state, const nlohmann::json& args) {
  bool enabled = false;
  try {
    if (!args.is_object() || !args.contains("enabled")) throw std::invalid_argument("missing field `enabled`");
    // No conversion: the string "true" and the number 1 are both refused.
    if (!args["enabled"].is_boolean()) throw std::invalid_argument("invalid type for `enabled`: expected a boolean");
    enabled = args["enabled"].get<bool>();
  } catch (const std::exception& e) {
    return Err{AppError::invalid_argument(e.what())};
  }
  PreheatManager& manager = state.manager();
  if (auto loaded = manager.load_preheat_files(); !loaded.ok()) return Err{AppError::config(loaded.error())};
  // Changes one field in a copy of the whole config, so the custom models go back as they were. A
  // run under way is not stopped, since preheat_model tests the setting before it starts one.
  PreheatConfig config = manager.config_snapshot();
  config.enabled = enabled;
  if (auto updated = manager.update_preheat_config(std::move(config)); !updated.ok()) {
    return Err{AppError::config(updated.error())};
  }
  return nlohmann::json(nullptr);
}

}  // namespace norvix
