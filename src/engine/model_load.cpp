#include "engine/model_load.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "base/tokens.h"
#include "base/utf8.h"
#include "engine/engine_settings.h"
#include "engine/mlx_error_text.h"
#include "engine/model_prechecks.h"
#include "inference/checkpoint_kind.h"
#include "inference/mlx_profile.h"
#include "inference/resident_worker.h"
#include "server/program_stop.h"

namespace norvix {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCmdTarget = "tarvel::commands::model";
constexpr std::string_view kLoadTarget = "model_load";

constexpr std::array<std::string_view, 8> kQ4Markers{"q4_k_m", "q4km", "q4_0", " q4",
                                                     "-q4",    "4bit", "4-bit", "int4"};

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// How long the test inference took, as the load answer says it: whole
// milliseconds under a second (a tenth of a second would read 0.0), else
// seconds with one decimal.
std::string verify_duration_text(double ms) {
  if (!std::isfinite(ms) || ms < 0) ms = 0;
  if (ms < 1000) return std::to_string(std::max<long long>(1, std::llround(ms))) + " ms";
  return fixed1(ms / 1000.0) + "s";
}

std::string join_lower(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return ascii_lower(out);
}

// Gemma 4 31B/26B, Qwen 3.x 35B-A3B and GLM-4.7 Flash run only as 4-bit builds.
bool is_fast_model_family(std::string_view text) {
  const bool gemma4 = (has(text, "gemma4") || has(text, "gemma-4")) && (has(text, "31b") || has(text, "26b"));
  const bool qwen3_moe = has(text, "qwen3") && has(text, "35b") && has(text, "a3b");
  const bool glm_flash = (has(text, "glm-4.7") || has(text, "glm4.7")) && has(text, "flash");
  return gemma4 || qwen3_moe || glm_flash;
}

// None when the fast-model rule lets the load through, else the refusal.
std::optional<std::string> fast_model_refusal(const std::string& requested, const ModelMetadata& m,
                                              const std::string& path) {
  const std::string repo = m.hf_repo.value_or("");
  const std::string search = join_lower({requested, m.id, m.name, m.description, repo, path});
  if (!is_fast_model_family(search)) return std::nullopt;
  std::vector<std::string_view> keys{requested, m.id};
  if (m.hf_repo) keys.push_back(*m.hf_repo);
  for (auto key : keys) {
    if (resolve_quantized_kv_mode(key, std::string_view(path)).mode == "manual_off") return std::nullopt;
  }
  std::string formats;
  for (const auto& f : m.quantization_formats) formats += (formats.empty() ? "" : " ") + f;
  const std::string quant = join_lower({requested, m.id, m.name, m.description, formats, path});
  for (auto marker : kQ4Markers) {
    if (has(quant, marker)) return std::nullopt;
  }
  return "当前极速模型仅支持 Q4 权重（Q4_K_M / Q4_0 / 4bit）。当前模型不是 Q4，请切换为 Q4 量化版本。";
}

Status<AppError> run_prechecks(const std::string& path, bool english) {
  if (auto bad = check_downloaded_model(path)) {
    if (english) {
      return Err{AppError::model(
          "This model cannot be loaded yet: the download is not finished, or on-disk file sizes do "
          "not match the download manifest. Wait until the download task completes successfully.")};
    }
    return Err{AppError::model(*bad)};
  }
  std::error_code ec;
  const auto bad = fs::is_directory(path, ec) ? check_mlx_model_dir(path) : check_gguf_file(path);
  if (bad) return Err{AppError::model(*bad)};
  if (read_checkpoint_kind(path).embedding) {
    return Err{AppError::model(english ? "This is an embedding model, not a chat model, so it cannot be loaded for chat. "
                                         "The local API serves it at /v1/embeddings."
                                       : "这是嵌入（embedding）模型，不是对话模型，不能加载来对话；本地 API 的 "
                                         "/v1/embeddings 用它生成向量。")};
  }
  return {};
}

nlohmann::json reply(const std::string& message, const std::string& model_id, bool verified,
                     bool skipped, std::optional<double> latency_ms) {
  nlohmann::json j;  // a map: keys come out sorted
  j["message"] = message;
  j["model_id"] = model_id;
  j["status"] = "Loaded";
  j["verified"] = verified;
  j["verify_skipped"] = skipped;
  if (latency_ms) j["verify_latency_ms"] = std::isfinite(*latency_ms) ? nlohmann::json(*latency_ms) : nullptr;
  return j;
}

// The engine's generation: its bound path (or VESMAR_MODEL_PATH) through the router.
Result<VerifyAnswer, VerifyFailure> engine_generate(const MlxEngine& engine, VerifyInference& verifier,
                                                   VerifyRequest request,
                                                   std::chrono::steady_clock::time_point deadline) {
  if (!engine.is_loaded()) return Err{VerifyFailure{false, "模型未加载"}};
  std::string path = engine.bound_model_path().value_or("");
  if (path.empty()) {
    path = read_env("VESMAR_MODEL_PATH").value_or("");
  }
  if (path.empty()) {
    return Err{VerifyFailure{
        false, "未配置可推理模型路径：请在模型管理中加载本机模型，或设置环境变量 VESMAR_MODEL_PATH"}};
  }
  request.model_path = path;
  request.max_tokens = std::min<std::uint32_t>(request.max_tokens, 16384);
  return verifier.generate(request, deadline);
}

// A load's mark in the engine table, from before its registration to the end
// of its test inference: its model is not listed as loaded meanwhile, and an
// unload of its id stops it. Ended on every road.
class LoadMark {
 public:
  LoadMark(ModelEngineManager& engines, std::string model_id)
      : engines_(engines), model_id_(std::move(model_id)), load_(engines_.begin_load(model_id_)) {}
  ~LoadMark() { end(); }
  LoadMark(const LoadMark&) = delete;
  LoadMark& operator=(const LoadMark&) = delete;

  const std::shared_ptr<std::atomic<bool>>& cancelled() const { return load_->cancelled; }
  const std::shared_ptr<ModelEngineManager::LoadInProgress>& load() const { return load_; }
  bool unloaded() const { return load_->unloaded.load(); }
  // True when the load still stands; false when its model was unloaded.
  bool end() {
    if (!ended_) stands_ = engines_.end_load(model_id_, load_);
    ended_ = true;
    return stands_;
  }

 private:
  ModelEngineManager& engines_;
  std::string model_id_;
  std::shared_ptr<ModelEngineManager::LoadInProgress> load_;
  bool ended_ = false;
  bool stands_ = true;
};

// The answer of a load whose model was unloaded before it finished. The
// unload took out what the load had registered, and a load stopped earlier
// registers nothing; a worker its warm-up loaded with the model meanwhile is
// shut down unless a later load of these files has registered them. The
// model id itself is left alone: it may belong to a load asked for after
// the unload.
AppError unloaded_during_load(const ModelCommandContext& ctx, const std::string& model_id, const std::string& path,
                              bool english) {
  log::info(kLoadTarget, "model load: stopped, the model was unloaded before the load finished",
            {{"model_id", model_id}, {"phase", "load.unloaded"}});
  ctx.engines->release_worker_for(path);
  return AppError::cancelled(english ? "The model was unloaded before its load finished, so it is not loaded."
                                     : "模型在加载完成前已被卸载，未加载。");
}

Result<double> verify(const ModelCommandContext& ctx, const std::string& model_id,
                      const std::optional<std::string>& locale, bool english, const WorkerWait& waits) {
  const auto engine = ctx.engines->get_engine(model_id);
  if (!engine) {
    return Err{AppError::model(english ? "Internal error: engine was not registered before verify."
                                       : "内部错误：试推理前引擎未注册")};
  }
  const std::uint64_t timeout = verify_inference_timeout_secs();
  const auto start = std::chrono::steady_clock::now();
  VerifyRequest request;
  request.model_id = model_id;
  request.ui_lang = locale;
  request.worker_wait = std::chrono::duration_cast<std::chrono::seconds>(waits.bound);
  request.worker_waited_ms = waits.waited_ms;
  request.cancelled = waits.cancelled;
  request.work = waits.work;
  const auto outcome =
      ctx.verifier ? engine_generate(*engine, *ctx.verifier, request, start + std::chrono::seconds(timeout))
                   : Result<VerifyAnswer, VerifyFailure>(Err{VerifyFailure{false, "ipc_error|no chat router"}});
  // The inference's own time: a wait for a worker busy with other requests is not part of it.
  const auto waited = outcome.ok() ? outcome->waited : std::chrono::milliseconds(0);
  const double latency =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start - waited).count();

  if (!outcome.ok() && outcome.error().timed_out) {
    log::warn(kLoadTarget, "model load: verify inference timed out (first mlx_lm.load can take very long)",
              {{"model_id", model_id}, {"phase", "verify_inference.timeout"}, {"timeout_sec", timeout}});
    return Err{AppError::timeout(
        english ? "Verify timed out (large models can take many minutes on first load). Retry, raise "
                  "VESMAR_VERIFY_INFERENCE_TIMEOUT_SEC (seconds, max 7200), or check disk and memory."
                : "试推理超时（大模型首次加载可能需很长时间）。可稍后重试、提高环境变量 "
                  "VESMAR_VERIFY_INFERENCE_TIMEOUT_SEC（秒，最大 7200），或检查磁盘与内存。")};
  }
  if (!outcome.ok() && outcome.error().worker_busy) {
    const std::string secs = std::to_string(request.worker_wait.count());
    log::warn(kLoadTarget, "model load: verify inference gave up waiting for a busy resident worker",
              {{"model_id", model_id}, {"phase", "verify_inference.worker_busy"}, {"wait_sec", secs}});
    return Err{AppError::timeout(
        english ? "The resident worker stayed busy with other requests for " + secs +
                      " s, so the test inference could not run and the model was not loaded. Try again later."
                : "常驻推理进程一直在处理其他请求，等待 " + secs + " 秒后放弃试推理，模型未加载；请稍后重试。")};
  }
  if (!outcome.ok()) return Err{AppError::model(humanize_mlx_error(outcome.error().text, english))};

  const std::string& text = outcome->text;
  if (has(text, "[mlx 不可用]")) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = std::string(utf8_prefix(utf8_lossy(line), 400));
    log::warn(kLoadTarget, "model load: verify failed — MLX path unavailable",
              {{"model_id", model_id}, {"phase", "verify_inference.mlx_unavailable"}, {"preview", line}});
    return Err{AppError::model(english ? "MLX inference is unavailable (often GGUF vs MLX-native mismatch). " + line
                                       : "模型无法在 MLX 路径下完成推理（常见于纯 GGUF 与 MLX 权重格式不匹配）。" + line)};
  }
  const std::string_view trimmed = trim(text);
  if (trimmed.starts_with("[mock]")) {
    log::warn(kLoadTarget, "model load: verify failed — mock output instead of real model",
              {{"model_id", model_id}, {"phase", "verify_inference.mock_output"}});
    return Err{AppError::model(english ? "Verify used mock output instead of your model path. Check MLX script and model path."
                                       : "试推理未使用本机模型路径（mock）。请检查 MLX 脚本与模型路径配置。")};
  }
  if (trimmed.empty()) {
    log::warn(kLoadTarget, "model load: verify failed — empty output",
              {{"model_id", model_id}, {"phase", "verify_inference.empty_output"}});
    return Err{AppError::model(english ? "Verify returned empty output; the model may not be working."
                                       : "试推理返回空输出，模型可能未正常工作")};
  }
  log::info(kLoadTarget, "model load: verify inference succeeded",
            {{"model_id", model_id}, {"phase", "verify_inference.ok"}, {"elapsed_ms", latency},
             {"preview_chars", std::min<std::uint64_t>(count_code_points(text), 80)}});
  return latency;
}

}  // namespace

bool is_english_ui_lang(const std::optional<std::string>& locale) {
  if (!locale) return false;
  const std::string lower = ascii_lower(*locale);
  return lower == "en" || lower.starts_with("en-");
}

std::string truncate_tail_with_ellipsis(std::string_view text) {
  return tail_with_ellipsis(trim(text), 160);
}

void sync_served_model_ids(const ModelCommandContext& ctx) {
  if (ctx.served_models) ctx.served_models(ctx.engines->loaded_model_ids());
}

namespace {

// One load, run while no other load of this id runs (see load_model_body).
Result<nlohmann::json> load_alone(const ModelCommandContext& ctx, const std::string& model_id,
                                  const std::optional<std::string>& locale) {
  log::info(kCmdTarget, "Loading model: " + model_id);
  const bool english = is_english_ui_lang(locale);
  const auto found = find_model_by_id(ctx.sources(), model_id);
  if (!found) {
    return Err{AppError::model(english ? "Model not found: " + model_id : "未找到模型: " + model_id)};
  }
  if (!found->local_path) {
    return Err{AppError::model(
        english ? "Model \"" + found->name +
                      "\" has no local path. Make sure the file is still under your configured Norvix model library folder."
                : "模型「" + found->name + "」无本机路径。请确认文件仍在当前设置的模型库目录下。")};
  }
  const std::string path = *found->local_path;
  log::info(kLoadTarget, "model load: resolved local path",
            {{"model_id", model_id}, {"phase", "resolve.ok"}, {"path_len", path.size()},
             {"path_tail", truncate_tail_with_ellipsis(path)}});
  if (auto refusal = fast_model_refusal(model_id, *found, path)) return Err{AppError::model(*refusal)};
  if (auto checked = run_prechecks(path, english); !checked.ok()) return Err{std::move(checked).error()};

  if (ctx.engines->is_model_loaded(model_id)) {
    return reply(english ? "Model already loaded: " + model_id : "模型已在运行状态中: " + model_id, model_id,
                 false, true, std::nullopt);
  }
  log::info(kLoadTarget, "model load: registering engine (IPC loads weights in Python)",
            {{"model_id", model_id}, {"phase", "engine.load_begin"}});
  LoadMark mark(*ctx.engines, model_id);
  // The load is one piece of work the user asked for: its warm-up and its
  // test inference run on the one ticket taken here, so a load begun before
  // the program's stop runs whole within the stop's grace.
  const auto accepted = accept_program_work();
  // One bound for all of the load's waits for a worker busy with other
  // requests, the warm-up's and the test inference's together, so the user
  // waits for others' work at most that long.
  const WorkerWait waits{desktop_worker_wait(), std::make_shared<std::atomic<std::int64_t>>(0),
                         mark.cancelled(), accepted.ticket()};
  if (auto registered = ctx.engines->register_engine(model_id, path, english, true, waits, mark.load());
      !registered.ok()) {
    if (!mark.end()) return Err{unloaded_during_load(ctx, model_id, path, english)};
    return Err{std::move(registered).error()};
  }
  log::info(kLoadTarget, "model load: engine registered; starting verify inference",
            {{"model_id", model_id}, {"phase", "engine.load_ok"}});
  log::info(kLoadTarget, "model load: MLX smoke verify (short generate) starting",
            {{"model_id", model_id}, {"phase", "verify_inference.begin"},
             {"timeout_sec", verify_inference_timeout_secs()}});

  // An unload during the warm-up needs no test inference.
  const auto verified = mark.unloaded() ? Result<double>(Err{AppError::cancelled("unloaded")})
                                        : verify(ctx, model_id, locale, english, waits);
  if (!mark.end()) return Err{unloaded_during_load(ctx, model_id, path, english)};
  if (!verified.ok()) {
    log::error(kLoadTarget, "model verify inference failed after load",
               {{"model_id", model_id}, {"error", verified.error().to_string()}});
    // Its own registration is undone; nothing was unloaded.
    ctx.engines->unload_registered(model_id, ctx.engines->get_engine(model_id));
    return Err{verified.error()};
  }
  const double latency = *verified;
  log::info(kCmdTarget, "Model loaded and verified: " + model_id + " (smoke inference " + fixed1(latency) + " ms)");
  const std::string key(trim(model_id));
  if (!key.empty() && ascii_lower(key) != "default" && ctx.schedule_retune) {
    ctx.schedule_retune(key, path, "model_loaded");
  }
  const std::string took = verify_duration_text(latency);
  auto answer = reply(english ? "Model loaded and verified (MLX OK, ~" + took + ")."
                              : "模型已加载并通过试推理（MLX 可正常生成，约 " + took + "）。",
                      model_id, true, false, latency);
  // A KV-cache group size that did not suit the model's head size was changed
  // by the worker: the answer says so, in its details and its message, as a
  // sentence of its own.
  if (const auto fit = ctx.engines->host().resident_kv_fit(path)) {
    const std::string details = kv_group_fit_text(*fit, english);
    answer["details"] = details;
    answer["message"] = answer["message"].get<std::string>() + (english ? " " : "") + details;
  }
  return answer;
}

}  // namespace

Result<nlohmann::json> load_model_body(const ModelCommandContext& ctx, const std::string& model_id,
                                       const std::optional<std::string>& locale) {
  // A second load of the same id would register and verify again, and its
  // failure would unload the engine the first one verified: it waits for the
  // first and answers the same.
  return ctx.engines->load_once(model_id, [&] { return load_alone(ctx, model_id, locale); });
}

Result<nlohmann::json> load_model(const ModelCommandContext& ctx, const std::string& model_id,
                                  const std::optional<std::string>& locale) {
  log::info(kCmdTarget, "load_model invoked", {{"log.origin", "user"}, {"model_id", model_id}});
  auto result = load_model_body(ctx, model_id, locale);
  if (!result.ok()) {
    log::error(kLoadTarget, "model load failed", {{"model_id", model_id}, {"error", result.error().to_string()}});
    return result;
  }
  sync_served_model_ids(ctx);
  return result;
}

}  // namespace norvix
