// The model lists: `get_models` (the built-in catalog followed by the Hub's
// most-downloaded GGUF repositories) and `search_models` (catalog matches
// followed by a Hub search), both kept in the business cache.
//
// Functions; they block in the Hub client and read the models library.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/local_model_scan.h"
#include "engine/model_lookup.h"
#include "engine/model_metadata.h"
#include "hub/business_cache.h"
#include "endpoints/hub_endpoints.h"

namespace norvix {

// Answers built while their Hub call failed are kept this short a time.
inline constexpr std::chrono::seconds kModelListTtl{600};
inline constexpr std::chrono::seconds kFailedModelListTtl{60};

// Only cache errors fail; a failed Hub call leaves the catalog alone.
Result<std::vector<ModelMetadata>> get_models(const HubEndpoints& endpoints, BusinessCache& cache,
                                              const ModelLibrary& library);

// The current models library, with get_models through the process's business
// cache standing behind lookups by id.
ModelSources current_model_sources_with_hub();

Result<std::vector<ModelMetadata>> search_models(const HubEndpoints& endpoints, BusinessCache& cache,
                                                 const ModelLibrary& library, std::string_view query);

}  // namespace norvix
