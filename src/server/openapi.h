// GET /openapi.json: the OpenAPI 3.0.3 document of the OpenAI-compatible
// surface, with the compatibility matrix under `x-vesmar-compatibility`.
// Constant for a build: built from literals, needs no key, reads no state.
#pragma once

#include <nlohmann/json.hpp>

#include "server/http/router.h"

namespace norvix {

// The document; objects keep their members sorted by key.
nlohmann::json build_openapi_document();

// The compatibility matrix alone (also embedded in the document).
nlohmann::json build_compatibility_matrix();

void register_openapi_route(Router& router);

}  // namespace norvix
