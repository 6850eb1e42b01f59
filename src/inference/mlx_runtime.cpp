/*
 * Holds the runtime record, the install flag and the latest bootstrap status in function-local
 * statics, which C++ initialises once even when threads race for the first use. The record and the
 * status each sit behind their own mutex and are handed out as copies. Install steps report
 * through one function that stores the status and then sends it as a window event, so a reader
 * that polls gets the same values as one that listens.
 */
#include "inference/mlx_runtime.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_optional.h"
#include "base/text.h"

namespace norvix {
namespace {

struct RuntimeCell {
  std::mutex mutex;
  std::optional<MlxRuntime> record;
};

RuntimeCell& runtime_cell() {
  static RuntimeCell cell;
  return cell;
}

struct StatusCell {
  std::mutex mutex;
  MlxBootstrapStatus status;
};

StatusCell& status_cell() {
  static StatusCell cell;
  return cell;
}

}  // namespace

// The check and the assignment share one lock, so of two racing calls exactly one returns true.
bool set_mlx_runtime(MlxRuntime runtime) {
  std::lock_guard lock(runtime_cell().mutex);
  if (runtime_cell().record) return false;
  runtime_cell().record = std::move(runtime);
  return true;
}

std::optional<MlxRuntime> mlx_runtime() {
  std::lock_guard lock(runtime_cell().mutex);
  return runtime_cell().record;
}

// The environment is read again on each call and wins over the record.
std::string mlx_chat_script_path() {
  if (const char* v = std::getenv("VESMAR_MLX_SCRIPT")) {
    const auto t = trim(v);
    if (!t.empty()) return std::string(t);
  }
  if (auto rt = mlx_runtime()) return rt->chat_script;
  return {};
}

std::atomic<bool>& mlx_bootstrap_active() {
  static std::atomic<bool> active{false};
  return active;
}

nlohmann::ordered_json bootstrap_status_json(const MlxBootstrapStatus& s) {
  nlohmann::ordered_json o;
  o["phase"] = s.phase;
  o["detail"] = s.detail;
  o["percent"] = json_or_null(s.percent);
  o["finished"] = s.finished;
  o["success"] = s.success;
  return o;
}

nlohmann::json bootstrap_progress_payload(const MlxBootstrapStatus& s) {
  return nlohmann::json(bootstrap_status_json(s));  // nlohmann::json keeps its keys sorted
}

void emit_mlx_bootstrap_progress(const WindowEventEmitter* app, std::string phase, std::string detail,
                                 std::optional<std::uint8_t> percent, bool finished, bool success) {
  MlxBootstrapStatus s;
  s.phase = std::move(phase);
  s.detail = std::move(detail);
  // Values above 100 are cut to 100, so 140 is stored as 100; an absent percent stays absent.
  if (percent) s.percent = std::min<std::uint8_t>(*percent, 100);
  s.finished = finished;
  s.success = success;
  {
    // The lock ends with this block, before the emitter runs, so a handler may call
    // clone_mlx_bootstrap_status without deadlock and finds the new status there.
    std::lock_guard lock(status_cell().mutex);
    status_cell().status = s;
  }
  if (app && *app) {
    try {
      (*app)("mlx-bootstrap-progress", bootstrap_progress_payload(s));
    } catch (...) {
      // A window that cannot take the event does not stop the install.
    }
  }
}

MlxBootstrapStatus clone_mlx_bootstrap_status() {
  std::lock_guard lock(status_cell().mutex);
  return status_cell().status;
}

}  // namespace norvix
