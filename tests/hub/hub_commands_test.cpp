// The Hub browsing commands and the model lists against the fixture Hub, with
// an in-memory business cache.
#include "hub/hub_commands.h"

#include <gtest/gtest.h>

#include "hub/model_lists.h"
#include "memory_cache.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::DownloadFixture;
using test::MemoryBusinessCache;

// Reduces a list of models to its ids in list order, so the comparisons below check ranking as
// well as membership.
std::vector<std::string> ids_of(const auto& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

// Uses default-constructed endpoints and no fixture, unlike the HubCommands tests below. The exact
// ids and the mirror's download URL are therefore properties of the functions and the endpoint
// defaults.
TEST(SampleCommands, SearchDetailFilesQuantizationsTrending) {
  const HubEndpoints e;
  // The upper-case word has to match "chat" in the first id and "Chat" in the second, so the
  // search ignores case.
  EXPECT_EQ(ids_of(search_huggingface_models(e, "CHAT", std::nullopt)),
            (std::vector<std::string>{"meta-llama/Llama-2-7b-chat-hf", "Qwen/Qwen1.5-7B-Chat"}));
  EXPECT_EQ(search_huggingface_models(e, "", 2).size(), 2u);
  // A limit of zero asks for no rows; it does not mean "no limit", which is nullopt.
  EXPECT_TRUE(search_huggingface_models(e, "", 0).empty());
  EXPECT_EQ(*get_available_quantizations(e, "meta-llama/Llama-2-7b-chat-hf"),
            (std::vector<std::string>{"Q4_K_M", "Q5_K_M"}));
  auto missing = get_huggingface_model_detail(e, "nothing-like-it");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), AppError::not_found("Model nothing-like-it not found").to_string());
  // Part of an id is enough here: "mistral" resolves to mistralai/Mistral-7B-Instruct-v0.1, whose
  // full id then appears in the download URL.
  auto files = get_model_files(e, "mistral");
  ASSERT_TRUE(files.ok());
  // Comparing the dumped text pins key order and number format too. The size 4300000000 is above
  // 4294967295, so a 32-bit field would not carry it.
  EXPECT_EQ(to_json(files->front()).dump(),
            R"({"filename":"model-q4_k_m.gguf","size":4300000000,"download_url":"https://hf-mirror.com/mistralai/Mistral-7B-Instruct-v0.1/resolve/main/model-q4_k_m.gguf"})");
  EXPECT_EQ(ids_of(get_trending_models(e, 2)),
            (std::vector<std::string>{"meta-llama/Llama-2-7b-chat-hf", "mistralai/Mistral-7B-Instruct-v0.1"}));
}

class HubCommands : public ::testing::Test {
 protected:
  // Declaration order matters: endpoints is built from hub and library from dir, and members are
  // initialised from top to bottom.
  DownloadFixture hub{DownloadFixture::Hub{}};
  HubEndpoints endpoints = hub.hub_endpoints();
  MemoryBusinessCache cache;
  test::TempDir dir;
  ModelLibrary library{dir.path()};

  std::vector<std::string> queries() {
    std::vector<std::string> out;
    for (const auto& r : hub.requests()) out.push_back(std::to_string(r.port) + " " + r.query);
    return out;
  }
};

// The steps share one cache and one request log. The log is cleared before each step that counts
// requests, and later steps rely on entries stored by earlier ones.
TEST_F(HubCommands, MlxSearchLimitsFallbackFiltersAndCache) {
  struct Case {
    std::optional<std::uint32_t> limit;
    const char* asked;
  };
  // The Hub is asked for more rows than the caller wants, up to a ceiling: 30 becomes 60, 150
  // becomes 80 rather than 300, and no limit becomes 40.
  for (const Case& c : {Case{150, "limit=80"}, Case{30, "limit=60"}, Case{std::nullopt, "limit=40"}}) {
    hub.clear_log();
    auto found = search_hf_models(endpoints, cache, {"mlx-community", c.limit, {}, {}, {}});
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    // The words are the same in all three rounds, yet each round must reach the Hub, so an answer
    // cached for one limit must not serve another.
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_TRUE(hub.requests()[0].query.ends_with(c.asked)) << hub.requests()[0].query;
  }
  // The MLX search finds nothing for this word; the fallback asks without the
  // library filter and keeps only MLX repositories.
  hub.add_repo({{"id", "mlx-community/Qwen3-mini"}, {"tags", {"zh-CN"}}, {"files", nlohmann::json::array()}});
  hub.clear_log();
  auto fallback = search_hf_models(endpoints, cache, {"qwen3", {}, {}, {}, {}});
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(ids_of(*fallback), std::vector<std::string>{"mlx-community/Qwen3-mini"});
  ASSERT_EQ(hub.requests().size(), 2u);
  // The fallback adds "mlx" to the words, and the space between them is sent as a plus sign.
  EXPECT_EQ(hub.requests()[1].query, "search=qwen3+mlx&limit=40");
  EXPECT_EQ(hub.requests()[1].port, hub.mirror_port());

  // zh keeps a zh-CN tag and drops an entry tagged only "mlx".
  auto zh = search_hf_models(endpoints, cache, {"qwen3", {}, std::string("zh"), {}, {}});
  EXPECT_EQ(ids_of(*zh), std::vector<std::string>{"mlx-community/Qwen3-mini"});
  EXPECT_TRUE(search_hf_models(endpoints, cache, {"qwen", {}, std::string("zh"), {}, {}})->empty());

  hub.clear_log();
  auto again = search_hf_models(endpoints, cache, {"qwen3", {}, {}, {}, {}});
  EXPECT_EQ(ids_of(*again), ids_of(*fallback));
  EXPECT_TRUE(hub.requests().empty());  // answered from the cache
  // The memory cache treats an entry as expired once now equals stored_at plus ttl, so moving the
  // clock by exactly 600 seconds is enough to miss an entry stored at 0 for ten minutes.
  cache.now += std::chrono::seconds(600);
  ASSERT_TRUE(search_hf_models(endpoints, cache, {"qwen3", {}, {}, {}, {}}).ok());
  EXPECT_FALSE(hub.requests().empty());

  hub.clear_log();
  // A query of blanks only is a success with no rows and must not cost a request.
  EXPECT_TRUE(search_hf_models(endpoints, cache, {"   ", {}, {}, {}, {}})->empty());
  EXPECT_TRUE(hub.requests().empty());

  hub.set_hub_faults({{"status", 503}});
  // These words were not searched before, so no cached answer can hide the 503.
  auto failed = search_hf_models(endpoints, cache, {"other words", {}, {}, {}, {}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), AppError::network("mlx search status").to_string());
}

TEST_F(HubCommands, DetailsAndTrendingChooseTheirHub) {
  hub.add_repo({{"id", "mlx-community/tiny"}, {"library_name", "mlx"}, {"files", nlohmann::json::array()}});
  // The last argument picks the Hub: the official host goes to the main port, "HF-Mirror" to the
  // mirror port. The id is the same both times, so an answer cached from one Hub must not be
  // returned for the other.
  auto official = get_hf_model_details(endpoints, cache, "mlx-community/tiny", endpoints.official_host());
  ASSERT_TRUE(official.ok()) << official.error().to_string();
  EXPECT_EQ(hub.requests().back().port, hub.port());
  auto mirror = get_hf_model_details(endpoints, cache, "mlx-community/tiny", std::string("HF-Mirror"));
  ASSERT_TRUE(mirror.ok());
  EXPECT_EQ(hub.requests().back().port, hub.mirror_port());

  auto trending = get_trending_hf_models(endpoints, cache, std::nullopt);
  ASSERT_TRUE(trending.ok());
  EXPECT_EQ(hub.requests().back().query, "sort=downloads&direction=-1&filter=library%3Amlx&limit=144");
  for (const auto& m : *trending) EXPECT_NE(m.id, "org/multi-quant-GGUF");
}

TEST_F(HubCommands, GetModelsCatalogThenTrendingShortCacheWhenTheHubFailed) {
  auto full = get_models(endpoints, cache, library);
  ASSERT_TRUE(full.ok());
  // Guards the index below: catalog rows fill positions 0 to 15 and the Hub's items start at 16.
  ASSERT_GT(full->size(), 16u);
  EXPECT_EQ((*full)[0].id, "lmstudio-community/Qwen3.6-35B-A3B-GGUF");
  EXPECT_EQ((*full)[16].id, "someone/Qwen2-7B-GGUF");
  EXPECT_EQ(hub.requests().back().port, hub.mirror_port());
  EXPECT_EQ(hub.requests().back().query, "sort=downloads&direction=-1&limit=72");
  // The catalog row wins over the Hub's item with the same id.
  EXPECT_EQ(std::count_if(full->begin(), full->end(),
                          [](const auto& m) { return m.id == "Qwen/Qwen2.5-0.5B-Instruct-GGUF"; }),
            1);
  // The library folder is part of the cache key, so lists made for different folders stay apart.
  const nlohmann::json key = {{"modelsRoot", dir.path().string()}};
  EXPECT_EQ(cache.entry("get_models", key)->ttl, std::chrono::seconds(600));

  MemoryBusinessCache fresh;
  // Only the mirror is replaced, which makes the Hub half of the list fail. The second cache keeps
  // the full list stored above from answering instead.
  HubEndpoints closed = endpoints;
  closed.mirror = "http://127.0.0.1:9";
  auto alone = get_models(closed, fresh, library);
  ASSERT_TRUE(alone.ok());
  // A failed Hub is no error here: the 16 catalog rows come back alone, but are kept for 60
  // seconds instead of 600 so that the Hub is asked again soon.
  EXPECT_EQ(alone->size(), 16u);
  EXPECT_EQ(fresh.entry("get_models", key)->ttl, std::chrono::seconds(60));
}

TEST_F(HubCommands, CachedListsShowTheLocalCopyOfNow) {
  // Fills the cache while the model is not yet on disk; the folder is created only afterwards.
  ASSERT_TRUE(get_models(endpoints, cache, library).ok());
  const auto repo_dir = dir.path() / "someone__Qwen2-7B-GGUF";
  std::filesystem::create_directories(repo_dir);
  test::write_file(repo_dir / "m.gguf", "GGUF....");
  hub.clear_log();
  // The list comes from the cache, yet it must show the file written since. The local fields
  // therefore have to be worked out on each read and not taken from the stored payload.
  auto hit = get_models(endpoints, cache, library);
  ASSERT_TRUE(hit.ok());
  EXPECT_TRUE(hub.requests().empty());
  auto it = std::find_if(hit->begin(), hit->end(), [](const auto& m) { return m.id == "someone/Qwen2-7B-GGUF"; });
  ASSERT_NE(it, hit->end());
  ASSERT_TRUE(it->local_path);
  EXPECT_EQ(*it->local_path, (repo_dir / "m.gguf").string());
  EXPECT_FALSE(it->file_valid);  // no sealed manifest beside it
  EXPECT_TRUE(it->file_validation_error);
}

TEST_F(HubCommands, SearchModelsCatalogThenHubOnce) {
  // The outer blanks are dropped, and "gguf" is added to the words sent to the Hub because the
  // query does not contain it.
  auto found = search_models(endpoints, cache, library, "  Qwen2.5 0.5B ");
  ASSERT_TRUE(found.ok());
  ASSERT_FALSE(found->empty());
  EXPECT_EQ((*found)[0].id, "Qwen/Qwen2.5-0.5B-Instruct-GGUF");
  EXPECT_EQ(hub.requests().back().query, "search=Qwen2.5+0.5B+gguf&limit=40");
  EXPECT_EQ(std::count_if(found->begin(), found->end(),
                          [](const auto& m) { return m.id == "Qwen/Qwen2.5-0.5B-Instruct-GGUF"; }),
            1);

  // "GGUF" is already among the words, in upper case, so nothing is added to the request.
  ASSERT_TRUE(search_models(endpoints, cache, library, "QWEN GGUF").ok());
  EXPECT_EQ(hub.requests().back().query, "search=QWEN+GGUF&limit=40");
  EXPECT_EQ(cache.entry("search_models_gguf", {{"query", "QWEN GGUF"}, {"limit", 40}})->ttl,
            std::chrono::seconds(600));

  // With the limit ignored, the Hub can return all 45 matching repositories, so the cap of 40 has
  // to be applied to the reply as well.
  hub.set_hub_faults({{"ignore_limit", true}});
  for (int i = 0; i < 45; ++i) {
    hub.add_repo({{"id", "many/qwen-" + std::to_string(i) + "-gguf"}, {"files", nlohmann::json::array()}});
  }
  auto capped = search_models(endpoints, cache, library, "many/qwen");
  EXPECT_EQ(capped->size(), 40u);

  hub.set_hub_faults({{"ignore_limit", nullptr}, {"malformed", true}});
  auto alone = search_models(endpoints, cache, library, "gpt-oss");
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(ids_of(*alone), (std::vector<std::string>{"ggml-org/gpt-oss-20b-GGUF", "ggml-org/gpt-oss-120b-GGUF"}));
  // The key holds the words as typed, without the added "gguf". The unreadable reply leaves only
  // catalog matches, which get the short time to live.
  EXPECT_EQ(cache.entry("search_models_gguf", {{"query", "gpt-oss"}, {"limit", 40}})->ttl, std::chrono::seconds(60));

  // A blank query falls back to the whole model list rather than to an empty result, unlike the
  // MLX search above.
  auto blank = search_models(endpoints, cache, library, "   ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->size(), get_models(endpoints, cache, library)->size());
}

}  // namespace
}  // namespace norvix
