/*
 * Measures how fast a model generates text under a few CPU thread counts and reports the fastest,
 * optionally saving it to the model's profile. The command entry turns JSON arguments into a
 * request and hands it to the run, which checks paths and memory, takes a work ticket and then
 * streams one short chat per candidate in ascending order. A failed candidate is noted and the
 * loop goes on; the run fails as a whole when none succeeds. Saving comes last, after the loop has
 * settled the best result, under the lock of the model's profile.
 */
#include "engine/mlx_auto_tune.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "base/json_optional.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/model_engine_manager.h"
#include "engine/model_load.h"
#include "inference/mlx_profile_lock.h"
#include "inference/mlx_profile_store.h"
#include "inference/subprocess_worker.h"
#include "platform/host.h"
#include "server/program_stop.h"

namespace norvix {
namespace {

constexpr const char* kTarget = "mlx_auto_tune";
constexpr const char* kAppVersion = "1.0.6";

// Compares the folders on disk rather than their spelling, so a symlink or a relative path to the
// same folder matches. A path that cannot be examined sets `ec` and counts as different, which
// makes the persist check refuse instead of guessing.
bool same_folder(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

bool is_cancelled(const MlxAutoTuneDeps& deps) { return deps.cancelled && deps.cancelled->load(); }

// Each candidate is one exchange of the owner, entered with the run's ticket:
// the program's stop refuses or cancels it like any other.
Result<std::optional<double>, std::string> run_candidate_through_subprocess(const IpcChatInput& input) {
  // The lease lives until this function returns, so the exchange stays entered for the whole
  // stream. The copy of the input below watches the lease's flag instead of the caller's, which
  // was handed over here.
  const auto lease = enter_worker_exchange(input.work, input.cancelled);
  if (!lease) return Err(std::string(kExchangesStopped));
  IpcChatInput watched = input;
  watched.cancelled = lease.cancelled();
  std::vector<ChatStreamEvent> events;
  auto r = subprocess_stream_with_hard_timeout(watched, [&](const ChatStreamEvent& e) {
    events.push_back(e);
    return true;
  });
  if (!r.ok()) return Err(r.error());
  // Searches from the end because the last done event decides. If that event carries no speed the
  // answer is nullopt, and earlier events are not consulted.
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->done) return it->generation_tps;
  // A stream that ended well without a done event is still a success, just one with no measured
  // speed.
  return std::optional<double>{};
}

// Builds the same chat for every candidate: fixed prompt, fixed token limit and temperature 0, so
// that runs differ in their profile and not in the work asked of the model.
IpcChatInput candidate_input(const MlxAutoTuneRequest& request, EffectiveMlxProfile profile,
                             const std::shared_ptr<std::atomic<bool>>& cancelled, const WorkTicket& work) {
  IpcChatInput input;
  input.messages = {{"user", kAutoTunePrompt, std::nullopt}};
  input.model_path = request.model_path;
  input.max_tokens = kAutoTuneMaxTokens;
  input.ui_lang = request.ui_lang;
  input.options.temperature = 0.0F;
  input.options.top_p = 1.0F;
  input.profile = std::move(profile);
  input.cancelled = cancelled;
  input.work = work;
  return input;
}

Status<std::string> persist_best(AppStore& store, const MlxAutoTuneRequest& request, const MlxAutoTuneReport& best,
                                 const MlxStackVersions& versions) {
  // Held until the function returns, so the clear count, the load, the save and the cache update
  // form one step for other holders of this lock. Reading the clear count before taking it would
  // leave a gap in which a clear could go unnoticed.
  const auto lock = lock_mlx_profile_for_update(request.model_id);
  if (request.clears_seen && *request.clears_seen != mlx_profile_clear_count(request.model_id))
    return Err(std::string("the model's profile was cleared during the run; the result is not stored"));
  // Starts from the stored profile and changes just the thread count and the run record, so the
  // user's other settings survive the save.
  auto profile = load_mlx_model_profile(store, request.model_id);
  if (!profile) return Err(profile.error());
  // Where threads change nothing, the stored count is left as it was.
  if (best.best_mlx_cpu_threads) profile->cpu_thread_count = best.best_mlx_cpu_threads;
  profile->tuning_run_meta = MlxTuningRunMeta{.tuned_at_ms = now_ms(),
                                              .mlx_version = versions.mlx,
                                              .mlx_lm_version = versions.mlx_lm,
                                              .max_tokens = kAutoTuneMaxTokens,
                                              .use_stream = true,
                                              .best_generation_tps = best.best_generation_tps,
                                              .best_mlx_cpu_threads = best.best_mlx_cpu_threads,
                                              .app_version = std::string(kAppVersion),
                                              .model_hash = model_fingerprint(request.model_path)};
  auto json = mlx_model_profile_to_json(*profile);
  if (!json) return Err(json.error());
  // The cache is updated after the store has accepted the profile; the other order would leave the
  // cache holding values that a failed save never stored.
  if (auto saved = upsert_mlx_model_profile(store, request.model_id, *json); !saved) return saved;
  cache_mlx_model_profile(request.model_id, *profile);
  return {};
}

}  // namespace

nlohmann::ordered_json mlx_auto_tune_progress_json(const MlxAutoTuneProgress& p) {
  nlohmann::ordered_json j;
  j["phase"] = "measure";
  // Zero-based: the first of three candidates reports index 0 and total 3.
  j["index"] = p.index;
  j["total"] = p.total;
  if (p.mlx_cpu_threads) j["mlxCpuThreads"] = *p.mlx_cpu_threads;
  if (p.generation_tps) j["generationTps"] = *p.generation_tps;
  if (p.error) j["error"] = *p.error;
  return j;
}

nlohmann::ordered_json mlx_auto_tune_report_json(const MlxAutoTuneReport& r) {
  nlohmann::ordered_json j;
  j["ceiling"] = mlx_tuning_ceiling_to_json(r.ceiling);
  j["candidatesRun"] = r.candidates_run;
  j["bestMlxCpuThreads"] =
      r.best_mlx_cpu_threads ? nlohmann::ordered_json(*r.best_mlx_cpu_threads) : nlohmann::ordered_json();
  // JSON has no number for infinity or NaN, so such a speed is written as null.
  j["bestGenerationTps"] = std::isfinite(r.best_generation_tps) ? nlohmann::ordered_json(r.best_generation_tps)
                                                                : nlohmann::ordered_json();
  j["persisted"] = r.persisted;
  j["cpuThreadsHonoured"] = r.cpu_threads_honoured;
  return j;
}

std::vector<std::uint32_t> build_cpu_thread_candidates(std::uint32_t cap) {
  const std::uint32_t c = std::max<std::uint32_t>(cap, 1);
  // The set sorts the counts and drops duplicates: a cap of 8 gives 4, 5, 8; a cap of 2 gives 1,
  // 2; a cap of 0 or 1 gives just 1. Doubling is done in 64 bits because 2c can overflow 32 bits,
  // while 2c/3 fits again.
  const std::set<std::uint32_t> values = {c, std::max<std::uint32_t>(2 * static_cast<std::uint64_t>(c) / 3, 1),
                                          std::max<std::uint32_t>(c / 2, 1)};
  return {values.begin(), values.end()};
}

std::optional<std::string> validate_tuning_candidate(const std::string& model_id, const MlxProfileOverrides& overrides,
                                                     const MlxTuningCeilingSnapshot& ceiling) {
  const auto base = resolve_effective_mlx_profile(model_id, std::nullopt);
  const auto cand = resolve_candidate_mlx_profile(model_id, overrides);
  // A candidate without a KV limit counts as asking for the ceiling, and a larger one is clamped
  // to it. With a base of 4096, a candidate of 8192 and a cap of 16384, k is 8192 and the
  // candidate is refused as a raise. A base without a limit skips this check.
  const std::uint32_t k = std::min(cand.max_kv_size.value_or(ceiling.max_kv_size_cap), ceiling.max_kv_size_cap);
  if (base.max_kv_size && *base.max_kv_size < k)
    return "Phase A auto-tune forbids raising max_kv_size (OOM safety). / 一期调优禁止抬高 max_kv_size（防 OOM）";
  if (cand.cpu_thread_count && (*cand.cpu_thread_count == 0 || *cand.cpu_thread_count > ceiling.mlx_cpu_threads_cap))
    return "mlx_cpu_threads " + std::to_string(*cand.cpu_thread_count) + " out of allowed range [1, " +
           std::to_string(ceiling.mlx_cpu_threads_cap) + "]";
  // Still needed after the clamp above: with base and cap both 16384, a candidate of 20000 gives k
  // = 16384, which is no raise, and is caught here.
  if (cand.max_kv_size && *cand.max_kv_size > ceiling.max_kv_size_cap)
    return "max_kv_size " + std::to_string(*cand.max_kv_size) + " exceeds ceiling " +
           std::to_string(ceiling.max_kv_size_cap);
  return std::nullopt;
}

Result<MlxAutoTuneReport, std::string> run_mlx_auto_tune(AppStore& store, const ModelEngineManager& engines,
                                                         const MlxAutoTuneRequest& raw, MlxAutoTuneDeps deps) {
  MlxAutoTuneRequest request = raw;
  request.model_id = std::string(trim(raw.model_id));
  request.model_path = std::string(trim(raw.model_path));
  if (request.model_id.empty()) return Err(std::string("model_id 不能为空"));
  if (request.model_path.empty()) return Err(std::string("model_path 不能为空"));
  std::error_code ec;
  if (!std::filesystem::exists(request.model_path, ec)) return Err("模型路径不存在: " + request.model_path);
  // A result goes only into the profile of the model measured: a model loaded
  // from another folder does not take this path's figures.
  if (request.persist) {
    const auto engine = engines.get_engine(request.model_id);
    // No engine, or one with no bound path, leaves `bound` empty and the folder check is skipped.
    const auto bound = engine ? engine->bound_model_path() : std::nullopt;
    if (bound && !same_folder(*bound, request.model_path)) {
      return Err("自动调优只把结果写入被测模型的 profile：模型 " + request.model_id + " 加载自 " + *bound +
                 "，本次要测的却是 " + request.model_path + "。请测它自己的路径，或不写入 profile。");
    }
  }
  // Runs before any worker starts, whether or not the result is to be saved. This model is left
  // out of the others' weight so that it is not counted twice.
  if (auto refusal = engines.memory_preflight(request.model_path, request.model_id,
                                              engines.other_models_weight_mib(request.model_id),
                                              is_english_ui_lang(request.ui_lang)))
    return Err(*refusal);
  // The run is work of the program: the stop's grace waits for one begun
  // before it, and one asked for after it starts no candidate.
  const auto accepted = accept_program_work();
  if (!accepted) return Err(std::string(kExchangesStopped));
  // Defaults fill just the hooks the caller left empty, so a caller can replace one and keep the
  // rest live.
  if (!deps.run_candidate) deps.run_candidate = run_candidate_through_subprocess;
  if (!deps.probe_versions) deps.probe_versions = [] { return probe_mlx_stack_versions(); };
  if (!deps.threads_honoured) deps.threads_honoured = [] { return platform::mlx_cpu_threads_honoured(); };

  MlxAutoTuneReport report;
  report.ceiling = compute_mlx_tuning_ceiling(request.model_id);
  report.cpu_threads_honoured = deps.threads_honoured();
  const std::uint32_t cap = std::max<std::uint32_t>(report.ceiling.mlx_cpu_threads_cap, 1);
  // Thread counts that MLX ignores differ only by noise: one run measures the speed.
  const auto candidates =
      report.cpu_threads_honoured ? build_cpu_thread_candidates(cap) : std::vector<std::uint32_t>{cap};
  // Counts the planned candidates, including those later refused or failed.
  report.candidates_run = candidates.size();
  const MlxStackVersions versions = deps.probe_versions();
  if (report.cpu_threads_honoured) report.best_mlx_cpu_threads = cap;
  bool any_ok = false;
  const auto send = [&](MlxAutoTuneProgress p) {
    if (!deps.progress) return;
    try {
      deps.progress(p);
    } catch (...) {
      // A progress event that cannot be sent is dropped.
    }
  };
  std::optional<std::string> first_failure;  // what the user sees when every run failed
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Returning here drops the speeds gathered so far, and nothing has been stored yet because
    // saving follows the loop.
    if (is_cancelled(deps)) return Err(std::string("auto-tune cancelled"));
    const std::uint32_t t = candidates[i];
    MlxAutoTuneProgress progress;
    progress.index = i;
    progress.total = candidates.size();
    if (report.cpu_threads_honoured) progress.mlx_cpu_threads = t;
    MlxProfileOverrides overrides;
    overrides.cpu_thread_count = t;
    if (auto invalid = validate_tuning_candidate(request.model_id, overrides, report.ceiling)) {
      // Copied before the move on the next line empties `invalid`.
      if (!first_failure) first_failure = invalid;
      progress.error = std::move(invalid);
      send(progress);
      continue;
    }
    auto settings = resolve_candidate_mlx_profile(request.model_id, overrides);
    std::this_thread::sleep_for(deps.pause);
    auto run = deps.run_candidate(candidate_input(request, std::move(settings), deps.cancelled, accepted.ticket()));
    if (!run) {
      if (!first_failure) first_failure = run.error();
      progress.error = run.error();
      send(progress);
      continue;
    }
    any_ok = true;
    // A run without a reported speed ranks as 0.0. It still counts as a success, and beats the
    // starting best of -1.
    const double speed = run->value_or(0.0);
    // On a tie the later candidate wins, which is the higher count because candidates ascend:
    // speeds 40, 52, 52 for 4, 5, 8 threads name 8.
    if (speed >= report.best_generation_tps) {
      report.best_generation_tps = speed;
      if (report.cpu_threads_honoured) report.best_mlx_cpu_threads = t;
    }
    // Sends the raw result rather than `speed`, so an unmeasured speed is left out of the event
    // instead of shown as 0.
    progress.generation_tps = *run;
    send(progress);
  }
  if (!any_ok) {
    if (!first_failure) return Err(std::string("全部基准运行失败（请检查 MLX 环境与模型路径）"));
    return Err("全部基准运行失败，首次运行的原因：" + *first_failure);
  }
  if (!report.cpu_threads_honoured) {
    NVX_LOG_INFO(kTarget, "MLX on this platform ignores the CPU thread count: one run measured the speed, "
                          "no thread count is named best");
  }
  if (request.persist) {
    // A failed save fails the whole run, even though the measurement succeeded; `persisted` is set
    // once the save is through.
    if (auto saved = persist_best(store, request, report, versions); !saved) return Err(saved.error());
    report.persisted = true;
  }
  return report;
}

Result<nlohmann::ordered_json> run_mlx_auto_tune_benchmark(AppStore& store, const ModelEngineManager& engines,
                                                           const nlohmann::json& args, const WindowEventEmitter* app) {
  MlxAutoTuneRequest request;
  try {
    // Missing keys and wrong types throw inside this block and are answered as an invalid
    // argument, while failures of the run itself become internal errors. A null `persist` or
    // `uiLang` is treated as absent.
    if (!args.is_object()) throw std::invalid_argument("args must be an object");
    request.model_id = args.at("modelId").get<std::string>();
    request.model_path = args.at("modelPath").get<std::string>();
    if (args.contains("persist") && !args["persist"].is_null()) request.persist = args["persist"].get<bool>();
    if (args.contains("uiLang") && !args["uiLang"].is_null()) request.ui_lang = args["uiLang"].get<std::string>();
  } catch (const std::exception& e) {
    return Err{AppError::invalid_argument(e.what())};
  }
  MlxAutoTuneDeps deps;
  // The callback keeps the bare `app` pointer; it is called during the run below, on this thread,
  // so `app` must stay valid until this function returns.
  if (app && *app)
    deps.progress = [app](const MlxAutoTuneProgress& p) { (*app)(kAutoTuneProgressEvent, mlx_auto_tune_progress_json(p)); };
  auto report = run_mlx_auto_tune(store, engines, request, std::move(deps));
  if (!report) return Err{AppError::internal(report.error())};
  return mlx_auto_tune_report_json(*report);
}

}  // namespace norvix
