// Memory fit, the catalog ranking, the recommended-models list and the smart
// recommendations with their 600 s cache per 512 MiB bucket.
#include "engine/model_recommendations.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cache/l3_cache.h"
#include "downloads/manifest.h"
#include "engine/weight_estimate.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(MemoryFit, ClassesScoresAndLabelsAtTheBoundaries) {
  struct Case {
    std::uint64_t budget, need;
    int fit;
    double score;
  };
  // Up to 55 % of the budget is class 0, up to 78 % class 1, up to 100 % class 2, and above that
  // class 3. With 8200 the edges are 4510, 6396 and 8200. The score is 100, 80 or 50 by class,
  // less need / 1000: 4511 gives 80 - 4.511 = 75.489. A need of 0 is an unknown size and gets
  // class 1 with 80 flat, even when the budget is 0.
  const Case cases[] = {
      {8200, 0, 1, 80.0},     {8200, 4000, 0, 96.0},  {8200, 4510, 0, 95.49}, {8200, 4511, 1, 75.489},
      {8200, 6396, 1, 73.604}, {8200, 6397, 2, 43.603}, {8200, 8200, 2, 41.8},   {8200, 8201, 3, -1000},
      {0, 1, 3, -1000},        {0, 0, 1, 80.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memory_fit_class(c.budget, c.need), c.fit) << c.need;
    EXPECT_DOUBLE_EQ(memory_fit_score(c.budget, c.need), c.score) << c.need;
  }
  // The budget: 82 % of the available memory, no more than the limit allows.
  EXPECT_EQ(load_budget_mib({32768, 10000, std::nullopt}), 8200u);
  // 82 % of 10000 is 8200. A limit of 6000 is lower and wins; one of 9000 is higher and changes
  // nothing.
  EXPECT_EQ(load_budget_mib({32768, 10000, 6000}), 6000u);
  EXPECT_EQ(load_budget_mib({32768, 10000, 9000}), 8200u);
  const char* labels[] = {"excellent", "good", "tight", "too_large"};
  // The class number is the index into the labels, so the order of this array is part of the
  // contract.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(memory_fit_label(i), labels[i]);

  EXPECT_EQ(suggested_quantization("ggml-org/GPT-OSS-20b-GGUF"), "mxfp4");
  EXPECT_EQ(suggested_quantization("Qwen/Qwen2.5-7B-Instruct-GGUF"), "q4_k_m");
  const CatalogEntry* oss = find_catalog_entry("ggml-org/gpt-oss-20b-GGUF");
  ASSERT_NE(oss, nullptr);
  // The class is passed in by the caller. Here it agrees with the numbers: 14000 of 16000 is 87.5
  // %, above the 78 % edge and so tight.
  EXPECT_EQ(format_memory_fit_note(*oss, 2, 14000, 16000),
            "粗估需约 14000 MiB 内存，加载预算约 16000 MiB — 偏紧。建议量化：`mxfp4`（GPT-OSS 20B (GGUF)）。");
}

// With too little memory every model that does not fit scores -1000 and goes
// last, smallest estimate first; ties keep catalog order.
TEST(CatalogRanking, TooLittleMemoryPutsTheTooLargeLastBySize) {
  // Runs from a budget of nothing to 64000 MiB, so the order is checked with no model fitting as
  // well as with room for large ones.
  for (std::uint64_t available : {0ull, 3000ull, 12000ull, 64000ull}) {
    const auto ranked = rank_builtin_catalog(available);
    ASSERT_EQ(ranked.size(), kBuiltinCatalog.size());
    bool seen_too_large = false;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      const auto& r = ranked[i];
      EXPECT_EQ(r.est_ram_mb, estimate_weights_mib_from_name(r.entry->hf_repo, r.entry->name).mib);
      // The value passed to the ranking is used as the budget itself; the 82 % share is not taken
      // again here.
      EXPECT_EQ(r.fit, memory_fit_class(available, r.est_ram_mb));
      // Stays set once a too-large model is seen, so any fitting model further down the list fails
      // the next check.
      if (r.fit == 3) seen_too_large = true;
      EXPECT_TRUE(r.fit == 3 || !seen_too_large) << available << ": a fitting model after a too-large one";
      if (i == 0) continue;
      const auto& p = ranked[i - 1];
      EXPECT_GE(p.score, r.score);
      if (p.score == r.score) {
        EXPECT_LE(p.est_ram_mb, r.est_ram_mb);
        if (p.est_ram_mb == r.est_ram_mb) {
          // Both pointers lead into the built-in catalog array, so comparing addresses compares
          // catalog positions.
          EXPECT_LT(p.entry, r.entry) << "ties keep catalog order";
        }
      }
    }
  }
  const auto none_fit = rank_builtin_catalog(0);
  // Also proves that each catalog entry has an estimate above 0, because an unknown size would
  // score 80 even with no budget.
  for (const auto& r : none_fit) EXPECT_EQ(r.score, -1000);
}

TEST(CatalogRanking, RecommendedModelsCarryThreeTagsAfterTheirOwn) {
  const auto list = get_recommended_models(20000);
  const auto ranked = rank_builtin_catalog(20000);
  // The loop pairs the two lists by index, so they must have the same length and come from the
  // same ranking with the same budget.
  ASSERT_EQ(list.size(), ranked.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& m = list[i];
    const auto own = ranked[i].entry->tags();
    // Stops before the three lookups past the model's own tags, which would otherwise read beyond
    // the end.
    ASSERT_EQ(m.tags.size(), own.size() + 3) << m.id;
    EXPECT_TRUE(std::equal(own.begin(), own.end(), m.tags.begin()));
    EXPECT_EQ(m.tags[own.size()], "fit:" + std::string(memory_fit_label(ranked[i].fit)));
    EXPECT_EQ(m.tags[own.size() + 1], "est_ram_mb:" + std::to_string(ranked[i].est_ram_mb));
    const bool oss = m.id.find("gpt-oss") != std::string::npos;
    EXPECT_EQ(m.tags[own.size() + 2], oss ? "preferred_quant:mxfp4" : "preferred_quant:q4_k_m");
    EXPECT_TRUE(m.description->starts_with(std::string(ranked[i].entry->description) + " · 粗估需约 "));
    EXPECT_EQ(m.pipeline_tag, "text-generation");
    EXPECT_EQ(m.downloads, 0u);
  }
}

class SmartRecommendations : public ::testing::Test {
 protected:
  // The switch is shared by the whole process. Resetting it here also covers a test that turned it
  // off and then stopped at a failed ASSERT.
  void TearDown() override { set_l3_enabled(true); }
  Result<SmartModelRecommendations> ask(std::uint64_t available) {
    return get_smart_model_recommendations(library, cache, {32768, available});
  }
  TempDir tmp;
  ModelLibrary library{tmp / "models", [](const std::string&) { return LocalValidation{}; }};
  // The cache reads this field through its clock callback on each call, so a test moves time by
  // adding milliseconds and never has to sleep.
  std::uint64_t now = wall_clock_ms();
  DiskBusinessCache cache{[d = tmp / "l3"] { return d; }, [this] { return now; }};
};

TEST_F(SmartRecommendations, CachedPerMemoryBucketForTenMinutesLocalChangesIncluded) {
  // 10000 / 512 is 19 and a remainder, so this record is stored under bucket 19 * 512 = 9728.
  auto first = ask(10000);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_FALSE(first->best_local_model);
  EXPECT_EQ(first->headroom_budget_mb, 8200u);
  EXPECT_EQ(first->ranked_catalog.size(), kBuiltinCatalog.size());
  EXPECT_EQ(first->ranked_catalog[0].rank, 1u);
  ASSERT_TRUE(first->best_catalog_model);
  EXPECT_EQ(first->best_catalog_model->id, first->ranked_catalog[0].model.id);

  // Two local models of equal score: the first listed wins once recomputed.
  write_file(library.root / "aaa-7b-q4.gguf", "GGUF");
  write_file(library.root / "bbb-7b-q4.gguf", "GGUF");

  // One millisecond short of the 600 s lifetime; the later step of 1 reaches it exactly, and the
  // record then counts as expired.
  now += 599'999;
  auto cached = ask(10239);  // same 512 MiB bucket (9728)
  ASSERT_TRUE(cached.ok());
  // Equality with the first answer means still no local model, although two files were added
  // since: changes on disk show only after a recompute.
  EXPECT_EQ(*cached, *first);

  // 10240 is 20 * 512, the start of the next bucket, so this answer is computed fresh. It does not
  // renew the record of bucket 9728.
  auto other_bucket = ask(10240);
  ASSERT_TRUE(other_bucket.ok());
  ASSERT_TRUE(other_bucket->best_local_model);
  EXPECT_EQ(other_bucket->best_local_model->id, "aaa-7b-q4");

  now += 1;
  auto expired = ask(10000);
  ASSERT_TRUE(expired.ok());
  EXPECT_TRUE(expired->best_local_model);

  // The record stored just before is still fresh and names the file about to be removed, so only a
  // bypassed cache can give the other model.
  set_l3_enabled(false);
  fs::remove(library.root / "aaa-7b-q4.gguf");
  auto uncached = ask(10000);
  ASSERT_TRUE(uncached.ok());
  EXPECT_EQ(uncached->best_local_model->id, "bbb-7b-q4");
}

// The best local model is one that loads: an unfinished download (its
// manifest not sealed) and an embedding model are passed over, however well
// their names fit.
TEST_F(SmartRecommendations, OnlyLoadableLocalModelsAreRecommended) {
  const ModelLibrary real{tmp / "models"};
  auto mlx_folder = [&](const std::string& name, const std::string& config, bool sealed) {
    const fs::path d = real.root / name;
    write_file(d / "config.json", config);
    write_file(d / "model.safetensors", std::string(64, 'w'));
    // The manifest lists the true file sizes in each folder, so an unsealed one differs only in
    // not being finished. The fatal assertion needs a lambda that returns void, and it leaves only
    // the lambda, not the test.
    ASSERT_TRUE(write_download_manifest(d, {{"config.json", config.size()}, {"model.safetensors", 64}}).ok());
    if (sealed) {
      ASSERT_TRUE(seal_download_manifest(d).ok());
    }
  };
  mlx_folder("org__chat-7b-4bit", "{}", true);
  // Smaller names fit better: each would win if it counted.
  mlx_folder("org__cut-0.5b-4bit", "{}", false);
  mlx_folder("BAAI__bge-small-en-v1.5", R"({"model_type": "bert"})", true);
  // Both questions below fall into the same memory bucket; with the cache on, the second could
  // still name the deleted model.
  set_l3_enabled(false);
  auto r = get_smart_model_recommendations(real, cache, {32768, 30000});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->best_local_model);
  EXPECT_EQ(r->best_local_model->id, "org/chat-7b-4bit");

  fs::remove_all(real.root / "org__chat-7b-4bit");
  r = get_smart_model_recommendations(real, cache, {32768, 30000});
  ASSERT_TRUE(r.ok());
  // With the only loadable model gone, the answer is none: the unfinished and the embedding model
  // do not serve as a fallback.
  EXPECT_FALSE(r->best_local_model) << r->best_local_model->id;
}

// The budget shown is the one a load is held to: the MLX memory limit's
// when that is lower than the headroom, read again when the limit changes.
TEST_F(SmartRecommendations, BudgetFollowsTheMemoryLimit) {
  // Available memory stays at 10000 in every case and the clock does not move, so a record cached
  // under one limit must not answer for another.
  const struct {
    std::optional<std::uint64_t> limit;
    std::uint64_t budget;
  } cases[] = {{std::nullopt, 8200}, {6000, 6000}, {9000, 8200}, {4000, 4000}};
  for (const auto& c : cases) {
    auto r = get_smart_model_recommendations(library, cache, {32768, 10000, c.limit});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->headroom_budget_mb, c.budget) << c.limit.value_or(0);
    // Every class and rationale of the record measures against that same budget.
    const std::string named = "加载预算约 " + std::to_string(c.budget) + " MiB — ";
    for (const auto& pick : r->ranked_catalog) {
      const int fit = memory_fit_class(c.budget, pick.est_ram_mb);
      EXPECT_EQ(pick.fit_tier, memory_fit_label(fit)) << pick.model.id << " at " << c.budget;
      EXPECT_NE(pick.rationale_zh.find(named), std::string::npos) << pick.rationale_zh;
    }
    ASSERT_TRUE(r->best_catalog_model);
    const auto best = std::find_if(r->ranked_catalog.begin(), r->ranked_catalog.end(),
                                   [&](const auto& p) { return p.model.id == r->best_catalog_model->id; });
    ASSERT_NE(best, r->ranked_catalog.end());
    // The best pick must fit the limited budget, not just the headroom; with a limit of 4000 that
    // rules out models an 8200 budget would allow.
    EXPECT_LE(best->est_ram_mb, c.budget);
  }
  // A 7B model (5500 MiB) fits the headroom of 10000 MiB available but not a limit of 4000.
  auto limited = get_smart_model_recommendations(library, cache, {32768, 10000, 4000});
  ASSERT_TRUE(limited.ok());
  const auto seven = std::find_if(limited->ranked_catalog.begin(), limited->ranked_catalog.end(),
                                  [](const auto& p) { return p.est_ram_mb == 5500; });
  ASSERT_NE(seven, limited->ranked_catalog.end());
  // 5500 is about 67 % of 8200, which would be "good", but it exceeds 4000.
  EXPECT_EQ(seven->fit_tier, "too_large");
}

TEST_F(SmartRecommendations, RecordReadsBackAndABrokenPayloadFails) {
  auto r = ask(0);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->best_catalog_model) << "nothing fits in no memory";
  // A quantization is still suggested when no catalog model fits.
  EXPECT_EQ(r->recommended_download_quantization, "q4_k_m");
  // Goes through text, as a stored record does, so a field lost in writing or reading breaks the
  // comparison below.
  const auto back = smart_recommendations_from_json(nlohmann::json::parse(to_json(*r).dump()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *r);

  // Must match the key that ask(0) builds, names and values alike; otherwise the bad payload lands
  // in another slot and the next call returns the good record.
  const nlohmann::json key = {{"memoryAvailBucketMb", 0}, {"memoryTotalMb", 32768}};
  ASSERT_TRUE(cache.put("smart_model_recommendations", key, {{"memory_total_mb", "lots"}}, std::chrono::seconds(60)).ok());
  auto broken = ask(0);
  // A cached payload that cannot be read is reported as an internal error; it is not dropped and
  // recomputed.
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Internal);
  EXPECT_TRUE(broken.error().message().starts_with("解析 L3 缓存载荷失败: ")) << broken.error().message();
}

}  // namespace
}  // namespace norvix
