// The runtime routes: GET /api/v1/runtime (the diagnostic picture of the
// inference runtime), PUT /api/v1/runtime/loaded-model and PUT
// /api/v1/runtime/inference-backend. The package probe, the store and the
// health checks of the official servers run off the connection threads.
// Handlers hold copies of the state; any connection task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http/router.h"
#include "server/server_state.h"

namespace norvix {

void register_runtime_routes(Router& router, const ApiServerState& state);

// `mlx_model_path_preview`: the value trimmed, cut to at most 96 bytes at a
// character boundary with "…" added when longer; nullopt when unset or empty.
std::optional<std::string> model_path_preview(const std::optional<std::string>& value);

}  // namespace norvix
