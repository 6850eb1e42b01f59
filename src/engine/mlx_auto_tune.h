// The MLX auto-tune benchmark: runs one short streamed chat per CPU-thread
// candidate in a fresh per-request worker, keeps the fastest, and optionally
// stores it with its run record in the model's profile. Serves the GUI command
// (with progress events) and the tuner's retune task (silent, persisting).
//
// Blocking (child processes, SQLite); run it on the blocking pool. Keeps no
// state between calls. A set cancellation flag ends the running candidate's
// child and the benchmark at the next step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "inference/ipc_messages.h"
#include "inference/mlx_runtime.h"
#include "inference/mlx_stack_versions.h"
#include "inference/mlx_tuning_ceiling.h"

namespace norvix {

class AppStore;
class ModelEngineManager;

inline constexpr const char* kAutoTuneProgressEvent = "mlx-auto-tune-progress";
inline constexpr const char* kAutoTunePrompt = "用一句话说明什么是机器学习。";
inline constexpr std::uint32_t kAutoTuneMaxTokens = 64;

struct MlxAutoTuneProgress {
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::optional<std::uint32_t> mlx_cpu_threads;
  std::optional<double> generation_tps;
  std::optional<std::string> error;
};
// {"phase": "measure", "index", "total", "mlxCpuThreads"?, "generationTps"?, "error"?}.
nlohmann::ordered_json mlx_auto_tune_progress_json(const MlxAutoTuneProgress& progress);

struct MlxAutoTuneReport {
  MlxTuningCeilingSnapshot ceiling;
  std::uint64_t candidates_run = 0;
  // Absent where MLX ignores the thread count: no count is better than another.
  std::optional<std::uint32_t> best_mlx_cpu_threads;
  double best_generation_tps = -1.0;
  bool persisted = false;
  bool cpu_threads_honoured = true;
};
// ceiling, candidatesRun, bestMlxCpuThreads (null when absent),
// bestGenerationTps (null when not finite), persisted, cpuThreadsHonoured.
nlohmann::ordered_json mlx_auto_tune_report_json(const MlxAutoTuneReport& report);

struct MlxAutoTuneRequest {
  std::string model_id;
  std::string model_path;
  bool persist = false;
  std::optional<std::string> ui_lang;
  // The model's profile clear count when the run was decided: when set, the
  // result is not stored once the profile has been cleared since (the run fails).
  std::optional<std::uint64_t> clears_seen;
};

// One candidate's streamed chat: the generationTps of its final done event
// (nullopt when none carried one), or the failure text.
using AutoTuneCandidateRun = std::function<Result<std::optional<double>, std::string>(const IpcChatInput& input)>;

// What the benchmark leans on; the defaults are the live ones.
struct MlxAutoTuneDeps {
  AutoTuneCandidateRun run_candidate;  // default: the per-request worker stream
  std::function<MlxStackVersions()> probe_versions;  // default: probe_mlx_stack_versions
  std::chrono::milliseconds pause{200};              // before each candidate
  std::function<void(const MlxAutoTuneProgress&)> progress;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::function<bool()> threads_honoured;  // default: platform::mlx_cpu_threads_honoured
};

// c, max(2c/3, 1), max(c/2, 1) for c = max(cap, 1), without duplicates, ascending.
std::vector<std::uint32_t> build_cpu_thread_candidates(std::uint32_t cap);

// The first reason a candidate may not run, or nullopt.
std::optional<std::string> validate_tuning_candidate(const std::string& model_id, const MlxProfileOverrides& overrides,
                                                     const MlxTuningCeilingSnapshot& ceiling);

// The benchmark. The memory check counts the weights of the models the
// engine manager has registered (other than this one). Where MLX ignores the
// CPU thread count, one run measures the speed and no thread count is named
// or stored as the best.
Result<MlxAutoTuneReport, std::string> run_mlx_auto_tune(AppStore& store, const ModelEngineManager& engines,
                                                         const MlxAutoTuneRequest& request, MlxAutoTuneDeps deps = {});

// The `run_mlx_auto_tune_benchmark` command: reads {"modelId", "modelPath",
// "persist"?, "uiLang"?}, sends progress events to the windows, answers the
// report; any failure is AppError::Internal with its text.
Result<nlohmann::ordered_json> run_mlx_auto_tune_benchmark(AppStore& store, const ModelEngineManager& engines,
                                                           const nlohmann::json& args, const WindowEventEmitter* app);

}  // namespace norvix
