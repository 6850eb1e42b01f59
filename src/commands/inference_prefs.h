// The settings page's inference preferences: the MLX IPC KV options, the
// Metal memory-pool fraction, the resident-worker switch and the Hub mirror
// (process-wide cells), per-model MLX profiles and the HTTP server's backend
// preference (the store), and two read-only reports (hardware defaults, the
// tuning ceiling).
//
// Writes that only a fresh worker process picks up also start the resident
// worker's shutdown, which runs on the blocking pool and is not awaited.
// Nothing here writes the process environment: children copy the cells into
// their own environment at spawn. Any thread may call these functions; the
// store functions block for one statement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "inference/mlx_profile.h"

namespace norvix {
class AppStore;
}

namespace norvix::commands {

// Starts the resident worker's shutdown without waiting for it.
using StartWorkerShutdown = std::function<void()>;
// The live starter: tells the worker's owner that its settings changed (the
// worker started before the change goes once its holder lets go; nothing
// waits for the slot).
void start_resident_worker_shutdown();

// `args` of the tuning-ceiling command: {"modelId": text or null} or the
// one-element array [modelId]. An unreadable value answers the reason.
Result<std::optional<std::string>, std::string> read_tuning_ceiling_model(const nlohmann::json& args);
// {"ceiling": {...}} for the trimmed model id (absent: no model).
nlohmann::ordered_json mlx_tuning_ceiling_payload(const std::optional<std::string>& model_id);

// The KV options with absent members left out (all absent: {}).
nlohmann::ordered_json mlx_ipc_prefs_json(const MlxIpcPrefs& prefs);
// Below 48 GiB of memory: kvBits 4, kvGroupSize 64, quantizedKvStart 0; else
// no preference. With memoryTotalMb = total >> 20. Stores nothing.
nlohmann::ordered_json mlx_ipc_hardware_defaults(std::uint64_t memory_total_bytes);

void set_mlx_ipc_prefs(const MlxIpcPrefs& prefs, const StartWorkerShutdown& shutdown);
// Clamped to 0.5..0.98 by the cell.
void set_mlx_metal_memory_pool_fraction(double fraction, const StartWorkerShutdown& shutdown);
// Turning the worker off starts its shutdown; turning it on starts nothing.
void set_mlx_resident_worker_enabled(bool enabled, const StartWorkerShutdown& shutdown);

// The stored profile document of the trimmed id, or nullopt without a row.
// A blank id is a ValidationError; a read or parse failure Internal.
Result<std::optional<nlohmann::ordered_json>> get_mlx_model_profile(AppStore& store, std::string_view model_id);
// Stores the profile and puts it in the profile cache for the next load.
// A maxKvSize above this machine's KV ceiling is stored as the ceiling.
Status<> set_mlx_model_profile(AppStore& store, std::string_view model_id, MlxModelProfileStored profile);
// Deletes the row (if any) and the cache entry.
Status<> clear_mlx_model_profile(AppStore& store, std::string_view model_id);

// The stored backend trimmed and ASCII lower-cased; nullopt when none.
std::optional<std::string> get_inference_backend_preference(AppStore& store);
// "legacy" or "official"; a refusal or store failure is the text form of an Io error.
Status<std::string> set_inference_backend_preference(AppStore& store, std::string_view backend);

}  // namespace norvix::commands
