// The hard recovery of the resident worker and its command: shut the worker
// down, unload every model and refresh the served-model list. Blocks (the
// worker's slot, the unload): run it on the blocking pool.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "engine/model_load.h"

namespace norvix {

// Shuts the worker down, unloads every loaded model (none loaded is no
// failure), refreshes the served ids and marks both recovery cells.
std::string recover_inference_hard(const ModelCommandContext& ctx);
// recover_inference_hard_user: its message as a JSON string.
nlohmann::json recover_inference_hard_user(const ModelCommandContext& ctx);

}  // namespace norvix
