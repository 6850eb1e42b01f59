/*
 * Builds the model lists by putting catalog entries first and adding Hub results whose ids are not
 * there yet. Each list is looked up in the business cache first; on a miss it is assembled and
 * stored before being returned. A failing Hub request only shortens the list to the catalog part
 * and is logged, whereas a cache error ends the call. Fields that depend on the disk are
 * recomputed on every cache hit.
 */
#include "hub/model_lists.h"

#include <set>

#include "base/log.h"
#include "base/text.h"
#include "engine/model_lookup.h"
#include "hub/hub_client.h"
#include "hub/hub_models.h"

namespace norvix {
namespace {

constexpr const char* kTarget = "tarvel::commands::model";
constexpr std::uint32_t kSearchLimit = 40;

// The local copy and its validation change on disk; a cached list is
// refreshed on every answer.
std::vector<ModelMetadata> with_local_state(std::vector<ModelMetadata> list, const ModelLibrary& library) {
  for (auto& m : list) {
    m.local_path = find_local_model_copy(library.root, m.hf_repo.value_or(m.id));
    const LocalValidation valid = validate_local_model(library, m.local_path);
    m.file_valid = valid.file_valid;
    m.file_validation_error = valid.error;
    m.file_validation_code = valid.code;
  }
  return list;
}

// Has three outcomes: an error when the cache fails or its payload does not parse, an empty
// optional on a miss, and otherwise the list with its local state refreshed.
Result<std::optional<std::vector<ModelMetadata>>> cached_list(BusinessCache& cache, std::string_view domain,
                                                              const nlohmann::json& key, const ModelLibrary& library) {
  auto hit = cache.get(domain, key);
  if (!hit) return Err(hit.error());
  if (!*hit) return std::optional<std::vector<ModelMetadata>>();
  auto list = parse_model_metadata_list((*hit)->dump());
  if (!list) return Err(cache_payload_error(list.error()));
  return std::optional(with_local_state(std::move(*list), library));
}

// Goes through text to turn the list's JSON into the plain json type the cache takes. A list built
// without the Hub gets its own lifetime, kFailedModelListTtl.
Status<> store_list(BusinessCache& cache, std::string_view domain, const nlohmann::json& key,
                    const std::vector<ModelMetadata>& list, bool hub_failed) {
  return cache.put(domain, key, nlohmann::json::parse(model_metadata_list_to_json(list).dump()),
                   hub_failed ? kFailedModelListTtl : kModelListTtl);
}

// The first entry with an id wins, so a catalog entry is kept over a Hub item with the same id.
void append_new(std::vector<ModelMetadata>& list, std::set<std::string>& seen, ModelMetadata m) {
  if (seen.insert(m.id).second) list.push_back(std::move(m));
}

}  // namespace

Result<std::vector<ModelMetadata>> get_models(const HubEndpoints& endpoints, BusinessCache& cache,
                                              const ModelLibrary& library) {
  log::debug(kTarget, "Getting all models (catalog + trending)");
  // The models root is part of the key, so lists made for different library folders do not replace
  // each other.
  const nlohmann::json key = {{"modelsRoot", path_text(library.root)}};
  auto hit = cached_list(cache, "get_models", key, library);
  if (!hit) return Err(hit.error());
  if (*hit) return std::move(**hit);
  std::vector<ModelMetadata> list = catalog_model_list(library);
  std::set<std::string> seen;
  for (const auto& m : list) seen.insert(m.id);
  DownloadHttpClient client = hub_http_client(endpoints);
  auto trending = fetch_trending_gguf_models(client, endpoints.mirror, 24);
  if (trending) {
    for (const auto& item : *trending) append_new(list, seen, hub_item_to_model_metadata(item, library, endpoints.mirror));
  } else {
    log::warn(kTarget, "get_models: Hub trending list failed: " + trending.error());
  }
  if (auto stored = store_list(cache, "get_models", key, list, !trending.ok()); !stored) return Err(stored.error());
  return list;
}

ModelSources current_model_sources_with_hub() {
  ModelSources sources = current_model_sources();
  // The library is captured by value and outlives this call, while the endpoints are read again
  // each time the list is requested.
  sources.model_list = [library = sources.library]() -> Result<std::vector<ModelMetadata>> {
    auto endpoints = current_hub_endpoints();
    if (!endpoints) return Err(endpoints.error());
    return get_models(*endpoints, business_cache(), library);
  };
  return sources;
}

Result<std::vector<ModelMetadata>> search_models(const HubEndpoints& endpoints, BusinessCache& cache,
                                                 const ModelLibrary& library, std::string_view query) {
  const std::string q(trim(query));
  if (q.empty()) return get_models(endpoints, cache, library);
  // The key keeps the query's letter case, so "Qwen" and "qwen" are cached separately although the
  // catalog match ignores case.
  const nlohmann::json key = {{"query", q}, {"limit", kSearchLimit}};
  auto hit = cached_list(cache, "search_models_gguf", key, library);
  if (!hit) return Err(hit.error());
  if (*hit) return std::move(**hit);
  std::vector<ModelMetadata> list;
  std::set<std::string> seen;
  const std::string lowered = unicode_lower(q);
  for (auto& m : catalog_model_list(library)) {
    if (contains(unicode_lower(m.id + " " + m.name + " " + m.description + " " + m.author), lowered)) {
      append_new(list, seen, std::move(m));
    }
  }
  // Steers the Hub search towards GGUF repositories: "qwen" is sent as "qwen gguf", while "Qwen
  // GGUF" is sent unchanged.
  const std::string text = contains(lowered, "gguf") ? q : q + " gguf";
  // This preset error remains when no API address can be built from the mirror, so that case takes
  // the same failure path as a failed request.
  Result<std::vector<HfModelListItem>, std::string> items = Err(std::string("parse api base"));
  if (auto api = hub_models_api_url(endpoints.mirror)) {
    DownloadHttpClient client = hub_http_client(endpoints);
    HubAnswer answer = hub_get(client, *api + "?" + form_encode_query({{"search", text}, {"limit", "40"}}));
    items = answer.failed == HubAnswer::Step::Ok ? parse_hub_model_list(answer.body) : Err(answer.error);
  }
  if (items) {
    // Caps the Hub items in case the answer holds more than the 40 asked for; catalog matches are
    // not counted.
    if (items->size() > kSearchLimit) items->resize(kSearchLimit);
    for (const auto& item : *items) append_new(list, seen, hub_item_to_model_metadata(item, library, endpoints.mirror));
  } else {
    log::warn(kTarget, "search_models: Hub search failed: " + items.error());
  }
  if (auto stored = store_list(cache, "search_models_gguf", key, list, !items.ok()); !stored) return Err(stored.error());
  return list;
}

}  // namespace norvix
