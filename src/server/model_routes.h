// The model routes of the HTTP API: GET /v1/models (canonical ids and alias
// entries), GET /v1/models/*model_id (the rest of the path, slashes included,
// is the id), and the active-model registration of POST /v1/models/load and
// /v1/models/unload.
#pragma once

#include "server/http/router.h"
#include "server/server_state.h"

namespace norvix {

void register_model_routes(Router& router, const ApiServerState& state);

}  // namespace norvix
