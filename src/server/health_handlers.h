// The liveness routes: GET /health (plain "OK") and GET /api/v1/health (JSON).
// Stateless; any connection task.
#pragma once

#include <chrono>
#include <string>

#include "server/http/router.h"
#include "server/server_state.h"

namespace norvix {

void register_health_routes(Router& router, const ApiServerState& state);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that show the time exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace norvix
