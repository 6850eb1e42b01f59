// The key-administration routes under /api/v1/keys: the HTTP glue around the
// handlers of auth/key_admin.h (body reading, path parameter, the answer).
// Registered by build_routes on every server; the handlers run on the
// blocking pool. Any connection task.
#pragma once

#include "server/http/router.h"
#include "server/server_state.h"

namespace norvix {

void register_key_admin_routes(Router& router, const ApiServerState& state);

}  // namespace norvix
