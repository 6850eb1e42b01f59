// Where the Python runtime lives: the runtime record (chat script, runtime
// folder), set once at registration; the install flag; and the bootstrap
// status that install steps publish to the front end.
//
// Process-wide cells; any thread may read or write them. The record is set at
// most once; the status is replaced and copied under its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace norvix {

struct MlxRuntime {
  std::string chat_script;  // path of mlx_ipc_chat.py
  std::string runtime_dir;  // <data dir>/mlx-ipc-runtime
};

// Sets the record; a second call keeps the first record and returns false.
bool set_mlx_runtime(MlxRuntime runtime);
std::optional<MlxRuntime> mlx_runtime();

// VESMAR_MLX_SCRIPT (trimmed) when set and not blank; else the record's chat
// script; else the empty text.
std::string mlx_chat_script_path();

// True while an environment install is scheduled or running.
std::atomic<bool>& mlx_bootstrap_active();

struct MlxBootstrapStatus {
  std::string phase = "idle";
  std::string detail;
  std::optional<std::uint8_t> percent;
  bool finished = false;
  bool success = false;
};

// Keys phase, detail, percent (null when absent), finished, success.
nlohmann::ordered_json bootstrap_status_json(const MlxBootstrapStatus& status);
// The "mlx-bootstrap-progress" payload: the same values, keys alphabetical.
nlohmann::json bootstrap_progress_payload(const MlxBootstrapStatus& status);

// Sends a named window event with a JSON payload to every window; the payload
// reaches the page with its members in the order it was built with.
using WindowEventEmitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

void emit_mlx_bootstrap_progress(const WindowEventEmitter* app, std::string phase, std::string detail,
                                 std::optional<std::uint8_t> percent, bool finished, bool success);
MlxBootstrapStatus clone_mlx_bootstrap_status();

}  // namespace norvix
