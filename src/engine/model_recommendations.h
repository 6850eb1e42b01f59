// How well a model fits this machine's memory, and the recommendations built
// on it: the built-in catalog ranked by fit, the catalog-form list of the
// recommended models, and the smart recommendations (best catalog download,
// its quantization, best local model), kept in the business cache for 600 s
// per 512 MiB bucket of available memory.
//
// The memory sample is a parameter (the live one is live_memory_sample()).
// Pure functions except where noted; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/local_model_scan.h"
#include "engine/memory_refusal.h"
#include "engine/model_catalog.h"
#include "engine/model_metadata.h"
#include "hub/business_cache.h"
#include "hub/hub_commands.h"

namespace norvix {

struct MemorySample {
  std::uint64_t total_mib = 0;
  std::uint64_t available_mib = 0;
  // The budget the MLX memory limit allows a load (usable_metal_memory_mb of
  // the total at the current limit); absent: no limit counts.
  std::optional<std::uint64_t> limit_budget_mib;
};
// This machine's memory now, with the budget of the current MLX memory limit.
MemorySample live_memory_sample();
// The same machine as a load's memory checks see it (no model yet).
MemoryFigures live_machine_memory_figures();

// The budget a model is held to: 82 % of the available memory, and no more
// than the MLX memory limit allows. Fit classes, scores and notes all
// measure against it.
std::uint64_t load_budget_mib(const MemorySample& memory);

// 0 excellent, 1 good, 2 tight, 3 too large (need over the budget).
int memory_fit_class(std::uint64_t budget_mib, std::uint64_t need_mib);
// The class's base score (100, 80, 50) minus need / 1000; -1000 when too large.
double memory_fit_score(std::uint64_t budget_mib, std::uint64_t need_mib);
// "excellent", "good", "tight", "too_large".
std::string_view memory_fit_label(int fit_class);
// "粗估需约 {} MiB 内存，加载预算约 {} MiB — {}。建议量化：`{}`（{}）。"
std::string format_memory_fit_note(const CatalogEntry& entry, int fit_class, std::uint64_t need_mib,
                                   std::uint64_t budget_mib);
// "mxfp4" for gpt-oss repositories, "q4_k_m" otherwise.
std::string_view suggested_quantization(std::string_view text);

struct RankedCatalogEntry {
  const CatalogEntry* entry = nullptr;
  std::uint64_t est_ram_mb = 0;
  int fit = 0;
  double score = 0;
};
// The 16 catalog rows, higher score first, then lower estimate (stable).
std::vector<RankedCatalogEntry> rank_builtin_catalog(std::uint64_t budget_mib);

// The ranked catalog as catalog-form Hub records, each description followed by
// its fit note and each tag list by "fit:", "est_ram_mb:" and "preferred_quant:".
std::vector<CatalogModelInfo> get_recommended_models(std::uint64_t budget_mib);

struct ModelPickRank {
  std::uint64_t rank = 0;
  ModelMetadata model;
  std::string fit_tier;
  std::uint64_t est_ram_mb = 0;
  std::string rationale_zh;
  bool operator==(const ModelPickRank&) const = default;
};

struct SmartModelRecommendations {
  std::uint64_t memory_total_mb = 0;
  std::uint64_t memory_available_mb = 0;
  std::uint64_t headroom_budget_mb = 0;
  std::string recommended_download_quantization;
  std::string fp4_note_zh;
  std::optional<ModelMetadata> best_catalog_model;
  std::optional<ModelMetadata> best_local_model;
  std::vector<ModelPickRank> ranked_catalog;
  bool operator==(const SmartModelRecommendations&) const = default;
};

nlohmann::ordered_json to_json(const SmartModelRecommendations& r);
Result<SmartModelRecommendations, std::string> smart_recommendations_from_json(const nlohmann::json& j);

// Reads the library and the cache (blocking). Fails only through the cache.
Result<SmartModelRecommendations> get_smart_model_recommendations(const ModelLibrary& library, BusinessCache& cache,
                                                                  MemorySample memory);

}  // namespace norvix
