// GET /api/v1/server: the discovery catalog (product, routes by group with
// their access labels, the limit and backend variables). Constant for a
// build: built from literals, needs no key, reads no state.
#pragma once

#include <nlohmann/json.hpp>

#include "server/http/router.h"

namespace norvix {

// The catalog; objects keep their members sorted by key.
nlohmann::json build_server_catalog();

void register_server_catalog_route(Router& router);

}  // namespace norvix
