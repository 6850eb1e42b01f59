/*
 * Rates models by estimated weight size against a memory budget, and turns the ratings into
 * catalog records or one cached recommendation object. A memory sample becomes a budget in
 * load_budget_mib; a model's estimate is then classed, scored, labelled and described against that
 * same budget. The cached route builds a key, looks it up, and on a miss computes, serialises and
 * stores. A hit is parsed back from JSON, so to_json and smart_recommendations_from_json must
 * agree on field names and number types. The code keeps no mutable state itself: what outlives a
 * call sits in the BusinessCache passed in.
 */
#include "engine/model_recommendations.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/metal_pool.h"
#include "base/text.h"
#include "engine/weight_estimate.h"
#include "inference/mlx_profile.h"
#include "system/hardware_profile.h"

namespace norvix {
namespace {

struct FitRow {
  std::string_view label;
  std::string_view label_zh;
  double base_score;
};
// The row index is the fit class returned by memory_fit_class, so the order here and the numbers
// there must change together. The gap down to -1000 keeps a model that fits ahead of one that does
// not: a tight one would need more than 1,050,000 MiB to score lower.
constexpr FitRow kFitRows[] = {
    {"excellent", "非常合适", 100},
    {"good", "合适", 80},
    {"tight", "偏紧", 50},
    {"too_large", "内存不足", -1000},
};
// Index of the last row, which also serves as the upper bound when a class is clamped.
constexpr int kTooLarge = 3;

constexpr std::uint64_t kMemoryBucketMib = 512;
constexpr std::chrono::seconds kSmartRecommendationsTtl{600};
constexpr std::string_view kSmartDomain = "smart_model_recommendations";
constexpr std::string_view kFp4Note =
    "MLX 0.31.x 起强化了 4-bit 浮点量化链路（含 tensor scale / 算子与校准路径），更利于加载 FP4 族权重。GPT-OSS "
    "等仓库的官方 GGUF 以 MXFP4（OCP microscaling FP4）为主；若文件名含 NVFP4，多为 NVIDIA Model Optimizer "
    "等导出的 FP4 变体，可与云端常见格式对齐。下载时会按仓库自动优先匹配 MXFP4/NVFP4，再在通用 GGUF 上回退到 "
    "Q4_K_M。长文本推理可配合 mlx-lm 的 4-bit KV 缓存量化（如环境变量 VESMAR_KV_BITS=4）降低 KV 内存占用。";

// Rounds down, so the budget never exceeds the share: 10001 MiB gives 8200.82 and thus 8200.
std::uint64_t headroom_budget(std::uint64_t available_mib) {
  return static_cast<std::uint64_t>(std::floor(static_cast<double>(available_mib) * 0.82));
}

// Catalog rows and local models both go through this name-based estimate, so their scores can be
// compared.
std::uint64_t estimate(std::string_view repo, std::string_view name) {
  return estimate_weights_mib_from_name(repo, name).mib;
}

// An empty optional is written as an explicit null, because optional_model_member refuses a key
// that is absent.
nlohmann::ordered_json optional_model_json(const std::optional<ModelMetadata>& m) {
  return m ? model_metadata_to_json(*m) : nlohmann::ordered_json(nullptr);
}

// Requires the JSON library's unsigned type: 5 passes, while -5, 5.0 and "5" are refused instead
// of being converted.
Result<std::uint64_t, std::string> u64_member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_unsigned()) return Err{std::string("missing or invalid ") + name};
  return it->get<std::uint64_t>();
}
Result<std::string, std::string> text_member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return Err{std::string("missing or invalid ") + name};
  return it->get<std::string>();
}
// Tells three cases apart: an absent key is an error, null is a valid empty optional, and anything
// else must parse as model metadata. A parse error is prefixed with the field name.
Result<std::optional<ModelMetadata>, std::string> optional_model_member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return Err{std::string("missing ") + name};
  if (it->is_null()) return std::optional<ModelMetadata>();
  auto m = model_metadata_from_json(*it);
  if (!m) return Err{std::string(name) + ": " + m.error()};
  return std::optional<ModelMetadata>(std::move(*m));
}

Result<ModelPickRank, std::string> pick_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return Err{std::string("ranked_catalog entry is not an object")};
  ModelPickRank p;
  auto rank = u64_member(j, "rank");
  auto tier = text_member(j, "fit_tier");
  auto est = u64_member(j, "est_ram_mb");
  auto why = text_member(j, "rationale_zh");
  auto model = optional_model_member(j, "model");
  if (!rank) return Err{rank.error()};
  if (!tier) return Err{tier.error()};
  if (!est) return Err{est.error()};
  if (!why) return Err{why.error()};
  // The Result and the optional inside it are checked separately. The helper accepts null, but a
  // ranked entry holds its model by value and so must have one.
  if (!model || !*model) return Err{model ? std::string("model is null") : model.error()};
  return ModelPickRank{*rank, std::move(**model), std::move(*tier), *est, std::move(*why)};
}

bool recommendable(const ModelMetadata& m) { return m.file_valid && m.architecture != "embedding"; }

// Looks at the last path component alone, ignoring case: "/models/x-MXFP4.gguf" counts,
// "/models/mxfp4/x.gguf" does not.
bool names_fp4(const std::optional<std::string>& local_path) {
  if (!local_path) return false;
  const std::string last = ascii_lower(std::filesystem::path(*local_path).filename().string());
  return contains(last, "mxfp4") || contains(last, "nvfp4");
}

SmartModelRecommendations compute_recommendations(const ModelLibrary& library, MemorySample memory) {
  const std::uint64_t budget = load_budget_mib(memory);
  SmartModelRecommendations r;
  std::uint64_t rank = 0;
  for (const auto& row : rank_builtin_catalog(budget)) {
    ModelMetadata model = model_metadata_from_catalog_entry(*row.entry, library);
    // Rows arrive best first, so the first one that fits is the best; if none fits, the optional
    // stays empty. The copy must be taken before the next statement moves the model away.
    if (!r.best_catalog_model && row.fit != kTooLarge) r.best_catalog_model = model;
    // Rows that are too large are listed as well, with their own rank and label.
    r.ranked_catalog.push_back({++rank, std::move(model), std::string(memory_fit_label(row.fit)), row.est_ram_mb,
                                format_memory_fit_note(*row.entry, row.fit, row.est_ram_mb, budget)});
  }
  double best_score = 0;
  for (auto& m : scan_local_model_dirs(library)) {
    // A copy that cannot be loaded (an unfinished download, an embedding
    // model) is no recommendation.
    if (!recommendable(m)) continue;
    // A model without a repository is estimated from its id instead.
    double score = memory_fit_score(budget, estimate(m.hf_repo.value_or(m.id), m.name));
    // Five points offset 5000 MiB of estimate, so within a fit class an FP4 file can win over a
    // somewhat smaller one.
    if (names_fp4(m.local_path)) score += 5.0;
    // The first candidate is taken whatever its score, so the starting 0 is never compared. Hence
    // the best local model may be one that is too large, unlike the best catalog model. On equal
    // scores the earlier scan result stays.
    if (!r.best_local_model || score > best_score) {
      best_score = score;
      r.best_local_model = std::move(m);
    }
  }
  // Falls back to the general quantization when no catalog row fits or the chosen one carries no
  // repository.
  r.recommended_download_quantization =
      r.best_catalog_model && r.best_catalog_model->hf_repo
          ? std::string(suggested_quantization(*r.best_catalog_model->hf_repo))
          : "q4_k_m";
  r.headroom_budget_mb = budget;
  r.memory_total_mb = memory.total_mib;
  r.memory_available_mb = memory.available_mib;
  r.fp4_note_zh = std::string(kFp4Note);
  return r;
}

}  // namespace

MemorySample live_memory_sample() {
  const auto [total, available] = system_memory_mib();
  // The limit is derived from total memory and the current pool fraction, not from what is free
  // now; load_budget_mib brings the two together.
  return {total, available, usable_metal_memory_mb(total, metal_memory_pool_fraction())};
}

MemoryFigures live_machine_memory_figures() {
  const auto [total, available] = system_memory_mib();
  MemoryFigures m;
  m.total_mib = total;
  m.available_mib = available;
  m.fraction = metal_memory_pool_fraction();
  m.highest_fraction = kMaxMetalMemoryPoolFraction;
  // Passed as a function, so a holder of these figures can work out the budget at a fraction other
  // than the current one.
  m.budget = [](std::uint64_t t, double fraction) { return usable_metal_memory_mb(t, fraction); };
  return m;
}

std::uint64_t load_budget_mib(const MemorySample& memory) {
  // An absent limit becomes UINT64_MAX, which leaves the minimum to the other side. With 20001 MiB
  // available the share is 16400; a limit of 12000 lowers the budget to 12000.
  return std::min(headroom_budget(memory.available_mib), memory.limit_budget_mib.value_or(UINT64_MAX));
}

int memory_fit_class(std::uint64_t budget, std::uint64_t need_mib) {
  // A zero estimate is classed as good. This test and the next also keep a zero budget away from
  // the division.
  if (need_mib == 0) return 1;
  if (need_mib > budget) return kTooLarge;
  // With a budget of 10000, a need of 5500 is class 0, 7800 is class 1, 10000 is class 2 and 10001
  // is class 3.
  const double ratio = static_cast<double>(need_mib) / static_cast<double>(budget);
  if (ratio <= 0.55) return 0;
  if (ratio <= 0.78) return 1;
  return 2;
}

// Within a class the smaller model scores higher: at a budget of 10000, a need of 5000 gives 100 -
// 5 = 95 and 7000 gives 80 - 7 = 73. Models that are too large all get the same -1000 with no
// deduction, which leaves their order to the tie-break in rank_builtin_catalog.
double memory_fit_score(std::uint64_t budget_mib, std::uint64_t need_mib) {
  const int c = memory_fit_class(budget_mib, need_mib);
  if (c == kTooLarge) return kFitRows[kTooLarge].base_score;
  return kFitRows[c].base_score - static_cast<double>(need_mib) / 1000.0;
}

// Clamping keeps a class outside the table from reading past it: -1 reads as the first row, 9 as
// the last.
std::string_view memory_fit_label(int fit_class) { return kFitRows[std::clamp(fit_class, 0, kTooLarge)].label; }

std::string format_memory_fit_note(const CatalogEntry& entry, int fit_class, std::uint64_t need_mib,
                                   std::uint64_t budget_mib) {
  return "粗估需约 " + std::to_string(need_mib) + " MiB 内存，加载预算约 " + std::to_string(budget_mib) + " MiB — " +
         std::string(kFitRows[std::clamp(fit_class, 0, kTooLarge)].label_zh) + "。建议量化：`" +
         std::string(suggested_quantization(entry.hf_repo)) + "`（" + std::string(entry.name) + "）。";
}

std::string_view suggested_quantization(std::string_view text) {
  // Both results are string literals, so the returned view stays valid after the lowered copy is
  // gone.
  return contains(unicode_lower(text), "gpt-oss") ? "mxfp4" : "q4_k_m";
}

std::vector<RankedCatalogEntry> rank_builtin_catalog(std::uint64_t budget_mib) {
  std::vector<RankedCatalogEntry> out;
  for (const auto& row : kBuiltinCatalog) {
    const std::uint64_t need = estimate(row.hf_repo, row.name);
    // The row is referred to by pointer, not copied, so the result relies on the catalog table
    // staying in place.
    out.push_back({&row, need, memory_fit_class(budget_mib, need), memory_fit_score(budget_mib, need)});
  }
  // The estimate settles equal scores, which matters most for rows that are too large: 40000 MiB
  // comes before 70000. Rows equal in both keep their catalog order.
  std::stable_sort(out.begin(), out.end(), [](const RankedCatalogEntry& a, const RankedCatalogEntry& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.est_ram_mb < b.est_ram_mb;
  });
  return out;
}

std::vector<CatalogModelInfo> get_recommended_models(std::uint64_t budget_mib) {
  log::debug("tarvel::commands::model", "Getting recommended models (catalog + memory ranked)");
  std::vector<CatalogModelInfo> out;
  // Nothing is filtered out; a model that is too large is told apart by its "fit:" tag and its
  // note.
  for (const auto& row : rank_builtin_catalog(budget_mib)) {
    const CatalogEntry& e = *row.entry;
    CatalogModelInfo info;
    info.id = std::string(e.hf_repo);
    info.name = std::string(e.name);
    info.author = std::string(e.author);
    info.description =
        std::string(e.description) + " · " + format_memory_fit_note(e, row.fit, row.est_ram_mb, budget_mib);
    info.tags = e.tags();
    info.tags.push_back("fit:" + std::string(memory_fit_label(row.fit)));
    info.tags.push_back("est_ram_mb:" + std::to_string(row.est_ram_mb));
    info.tags.push_back("preferred_quant:" + std::string(suggested_quantization(e.hf_repo)));
    info.pipeline_tag = "text-generation";
    out.push_back(std::move(info));
  }
  return out;
}

nlohmann::ordered_json to_json(const SmartModelRecommendations& r) {
  nlohmann::ordered_json j;
  j["memory_total_mb"] = r.memory_total_mb;
  j["memory_available_mb"] = r.memory_available_mb;
  j["headroom_budget_mb"] = r.headroom_budget_mb;
  j["recommended_download_quantization"] = r.recommended_download_quantization;
  j["fp4_note_zh"] = r.fp4_note_zh;
  j["best_catalog_model"] = optional_model_json(r.best_catalog_model);
  j["best_local_model"] = optional_model_json(r.best_local_model);
  // Set to an array up front, so that an empty ranking is written as [] and not as null, which the
  // reader refuses.
  j["ranked_catalog"] = nlohmann::ordered_json::array();
  for (const auto& p : r.ranked_catalog) {
    nlohmann::ordered_json e;
    e["rank"] = p.rank;
    e["model"] = model_metadata_to_json(p.model);
    e["fit_tier"] = p.fit_tier;
    e["est_ram_mb"] = p.est_ram_mb;
    e["rationale_zh"] = p.rationale_zh;
    j["ranked_catalog"].push_back(std::move(e));
  }
  return j;
}

// Strict on purpose of the round trip: one missing or mistyped field refuses the whole object, and
// no default is filled in.
Result<SmartModelRecommendations, std::string> smart_recommendations_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return Err{std::string("recommendations are not an object")};
  SmartModelRecommendations r;
  // The two arrays are paired by index, and the loop bound must match their length.
  std::uint64_t* numbers[] = {&r.memory_total_mb, &r.memory_available_mb, &r.headroom_budget_mb};
  const char* number_names[] = {"memory_total_mb", "memory_available_mb", "headroom_budget_mb"};
  for (int i = 0; i < 3; ++i) {
    auto v = u64_member(j, number_names[i]);
    if (!v) return Err{v.error()};
    *numbers[i] = *v;
  }
  auto quant = text_member(j, "recommended_download_quantization");
  auto note = text_member(j, "fp4_note_zh");
  auto best_catalog = optional_model_member(j, "best_catalog_model");
  auto best_local = optional_model_member(j, "best_local_model");
  if (!quant) return Err{quant.error()};
  if (!note) return Err{note.error()};
  if (!best_catalog) return Err{best_catalog.error()};
  if (!best_local) return Err{best_local.error()};
  r.recommended_download_quantization = std::move(*quant);
  r.fp4_note_zh = std::move(*note);
  r.best_catalog_model = std::move(*best_catalog);
  r.best_local_model = std::move(*best_local);
  auto ranked = j.find("ranked_catalog");
  if (ranked == j.end() || !ranked->is_array()) return Err{std::string("missing or invalid ranked_catalog")};
  for (const auto& e : *ranked) {
    auto pick = pick_from_json(e);
    if (!pick) return Err{pick.error()};
    r.ranked_catalog.push_back(std::move(*pick));
  }
  return r;
}

Result<SmartModelRecommendations> get_smart_model_recommendations(const ModelLibrary& library, BusinessCache& cache,
                                                                  MemorySample memory) {
  nlohmann::json key;
  // Rounds down to the bucket start: 10000 / 512 is 19, giving 9728, and the key changes again at
  // 10240. A hit therefore returns the memory figures of the sample that filled the bucket. The
  // key holds nothing about the library, so a change in local files does not by itself cause a
  // miss.
  key["memoryAvailBucketMb"] = memory.available_mib / kMemoryBucketMib * kMemoryBucketMib;
  key["memoryTotalMb"] = memory.total_mib;
  // A changed MLX memory limit changes the budget shown.
  if (memory.limit_budget_mib) key["limitBudgetMb"] = *memory.limit_budget_mib;
  auto hit = cache.get(kSmartDomain, key);
  if (!hit) return Err(hit.error());
  // The outer Result reports a cache failure; the optional inside it tells a hit from a miss.
  if (*hit) {
    auto cached = smart_recommendations_from_json(**hit);
    // A stored payload that does not parse ends the call with an error; it is not recomputed.
    if (!cached) return Err(cache_payload_error(cached.error()));
    return std::move(*cached);
  }
  SmartModelRecommendations r = compute_recommendations(library, memory);
  // Invalid UTF-8, for instance from a file name, is replaced here, where a plain dump would
  // throw. Parsing the text again also converts the ordered JSON to the type the cache takes.
  const auto payload = nlohmann::json::parse(to_json(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // A failed store fails the call even though the result is already computed.
  if (auto stored = cache.put(kSmartDomain, key, payload, kSmartRecommendationsTtl); !stored) return Err(stored.error());
  return r;
}

}  // namespace norvix
