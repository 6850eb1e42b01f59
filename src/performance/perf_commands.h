// The two load-test commands: `run_perf_chat_load` (real requests through the
// chat routers) and `run_perf_chat_load_simulated` (the same scheduling
// against a backend that only waits). Each reads its JSON arguments, refuses
// malformed ones before any request, sends "perf-load-progress" events to the
// windows and answers the report as JSON. Blocking; run on the blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "inference/mlx_runtime.h"

namespace norvix {

inline constexpr const char* kPerfLoadProgressEvent = "perf-load-progress";

// The loaded model's id for a model path (its stored MLX settings then apply
// to every request, as they do to a chat), or nullopt.
using ModelKeyForPath = std::function<std::optional<std::string>(const std::string& model_path)>;

Result<nlohmann::ordered_json> run_perf_chat_load(const nlohmann::json& config, const WindowEventEmitter* app,
                                                  const ModelKeyForPath& model_key_for_path = {});
Result<nlohmann::ordered_json> run_perf_chat_load_simulated(const nlohmann::json& config,
                                                            const nlohmann::json& simulated,
                                                            const WindowEventEmitter* app);

}  // namespace norvix
