// The Hub settings value, the Hub client's URL rules and fetch operations
// against the fixture Hub, and the records built from its answers.
#include "hub/hub_client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/log_setup.h"
#include "endpoints/hub_endpoints.h"
#include "hub/hub_models.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::DownloadFixture;

// Exercises the Hub code in two ways. Pure parsing, URL and conversion rules are checked on
// literal values, while the HubFetch cases go through a local fixture that answers on two ports,
// one as the official Hub and one as the mirror. A fetch case calls an operation, then reads the
// fixture's request log to see which query and port were really used. Failure cases set faults on
// the fixture first and capture the log output around the calls, so the returned label and the
// logged cause are compared together.
TEST(HubEndpoints, SettingValueIsReadStrictly) {
  struct Case {
    const char* text;
    bool ok;
    const char* official;
  };
  // A missing "official" falls back to the public Hub, and a trailing slash is cut. A path, a
  // scheme other than http(s), a non-string value, an unknown key, a non-object and truncated JSON
  // each refuse the whole value.
  const Case cases[] = {
      {R"({})", true, "https://huggingface.co"},
      {R"({"official": "http://127.0.0.1:9/"})", true, "http://127.0.0.1:9"},
      {R"({"mirror": "http://127.0.0.1:9"})", true, "https://huggingface.co"},
      {R"({"official": "http://127.0.0.1:9/api"})", false, ""},
      {R"({"official": "ftp://127.0.0.1"})", false, ""},
      {R"({"official": 9})", false, ""},
      {R"({"hub": "http://127.0.0.1:9"})", false, ""},
      {R"(["http://127.0.0.1:9"])", false, ""},
      {R"({"official": )", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hub_endpoints(c.text);
    // Must stop the test on a mismatch: the branches below read the value or the error according
    // to c.ok, and the other one would not be there.
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed->official, c.official) << c.text;
    } else {
      EXPECT_TRUE(parsed.error().starts_with("VESMAR_HUB_ENDPOINTS 无效: ")) << parsed.error();
    }
  }
}

TEST(HubEndpoints, OfficialHostNameSelectsTheOfficialHub) {
  // Both endpoints share a host and differ only in port, so a comparison that dropped the port
  // could not tell them apart.
  HubEndpoints loopback = *parse_hub_endpoints(R"({"official": "http://127.0.0.1:7001", "mirror": "http://127.0.0.1:7002"})");
  EXPECT_EQ(loopback.official_host(), "127.0.0.1:7001");
  EXPECT_EQ(HubEndpoints{}.official_host(), "huggingface.co");
  // The name is matched against official_host() after trimming, port included. A different name
  // such as "HF-Mirror", or no name, gives the mirror.
  EXPECT_EQ(mirror_endpoint_url(loopback, std::string(" 127.0.0.1:7001 ")), "http://127.0.0.1:7001");
  EXPECT_EQ(mirror_endpoint_url(loopback, std::string("HF-Mirror")), "http://127.0.0.1:7002");
  EXPECT_EQ(mirror_endpoint_url(loopback, std::nullopt), "http://127.0.0.1:7002");
  EXPECT_EQ(mirror_endpoint_url(HubEndpoints{}, std::string("huggingface.co")), "https://huggingface.co");
}

TEST(HubUrls, SlashesAndEncoding) {
  EXPECT_EQ(*hub_models_api_url("https://hub.example//"), "https://hub.example/api/models");
  EXPECT_EQ(*hub_models_api_url("https://hub.example/"), "https://hub.example/api/models");
  EXPECT_EQ(hub_models_api_url("not a base").error(), "parse api base");
  // The base's trailing slash and the repo's leading slash collapse into one, so callers may pass
  // either form.
  EXPECT_EQ(hub_details_url("https://hub.example/", "/org/repo"), "https://hub.example/api/models/org/repo");
  // Query values are form-encoded, a space becoming "+"; path segments below need "%20" instead,
  // since "+" in a path is a literal plus.
  EXPECT_EQ(form_encode_query({{"search", "qwen gguf"}, {"filter", "library:mlx"}, {"limit", "40"}}),
            "search=qwen+gguf&filter=library%3Amlx&limit=40");
  EXPECT_EQ(percent_encode_segment("odd name #1 100%.gguf"), "odd%20name%20%231%20100%25.gguf");
}

class HubFetch : public ::testing::Test {
 protected:
  // Declaration order matters: the fixture must be up before its endpoints can be read, and the
  // client is built from those endpoints.
  DownloadFixture hub{DownloadFixture::Hub{}};
  HubEndpoints endpoints = hub.hub_endpoints();
  DownloadHttpClient client = hub_http_client(endpoints);

  // Dereferences the list unchecked, so it may be given a successful answer only.
  std::vector<std::string> ids(const HubList& list) {
    std::vector<std::string> out;
    for (const auto& i : *list) out.push_back(i.id);
    return out;
  }
  std::string last_query() {
    auto log = hub.requests();
    // The placeholder makes a missing request show as a failed comparison; back() on an empty log
    // would be undefined.
    return log.empty() ? "<none>" : log.back().query;
  }
};

TEST_F(HubFetch, OperationsAskTheirQueryAndFilterTheAnswer) {
  auto gguf = fetch_trending_gguf_models(client, endpoints.mirror, 24);
  ASSERT_TRUE(gguf.ok()) << gguf.error();
  // The query carries no GGUF filter, so more is requested than wanted and the answer is filtered
  // afterwards: 24 becomes 72, three times as many.
  EXPECT_EQ(last_query(), "sort=downloads&direction=-1&limit=72");
  for (const auto& item : *gguf) {
    EXPECT_NE(item.id, "other/plain-model");  // tagged ggml only
    EXPECT_NE(item.id, "mlx-community/Qwen2-0.5B-4bit");
  }
  EXPECT_EQ(gguf->front().id, "someone/Qwen2-7B-GGUF");  // most downloads first

  ASSERT_TRUE(fetch_trending_gguf_models(client, endpoints.mirror, 2).ok());
  // Three times 2 would be 6, but the request does not go below 30; the MLX call for 5 below
  // likewise asks for 30, not 15.
  EXPECT_EQ(last_query(), "sort=downloads&direction=-1&limit=30");

  auto mlx = fetch_trending_mlx_models(client, endpoints.official, 5);
  EXPECT_EQ(ids(mlx), std::vector<std::string>{"mlx-community/Qwen2-0.5B-4bit"});
  EXPECT_EQ(last_query(), "sort=downloads&direction=-1&filter=library%3Amlx&limit=30");
  EXPECT_EQ(hub.requests().back().port, hub.port());

  auto search = search_mlx_models(client, endpoints.mirror, "  qwen ", 7);
  EXPECT_EQ(ids(search), std::vector<std::string>{"mlx-community/Qwen2-0.5B-4bit"});
  // A search sends the trimmed text and, unlike the trending lists, the caller's limit unchanged.
  EXPECT_EQ(last_query(), "search=qwen&filter=library%3Amlx&limit=7");
  EXPECT_EQ(hub.requests().back().port, hub.mirror_port());

  auto raw = search_models_raw(client, endpoints.mirror, "qwen gguf", 40);
  EXPECT_EQ(ids(raw), (std::vector<std::string>{"someone/Qwen2-7B-GGUF", "Qwen/Qwen2.5-0.5B-Instruct-GGUF"}));
  EXPECT_EQ(last_query(), "search=qwen+gguf&limit=40");

  // Drops the earlier requests, so the empty log below proves that blank searches succeed with an
  // empty list without asking the Hub.
  hub.clear_log();
  EXPECT_TRUE(search_mlx_models(client, endpoints.mirror, "   ", 7)->empty());
  EXPECT_TRUE(search_models_raw(client, endpoints.mirror, "", 7)->empty());
  EXPECT_TRUE(hub.requests().empty());
}

// The warn-level lines of the Hub client's log target written while it lives.
class HubWarnings {
 public:
  HubWarnings() {
    log::LogOutput out;
    out.filter = *log::LogFilter::parse("warn");
    out.console = nullptr;
    out.file = path_;
    guard_ = std::move(*log::install_logging(std::move(out)));
  }
  // {message, cause} of each line, in order; ends the capture.
  std::vector<std::pair<std::string, std::string>> finish() {
    // The guard is replaced before the file is read, so the capture is over by the time its lines
    // are parsed.
    guard_ = log::LogGuard();
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(test::read_file(path_));
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line);
      if (j["level"] != "WARN" || j["target"] != kHubLogTarget) continue;
      // A missing field becomes an empty string, which lets the callers detect a line logged
      // without a cause.
      out.emplace_back(j["fields"].value("message", ""), j["fields"].value("cause", ""));
    }
    return out;
  }

 private:
  // Members are destroyed in reverse order, so the guard goes before the directory that holds its
  // log file.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "hub.log";
  log::LogGuard guard_;
};

TEST_F(HubFetch, FailuresAreTheLabelOfTheFailedStepAndLogTheirCause) {
  struct Case {
    nlohmann::json faults;
    const char* mlx_search;
    const char* trending;
    const char* cause;
  };
  // Rows depend on their order: a null entry clears the fault set by the row before, so each row
  // runs with just one fault.
  const Case cases[] = {
      {{{"status", 500}}, "mlx search status", "trending status", "HTTP status 500 Internal Server Error"},
      {{{"status", nullptr}, {"malformed", true}}, "mlx search json", "trending json", "not JSON"},
      {{{"malformed", nullptr}, {"no_id", true}}, "mlx search json", "trending json", "item without id"},
  };
  for (const auto& c : cases) {
    hub.set_hub_faults(c.faults);
    // A fresh capture per row keeps the expected lines to the two calls below.
    HubWarnings warnings;
    EXPECT_EQ(search_mlx_models(client, endpoints.mirror, "qwen", 5).error(), c.mlx_search) << c.faults;
    EXPECT_EQ(fetch_trending_gguf_models(client, endpoints.mirror, 5).error(), c.trending) << c.faults;
    // The logged message is the returned label plus " failed", for example "trending status
    // failed", with the detail kept in the cause.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {std::string(c.mlx_search) + " failed", c.cause}, {std::string(c.trending) + " failed", c.cause}};
    EXPECT_EQ(warnings.finish(), expected) << c.faults;
  }
  HubWarnings warnings;
  const std::string closed = "http://127.0.0.1:9";
  EXPECT_EQ(search_models_raw(client, closed, "qwen", 5).error(), "search raw request");
  EXPECT_EQ(fetch_trending_mlx_models(client, closed, 5).error(), "mlx trending request");
  EXPECT_EQ(search_models_raw(client, "no base", "qwen", 5).error(), "parse api base");
  // A host outside the allow-list is never asked.
  EXPECT_EQ(search_models_raw(client, "https://hub.example", "qwen", 5).error(), "search raw request");
  const auto lines = warnings.finish();
  // Four calls failed but three lines are expected: the unparsable base returns its label without
  // a warning. The indexing below relies on this count.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, "search raw request failed");
  EXPECT_EQ(lines[1].first, "mlx trending request failed");
  EXPECT_EQ(lines[2].first, "search raw request failed");
  // The wording of a connection failure is left open; only its presence is required.
  for (const auto& [message, cause] : lines) EXPECT_FALSE(cause.empty()) << message;
  EXPECT_NE(lines[2].second.find("hub.example"), std::string::npos) << lines[2].second;
}

TEST_F(HubFetch, AnswersBeyondTheLimitAreCut) {
  // Makes the fixture return more than the query's limit, so the cut to 2 has to come from the
  // client.
  hub.set_hub_faults({{"ignore_limit", true}});
  auto raw = search_models_raw(client, endpoints.mirror, "org", 2);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 2u);
}

TEST_F(HubFetch, DetailsFillTheirDefaults) {
  // The number among the tags is skipped here, whereas the list parser refuses an item with such a
  // tag.
  hub.add_repo({{"id", "org/plain"}, {"author", ""}, {"tags", {"mlx", 3, "chat"}}, {"files", nlohmann::json::array()}});
  auto info = fetch_hub_model_details(client, endpoints.mirror + "/", "/org/plain");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(hub.requests().back().path, "/api/models/org/plain");
  EXPECT_EQ(info->id, "org/plain");
  EXPECT_EQ(info->author, "org");  // an empty author gives the organisation
  EXPECT_EQ(info->created_at, "1970-01-01");
  EXPECT_EQ(info->tags, (std::vector<std::string>{"mlx", "chat"}));
  EXPECT_FALSE(info->description);
  EXPECT_EQ(info->downloads, 1000u);
  // Comparing the exact text also fixes the key order, the mixed key spelling, and that absent
  // values are written as null, not left out.
  EXPECT_EQ(to_json(*info).dump(),
            R"({"id":"org/plain","author":"org","description":null,"tags":["mlx","chat"],"downloads":1000,)"
            R"("likes":1,"private":null,"pipeline_tag":null,"created_at":"1970-01-01","lastModified":null})");

  auto missing = fetch_hub_model_details(client, endpoints.mirror, "org/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
}

// Numbered tags make it visible in a description where the tag list was cut.
HfModelListItem item_with_tags(std::string id, int n_tags) {
  HfModelListItem item;
  item.id = std::move(id);
  item.pipeline_tag = "text-generation";
  for (int i = 0; i < n_tags; ++i) item.tags.push_back("t" + std::to_string(i));
  return item;
}

TEST(HubConversions, DescriptionsTagsAndNames) {
  HfModelListItem item = item_with_tags("mlx-community/m", 10);
  auto info = hub_item_to_hf_model_info(item);
  ASSERT_TRUE(info);
  // Of the ten tags this record shows eight, t0 to t7; the metadata description below stops at
  // six.
  EXPECT_EQ(*info->description, "pipeline: text-generation · tags: t0, t1, t2, t3, t4, t5, t6, t7");
  EXPECT_EQ(info->author, "mlx-community");
  EXPECT_EQ(info->created_at, "1970-01-01");
  // Neither item has an "mlx" tag: the mlx-community one is accepted, while "mlx" inside the repo
  // name is not enough.
  EXPECT_FALSE(hub_item_to_hf_model_info(item_with_tags("org/not-mlx", 3)));

  test::TempDir dir;
  const ModelLibrary library{dir.path()};
  ModelMetadata m = hub_item_to_model_metadata(item, library, "http://mirror");
  EXPECT_EQ(m.description, "任务: text-generation · 标签: t0, t1, t2, t3, t4, t5");
  EXPECT_EQ(m.name, "m");
  EXPECT_EQ(m.download_url, "http://mirror/mlx-community/m");
  EXPECT_EQ(m.architecture, "text-generation");
  EXPECT_FALSE(m.local_path);

  HfModelListItem bare;
  // With no slash the whole id serves as both name and author, and with no pipeline tag or tags
  // the description and architecture take their fallbacks.
  bare.id = "loner";
  ModelMetadata b = hub_item_to_model_metadata(bare, library, "http://mirror");
  EXPECT_EQ(b.description, "HuggingFace 模型 loner");
  EXPECT_EQ(b.name, "loner");
  EXPECT_EQ(b.author, "loner");
  EXPECT_EQ(b.architecture, "llm");
}

TEST(HubLists, ItemsAreReadStrictly) {
  struct Case {
    const char* body;
    bool ok;
  };
  // One bad item fails the whole list. Null is accepted for author, likes and private but not for
  // tags, and unknown keys are ignored.
  const Case cases[] = {
      {R"([{"id": "a/b", "tags": null}])", false},
      {R"([{"id": "a/b", "tags": ["x", 1]}])", false},
      {R"([{"author": "a"}])", false},
      {R"({"id": "a/b"})", false},
      {R"([{"id": "a/b", "author": null, "likes": null, "private": null, "extra": {"x": 1}}])", true},
      {R"([])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hub_model_list(c.body).ok(), c.ok) << c.body;
}

TEST(GgufShards, MatchTheirTotalPrefixAndNumber) {
  const std::vector<std::string> paths = {
      "model-q4-00002-of-00003.gguf", "model-q4-00001-of-00003.gguf", "model-q4-00003-of-00003.gguf",
      "model-q4-00001-of-00004.gguf", "model-q4-x-of-00003.gguf",     "other-q4-00001-of-00003.gguf",
  };
  // The suffix drops the "of-00004" file, the prefix drops "other-q4", and "x" is no number.
  // Matches keep the input order, 2, 1, 3, so a caller that needs shard order must sort.
  auto found = match_gguf_shard_files(paths, "-of-00003.gguf", "00003", "model-q4");
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {2, "model-q4-00002-of-00003.gguf"}, {1, "model-q4-00001-of-00003.gguf"}, {3, "model-q4-00003-of-00003.gguf"}};
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace norvix
