/*
 * Looks up and reports the fixed table of embedding models. The lookup compares ids and aliases in
 * lower case, and the report turns each row into a JSON object, leaving out the unused name slots.
 */
#include "server/embedding_models.h"

#include "base/text.h"

namespace norvix {

// Returns null for an unknown model. The pointer leads into the constant table, so it stays valid
// for the whole run and must not be freed.
const EmbeddingModelEntry* find_embedding_model(std::string_view model) {
  const auto wanted = ascii_lower(model);
  for (const auto& entry : kEmbeddingModels) {
    if (wanted == ascii_lower(entry.id)) return &entry;
    for (auto alias : entry.aliases) {
      if (wanted == ascii_lower(alias)) return &entry;
    }
  }
  return nullptr;
}

nlohmann::json embedding_capabilities_json() {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : kEmbeddingModels) {
    nlohmann::json aliases = nlohmann::json::array();
    for (auto alias : entry.aliases) aliases.push_back(alias);
    nlohmann::json candidates = nlohmann::json::array();
    for (auto name : entry.registry_candidates) {
      // The second row fills three of its four slots, so its list is reported with three names.
      if (!name.empty()) candidates.push_back(name);
    }
    out.push_back({{"model_id", entry.id},
                   {"aliases", std::move(aliases)},
                   {"modality", entry.multimodal_declared ? "multimodal_declared" : "text_only"},
                   {"supports_dimensions", entry.supports_dimensions},
                   {"min_dimensions", entry.min_dimensions},
                   {"max_dimensions", entry.max_dimensions},
                   {"registry_candidates", std::move(candidates)},
                   {"registry_override_env", entry.registry_override_env},
                   {"rollout_enable_env", entry.rollout_enable_env}});
  }
  return out;
}

}  // namespace norvix
