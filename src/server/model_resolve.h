// Model ids of the HTTP API: the canonical model list (mock entry, active id,
// VESMAR_MODEL_PATH, served ids), alias rows from the store, and the
// resolution of a requested id by exact id, alias, or unique last path
// segment. Pure functions plus one store read; safe from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "server/error_response.h"

namespace norvix {

class AppStore;

inline constexpr std::uint64_t kModelCreatedSecs = 1700000000;

struct ModelInfo {
  std::string id;
  std::string object = "model";
  std::uint64_t created = kModelCreatedSecs;
  std::string owned_by;
};
nlohmann::ordered_json model_info_to_json(const ModelInfo& info);

// (alias, canonical model id)
using ModelAliasRow = std::pair<std::string, std::string>;

// "org/name" is owned by "org"; anything else by "local".
std::string owner_of_model_id(std::string_view id);

std::vector<ModelInfo> list_canonical_models(const std::optional<std::string>& active_model_id,
                                             const std::vector<std::string>& served_ids, bool list_mock);

Result<std::vector<ModelAliasRow>> load_openai_model_aliases(AppStore& store);
std::vector<ModelAliasRow> read_model_aliases_or_empty(const std::shared_ptr<AppStore>& store);

// The next id from `cursor` on that contains "/" and ends in "/" + name.
std::optional<std::string> find_model_id_by_last_segment(std::vector<std::string>::const_iterator& cursor,
                                                         std::vector<std::string>::const_iterator end,
                                                         std::string_view name);

std::optional<std::string> try_resolve(std::string_view requested,
                                       const std::optional<std::string>& active_model_id,
                                       const std::vector<std::string>& served_ids,
                                       const std::vector<ModelAliasRow>& aliases, bool list_mock);

// The alias entries that GET /v1/models lists after the canonical ones.
std::vector<ModelInfo> alias_model_entries(const std::vector<ModelInfo>& canonical,
                                           const std::vector<ModelAliasRow>& aliases);

ErrorDetail model_not_found_error(std::string_view model);

}  // namespace norvix
