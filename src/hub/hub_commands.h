// The Hub browsing commands: the catalog-style ones answered from a fixed
// sample list (no network), and the MLX ones that query the Hub or its
// default mirror, keep only MLX repositories and use the business cache.
//
// Functions; the MLX ones block in the Hub client (run them on the blocking pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "hub/business_cache.h"
#include "endpoints/hub_endpoints.h"
#include "hub/hub_models.h"

namespace norvix {

struct HFFileInfo {
  std::string filename;
  std::uint64_t size = 0;
  std::string download_url;
};

// The catalog form of HFModelInfo (written only).
struct CatalogModelInfo {
  std::string id;
  std::string name;
  std::string author;
  std::optional<std::string> description;
  std::uint64_t downloads = 0;
  std::uint64_t likes = 0;
  std::vector<std::string> tags;
  std::optional<std::string> pipeline_tag;
  std::string last_modified;
  std::vector<HFFileInfo> siblings;
};

nlohmann::ordered_json to_json(const HFFileInfo& file);
nlohmann::ordered_json to_json(const CatalogModelInfo& info);

// The three samples, download links under the default mirror's base.
std::vector<CatalogModelInfo> sample_hub_models(const HubEndpoints& endpoints);

std::vector<CatalogModelInfo> search_huggingface_models(const HubEndpoints& endpoints, const std::string& query,
                                                        std::optional<std::uint64_t> limit);
// NotFound "Model {} not found".
Result<CatalogModelInfo> get_huggingface_model_detail(const HubEndpoints& endpoints, const std::string& model_id);
Result<std::vector<HFFileInfo>> get_model_files(const HubEndpoints& endpoints, const std::string& model_id);
Result<std::vector<std::string>> get_available_quantizations(const HubEndpoints& endpoints,
                                                             const std::string& model_id);
// The samples by downloads, largest first (20 when no limit).
std::vector<CatalogModelInfo> get_trending_models(const HubEndpoints& endpoints, std::optional<std::uint64_t> limit);

struct HfSearchArgs {
  std::string query;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> language;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> preferred_mirror;
};

// Network errors carry the label of the failed step; cache errors pass through.
Result<std::vector<HFModelInfo>> search_hf_models(const HubEndpoints& endpoints, BusinessCache& cache,
                                                  const HfSearchArgs& args);
Result<std::vector<HFModelInfo>> get_trending_hf_models(const HubEndpoints& endpoints, BusinessCache& cache,
                                                        const std::optional<std::string>& preferred_mirror);
Result<HFModelInfo> get_hf_model_details(const HubEndpoints& endpoints, BusinessCache& cache,
                                         const std::string& model_id,
                                         const std::optional<std::string>& preferred_mirror);

}  // namespace norvix
