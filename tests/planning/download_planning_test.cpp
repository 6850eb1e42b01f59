// Download planning against the fixture Hub: repository resolution, the Hub
// revision and file list, the file choice, URLs, task reuse, the manifest of a
// new task, and failures that must leave the tables and the folder as they were.
#include "planning/download_planning.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "downloads/download_test_util.h"
#include "downloads/manifest.h"
#include "hub/hub_client.h"

namespace norvix {
namespace {

using test::DownloadFixture;

// Resolution by source: an explicit `hf_repo`, the model id as a repository, an alias or catalog
// name, then a direct link. A row with no repository means that none of them gave a usable id.
TEST(DownloadRepoResolution, Table) {
  const HubEndpoints e = *parse_hub_endpoints(R"({"official": "http://127.0.0.1:7001", "mirror": "http://127.0.0.1:7002"})");
  struct Case {
    DownloadRequest request;
    std::string link;
    std::optional<std::string> repo;
  };
  auto id = [](std::string s) { return DownloadRequest{std::move(s), {}, {}, {}, {}, {}, {}}; };
  // An `hf_repo` with a blank inside is not a usable id, so it is passed over and the model id
  // `a/b` is used instead.
  DownloadRequest blank_hf = id("a/b");
  blank_hf.hf_repo = "org/re po";
  // Outer blanks are trimmed, and the explicit repository is enough even though the model id
  // resolves to nothing.
  DownloadRequest hf = id("nothing");
  hf.hf_repo = " org/hf ";
  const Case cases[] = {
      {id("Qwen3.5 9B"), "", "lmstudio-community/Qwen3.5-9B-GGUF"},
      {id("QWEN3.5_9B"), "", "lmstudio-community/Qwen3.5-9B-GGUF"},
      {id("Qwen3-5 9B"), "", std::nullopt},
      {id("/org//repo/"), "", "org/repo"},
      {blank_hf, "", "a/b"},
      {hf, "", "org/hf"},
      {id("GPT-OSS 20B (GGUF)"), "", "ggml-org/gpt-oss-20b-GGUF"},  // catalog name
      {id("nothing"), "http://127.0.0.1:7002/org/x/resolve/main/f.gguf?download=1", "org/x"},
      {id("nothing"), "http://127.0.0.1:7002/org/x/blob/main/f.gguf", std::nullopt},
      {id("org/re%po"), "", std::nullopt},  // not a plain repository id: refused before any request
      {id("org/.."), "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_download_repo(c.request, e, c.link), c.repo) << c.request.model_id << " " << c.link;
  }
  // The key is trimmed and lower-cased, and a run of underscores becomes a single dash. The dot is
  // kept, which is why `Qwen3-5 9B` in the table misses the alias that `Qwen3.5 9B` finds.
  EXPECT_EQ(repo_alias_key("  Qwen3.5__9B "), "qwen3.5-9b");
  // Exactly two segments are needed, counted after empty ones are dropped: `a/b/c` has three,
  // while `//a//b//` comes down to `a/b`.
  EXPECT_FALSE(is_hf_repo_id("a/b/c"));
  EXPECT_TRUE(is_hf_repo_id("//a//b//"));
}

// One fixture Hub, one empty download folder and one task state for each test. The calls go
// straight to the planner, and the tests read tasks, queue and manifests back to see what a plan
// left behind.
class Planning : public ::testing::Test {
 protected:
  void TearDown() override { state.shutdown(); }

  // Plans against the mirror unless `official` names the official host as the preferred one. The
  // answer is the list of task ids, which the tests look up with `task`.
  Result<std::vector<std::string>> plan(std::string model_id, std::optional<std::string> quant = std::nullopt,
                                        bool official = false) {
    // The request is filled by position here and in the tests below: the third field is a direct
    // link, the fifth a file name, the sixth the quantization.
    DownloadRequest r{std::move(model_id), {}, {}, {}, {}, std::move(quant), {}};
    if (official) r.preferred_mirror = endpoints.official_host();
    return create_download_task(state, endpoints, root.path(), r);
  }
  // Hands back a copy, so a later change to the state does not show in it; ask again after an
  // update. The id must exist.
  DownloadTask task(const std::string& id) { return *state.find_task(id); }
  // Expected URLs are pinned to the revision, not to a branch name. The file name goes in
  // unescaped, so use this only for names that need no escaping. Each call asks the Hub for the
  // revision and so adds to its request log.
  std::string file_url(const std::string& repo, const std::string& file) {
    return endpoints.mirror + "/" + repo + "/resolve/" + sha1_of(repo) + "/" + file;
  }
  // The fixture's revision of a repository.
  std::string sha1_of(const std::string& repo) {
    DownloadHttpClient client = hub_http_client(endpoints);
    return hub_resolve_revision(client, endpoints.mirror, repo);
  }
  // Counts entries instead of looking for one, so that a task queued twice is noticed.
  std::size_t queue_count(const std::string& id) {
    return state.with_queue_read([&](const auto& q) { return std::count(q.begin(), q.end(), id); });
  }

  // Members are built in this order: the endpoints come from the running Hub, so the Hub has to be
  // declared first.
  DownloadFixture hub{DownloadFixture::Hub{}};
  HubEndpoints endpoints = hub.hub_endpoints();
  test::TempDir root;
  DownloadManagerState state = test::quick_state();
};

TEST_F(Planning, GgufChoiceUrlsAndManifest) {
  struct Case {
    std::optional<std::string> quant;
    const char* file;
    std::uint64_t size;
  };
  // `q8-0` finds `Q8_0`, so letter case and the kind of separator do not matter when a
  // quantization is matched. With none asked for, the Q4_K_M file is taken.
  const Case cases[] = {
      {std::nullopt, "model-Q4_K_M.gguf", 80 * 1024},
      {"q8-0", "model-Q8_0.gguf", 128 * 1024},
      {"q6_k", "model-Q4_K_M.gguf", 80 * 1024},  // no candidate holds it: the family table decides
  };
  std::vector<std::string> first_ids;
  std::vector<ManifestArtifact> recorded;
  for (const auto& c : cases) {
    auto ids = plan("org/multi-quant-GGUF", c.quant);
    ASSERT_TRUE(ids.ok()) << ids.error().to_string();
    ASSERT_EQ(ids->size(), 1u);
    const DownloadTask t = task(ids->front());
    EXPECT_EQ(t.url, file_url("org/multi-quant-GGUF", c.file));
    EXPECT_EQ(t.local_path, (root.path() / "org__multi-quant-GGUF" / c.file).string());
    // A single file starts with total 0, although its size is already known and goes into the
    // manifest checked below.
    EXPECT_EQ(t.total_bytes, 0u);
    EXPECT_EQ(t.status, DownloadStatus::Pending);
    first_ids.push_back(ids->front());
    if (first_ids.size() == 3) {
      EXPECT_EQ(first_ids[2], first_ids[0]);  // the same file: its task is reused, the manifest left alone
      continue;
    }
    auto manifest = parse_download_manifest(test::read_file(download_manifest_path(root.path() / "org__multi-quant-GGUF")));
    ASSERT_TRUE(manifest.ok());
    // A quantization still queued keeps its entry when another is asked for.
    recorded.push_back({c.file, c.size, false});
    EXPECT_EQ(manifest->artifacts, recorded);
    EXPECT_FALSE(manifest->completed);
  }
  // Without a preferred host, planning stays on the mirror. The revision lookups made by
  // `file_url` are in this log too, and they also go to the mirror.
  for (const auto& r : hub.requests()) EXPECT_EQ(r.port, hub.mirror_port()) << r.path;

  // Asked before the log is cleared: this lookup goes to the mirror under a path holding `/odd`,
  // and would otherwise fail the port check at the end of the test.
  const std::string sha = sha1_of("org/odd-name-GGUF");
  hub.clear_log();
  auto odd = plan("org/odd-name-GGUF", std::nullopt, true);
  ASSERT_TRUE(odd.ok()) << odd.error().to_string();
  // In the URL the blank, `#` and `%` are escaped as %20, %23 and %25; left raw, `#` would begin a
  // fragment and cut the name. On disk the file keeps its plain name, as the path check below
  // shows.
  EXPECT_TRUE(task(odd->front()).url.ends_with("/org/odd-name-GGUF/resolve/" + sha + "/odd%20name%20%231%20100%25.gguf"));
  EXPECT_TRUE(task(odd->front()).url.starts_with(endpoints.official));
  EXPECT_EQ(task(odd->front()).local_path, (root.path() / "org__odd-name-GGUF" / "odd name #1 100%.gguf").string());
  for (const auto& r : hub.requests()) {
    if (r.path.find("/odd") != std::string::npos) {
      EXPECT_EQ(r.port, hub.port()) << r.path;
    }
  }
}

TEST_F(Planning, SplitBundleAndItsReuse) {
  // Two complete splits in one repository, which the end of the test uses to ask for one
  // quantization after the other.
  hub.add_repo({{"id", "org/two-splits-GGUF"},
                {"files",
                 {{{"path", "m-Q4_K_M-00001-of-00002.gguf"}, {"size", 1000}},
                  {{"path", "m-Q4_K_M-00002-of-00002.gguf"}, {"size", 1000}},
                  {{"path", "m-Q8_0-00001-of-00002.gguf"}, {"size", 2000}},
                  {{"path", "m-Q8_0-00002-of-00002.gguf"}, {"size", 2000}}}}});
  auto split = plan("org/split-GGUF");
  ASSERT_TRUE(split.ok()) << split.error().to_string();
  const DownloadTask bundle = task(split->front());
  ASSERT_TRUE(bundle.bundle_files);
  ASSERT_EQ(bundle.bundle_files->size(), 3u);
  // The parts must come in order of their number, from 00001 to 00003.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE((*bundle.bundle_files)[i].url.ends_with("big-Q4_K_M-0000" + std::to_string(i + 1) + "-of-00003.gguf"))
        << (*bundle.bundle_files)[i].url;
  }
  // Unlike a single file, a bundle starts with its total, the sum of its parts: 3 × 64 KiB =
  // 196608 bytes. Its local path is the repository's folder rather than a file.
  EXPECT_EQ(bundle.total_bytes, 3u * 64 * 1024);
  EXPECT_EQ(bundle.local_path, (root.path() / "org__split-GGUF").string());

  EXPECT_EQ(*plan("org/split-GGUF"), *split);  // reused
  // Planning again must not queue the reused task a second time.
  EXPECT_EQ(queue_count(split->front()), 1u);
  auto missing_part = plan("org/split-missing-GGUF");
  ASSERT_TRUE(missing_part.ok());
  // Two of three parts listed: the file is still planned whole, so the part the
  // Hub lacks fails its download instead of the record losing it.
  const DownloadTask missing = task(missing_part->front());
  ASSERT_TRUE(missing.bundle_files);
  ASSERT_EQ(missing.bundle_files->size(), 3u);
  EXPECT_TRUE((*missing.bundle_files)[2].url.ends_with("big-Q4_K_M-00003-of-00003.gguf"));

  // Both bundles have the same folder as their local path, so the path is not enough to recognise
  // a task for reuse; the files in it have to be compared as well.
  auto q4 = plan("org/two-splits-GGUF");
  auto q8 = plan("org/two-splits-GGUF", "q8_0");
  ASSERT_TRUE(q4.ok() && q8.ok());
  EXPECT_NE(*q4, *q8);  // the Q4_K_M bundle is not the Q8_0 one
  EXPECT_TRUE((*task(q8->front()).bundle_files)[0].url.ends_with("m-Q8_0-00001-of-00002.gguf"));
}

TEST_F(Planning, RevisionIsAHexShaOrMain) {
  struct Case {
    const char* sha;
    const char* revision;
  };
  // A revision is used as it stands, upper case included, when it is hexadecimal and long enough:
  // seven digits pass, six do not. `abcdefg` has the length but ends in a letter that is no hex
  // digit.
  const Case cases[] = {{"abcdef", "main"}, {"ABCDEF1", "ABCDEF1"}, {"abcdefg", "main"}, {"", "main"},
                        {"0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567"}};
  DownloadHttpClient client = hub_http_client(endpoints);
  for (const auto& c : cases) {
    hub.add_repo({{"id", "org/rev"}, {"sha", c.sha}, {"files", nlohmann::json::array()}});
    EXPECT_EQ(hub_resolve_revision(client, endpoints.mirror, "org/rev"), c.revision) << c.sha;
  }
  // A failed lookup is not an error for the caller: a repository the Hub does not know and a Hub
  // that cannot be reached both give `main`.
  EXPECT_EQ(hub_resolve_revision(client, endpoints.mirror, "org/unknown"), "main");
  EXPECT_EQ(hub_resolve_revision(client, "http://127.0.0.1:9", "org/rev"), "main");
}

TEST_F(Planning, ReuseFollowsTheTaskState) {
  auto first = plan("org/odd-name-GGUF");
  ASSERT_TRUE(first.ok());
  // A paused task is still the task for its file: it is handed back and keeps its single place in
  // the queue.
  state.update_task(first->front(), [](DownloadTask& t) { t.status = DownloadStatus::Paused; });
  EXPECT_EQ(*plan("org/odd-name-GGUF"), *first);
  EXPECT_EQ(queue_count(first->front()), 1u);

  // Completed is not believed by status alone. With 90 of 100 bytes the task is short and is
  // reused; once the count reaches 100 it is finished, and the next request gets a new task.
  state.update_task(first->front(), [](DownloadTask& t) {
    t.status = DownloadStatus::Completed;
    t.total_bytes = 100;
    t.downloaded_bytes = 90;
  });
  EXPECT_EQ(*plan("org/odd-name-GGUF"), *first);
  state.update_task(first->front(), [](DownloadTask& t) { t.downloaded_bytes = 100; });
  auto second = plan("org/odd-name-GGUF");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
}

// Four plans race for one folder. Looking for an existing task and adding a new one must act as
// one step; otherwise two threads could both find nothing and each add a task.
TEST_F(Planning, ConcurrentCallsForOneFolderAnswerOneTask) {
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto ids = plan("org/split-GGUF");
      // Each thread writes its own element, so no lock is needed. A failed plan leaves an empty
      // string, which the comparison below shows unless all four fail; the task count of 1 covers
      // that case.
      if (ids.ok()) got[i] = ids->front();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : got) EXPECT_EQ(id, got[0]);
  EXPECT_EQ(state.with_tasks_read([](const auto& m) { return m.size(); }), 1u);
}

TEST_F(Planning, ANewTaskOverACompleteFolderKeepsItSealed) {
  const auto dir = root.path() / "org__odd-name-GGUF";
  std::filesystem::create_directories(dir);
  // The file is put there without any download, so the completed mark can only come from the
  // planner looking at what the folder already holds.
  test::write_file(dir / "odd name #1 100%.gguf", std::string(48 * 1024, 'x'));
  auto ids = plan("org/odd-name-GGUF");
  ASSERT_TRUE(ids.ok());
  auto manifest = parse_download_manifest(test::read_file(download_manifest_path(dir)));
  ASSERT_TRUE(manifest.ok());
  EXPECT_TRUE(manifest->completed);

  // Without a size from the server, the sealed manifest still vouches for it.
  hub.patch_file("org/odd-name-GGUF/odd name #1 100%.gguf", {{"force_status", 500}});
  // Marks the task finished, 1 of 1 bytes, so that the next plan makes a new task and goes through
  // the manifest again. An unfinished task would be reused and the manifest left alone.
  state.update_task(ids->front(), [](DownloadTask& t) {
    t.status = DownloadStatus::Completed;
    t.total_bytes = 1;
    t.downloaded_bytes = 1;
  });
  ASSERT_TRUE(plan("org/odd-name-GGUF").ok());
  EXPECT_TRUE(parse_download_manifest(test::read_file(download_manifest_path(dir)))->completed);
}

// A file asked for by name with a plain extension is used even when the
// listing does not show it, as long as the Hub has it. A name the Hub answers
// 404 for (made up from the folder or a version, a listed name in another
// case) is refused, and the folder's download record and files stay as they
// were.
TEST_F(Planning, ANamedFileIsUsedWhenTheHubHasIt) {
  hub.add_repo({{"id", "acme/CutAgain-0.5b"},
                {"files",
                 {{{"path", "config.json"}, {"size", 200}},
                  {{"path", "tokenizer.json"}, {"size", 300}},
                  {{"path", "model.safetensors"}, {"size", 4000}}}},
                {"unlisted", {{{"path", "notes.txt"}, {"size", 50}}}}});
  auto bundle = plan("acme/CutAgain-0.5b");
  ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
  const auto dir = root.path() / "acme__CutAgain-0.5b";
  // The raw text is kept, not the parsed form, so that the checks after each refusal notice any
  // rewrite, even one with the same content in another layout.
  const std::string manifest = test::read_file(download_manifest_path(dir));
  ASSERT_EQ(parse_download_manifest(manifest)->artifacts.size(), 3u);
  test::write_file(dir / "model.safetensors", std::string(1000, 'w'));  // the part downloaded so far
  // A force-cancel drops the task and leaves the folder as it is.
  state.with_tasks_write([&](DownloadTaskMap& tasks) { tasks.erase(bundle->front()); });
  state.with_queue_write([](std::vector<std::string>& queue) { queue.clear(); });

  // The first three names contain a dot followed by a digit, so a version number can pass for a
  // file extension. The last differs from a listed file only in its capital, which shows that
  // names are matched by exact case.
  for (const std::string name : {"acme__CutAgain-0.5b", "CutAgain-0.5b", "model-v1.5", "Model.safetensors"}) {
    DownloadRequest r{"acme/CutAgain-0.5b", {}, {}, {}, name, {}, {}};
    auto refused = create_download_task(state, endpoints, root.path(), r);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().to_string(), AppError::not_found("仓库 acme/CutAgain-0.5b 中没有文件 " + name).to_string());
    EXPECT_EQ(test::read_file(download_manifest_path(dir)), manifest) << name;
    EXPECT_EQ(test::read_file(dir / "model.safetensors"), std::string(1000, 'w')) << name;
  }
  // The refusals added no task; the map has been empty since the bundle was dropped above.
  EXPECT_EQ(state.with_tasks_read([](const auto& m) { return m.size(); }), 0u);

  DownloadRequest unlisted{"acme/CutAgain-0.5b", {}, {}, {}, "notes.txt", {}, {}};
  auto used = create_download_task(state, endpoints, root.path(), unlisted);
  ASSERT_TRUE(used.ok()) << used.error().to_string();
  EXPECT_EQ(task(used->front()).url, file_url("acme/CutAgain-0.5b", "notes.txt"));
  // The bundle's unfinished entries stay beside the new file, its part on disk or not.
  EXPECT_EQ(parse_download_manifest(test::read_file(download_manifest_path(dir)))->artifacts,
            (std::vector<ManifestArtifact>{{"config.json", 200, false},
                                           {"tokenizer.json", 300, false},
                                           {"model.safetensors", 4000, false},
                                           {"notes.txt", 50, false, false, true}}));

  // A listed file asked for by name is taken as named, without a quantization in the request. Left
  // to choose, the planner takes the Q4_K_M file of this repository.
  DownloadRequest listed{"org/multi-quant-GGUF", {}, {}, {}, "model-Q8_0.gguf", {}, {}};
  auto chosen = create_download_task(state, endpoints, root.path(), listed);
  ASSERT_TRUE(chosen.ok()) << chosen.error().to_string();
  EXPECT_EQ(task(chosen->front()).url, file_url("org/multi-quant-GGUF", "model-Q8_0.gguf"));
}

TEST(HubListingPages, TheNextLinkOfALinkHeader) {
  // The relation is matched as a whole word in a blank-separated list, so `last next` counts and
  // `nextpage` does not. A comma inside quotes does not end a link, and an address without its
  // closing bracket gives nothing. The address comes back as written, relative or not; an empty
  // answer means no next page.
  const std::pair<const char*, const char*> cases[] = {
      {R"(<https://hub/a?cursor=2>; rel="next")", "https://hub/a?cursor=2"},
      {R"(<https://hub/a?c=1>; rel="prev", <https://hub/a?c=3>; rel="next")", "https://hub/a?c=3"},
      {R"( < /a?c=3 > ; REL = next )", "/a?c=3"},
      {R"(<https://hub/a?c=3>; title="x, y"; rel="last next")", "https://hub/a?c=3"},
      {R"(<https://hub/a?c=1>; rel="prev")", ""},
      {R"(<https://hub/a?c=1>; rel="nextpage")", ""},
      {"", ""},
      {"<https://hub/a", ""},
  };
  for (const auto& [header, next] : cases) EXPECT_EQ(next_page_link(header), next) << header;
}

// The Hub's listing comes in pages: every page is read, so a file past the
// first page is seen and chosen, always from the Hub the listing began on,
// whatever host the next link names (a mirror may pass on the upstream's
// links). A next page read before, or a listing past the page bound, fails
// the listing with its reason, and nothing is planned.
TEST_F(Planning, TheListingIsReadToItsLastPage) {
  // Five files at two to a page make three pages, with `model.safetensors` alone on the last one.
  // A reader that stops early misses the weights.
  const nlohmann::json files = {{{"path", "README.md"}, {"size", 100}},
                                {{"path", "tokenizer.json"}, {"size", 300}},
                                {{"path", "config.json"}, {"size", 200}},
                                {{"path", "sub/notes.md"}, {"size", 10}},
                                {{"path", "model.safetensors"}, {"size", 4000}}};
  // At one file to a page this listing needs 201 pages, one more than the bound of 200.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 201; ++i) many.push_back({{"path", "f" + std::to_string(i) + ".txt"}, {"size", 1}});
  struct Case {
    const char* name;
    nlohmann::json files;
    int page_size;
    const char* next_link;
    std::size_t pages;  // tree requests made; 0: the listing fails
    const char* refusal = "";
  };
  const Case cases[] = {
      {"absolute next links", files, 2, "", 3},
      {"next links as paths", files, 2, "relative", 3},
      {"next links relative to the page", files, 2, "page_relative", 3},
      {"protocol-relative next links", files, 2, "protocol_relative", 3},
      {"next links on the other Hub", files, 2, "other_host", 3},
      {"the upstream's absolute next links", files, 2, "upstream", 3},
      {"one page", files, 10, "", 1},
      {"the last page back to the first", files, 2, "loop", 0, "tree pages: a page names a page read before (a loop)"},
      {"more pages than the bound", many, 1, "", 0, "tree pages: more than 200 pages"},
  };
  DownloadHttpClient client = hub_http_client(endpoints);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index in the table gives each case a repository of its own, so no case meets the
    // tasks or files of an earlier one. It needs `c` to be a reference into the array.
    const std::string repo = "acme/paged-" + std::to_string(&c - cases);
    hub.add_repo({{"id", repo}, {"files", c.files}, {"page_size", c.page_size}, {"next_link", c.next_link}});
    hub.clear_log();
    auto listed = hub_list_repo_files(client, endpoints.mirror, repo, "main");
    std::size_t tree_requests = 0;
    for (const auto& r : hub.requests()) {
      // Only listing requests are counted and held to the mirror's port.
      if (r.path.find("/tree/") == std::string::npos) continue;
      ++tree_requests;
      EXPECT_EQ(r.port, hub.mirror_port()) << r.path;  // never the other Hub
    }
    if (c.pages == 0) {
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error(), c.refusal);
      // The bound stops the reading before request 201 is sent, not after it.
      EXPECT_LE(tree_requests, 200u);
      if (tree_requests > 10) continue;  // the plan below reads the same pages again
      auto refused = plan(repo);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().to_string(),
                AppError::network(std::string("无法列出仓库文件（请检查仓库名或网络/镜像设置）: ") + c.refusal).to_string());
      continue;
    }
    // Gives up this case but lets the remaining rows run, which a fatal check would not.
    if (!listed.ok()) {
      ADD_FAILURE() << listed.error();
      continue;
    }
    // The files come back in the order of the pages, and the one in a subfolder keeps its path.
    EXPECT_EQ(*listed, (std::vector<std::string>{"README.md", "tokenizer.json", "config.json", "sub/notes.md",
                                                 "model.safetensors"}));
    EXPECT_EQ(tree_requests, c.pages);
    auto ids = plan(repo);
    ASSERT_TRUE(ids.ok()) << ids.error().to_string();
    const DownloadTask t = task(ids->front());
    ASSERT_TRUE(t.bundle_files);
    std::vector<std::string> names;
    for (const auto& f : *t.bundle_files) names.push_back(std::filesystem::path(f.local_path).filename().string());
    EXPECT_NE(std::find(names.begin(), names.end(), "model.safetensors"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "config.json"), names.end());
  }
}

TEST_F(Planning, ABundleWithASizeThatCannotBeLearnedHasAnUnknownTotal) {
  hub.add_repo({{"id", "org/unsized"},
                {"files", {{{"path", "config.json"}, {"size", 200}}, {{"path", "model.safetensors"}, {"size", 4000}}}}});
  // The file now answers 500, so its size stays unknown. That does not fail the plan: the download
  // can still be tried.
  hub.patch_file("org/unsized/model.safetensors", {{"force_status", 500}});
  auto ids = plan("org/unsized");
  ASSERT_TRUE(ids.ok()) << ids.error().to_string();
  const DownloadTask t = task(ids->front());
  EXPECT_EQ(t.total_bytes, 0u);  // not the 200 bytes of the one size that came back
  // The size that was learned stays with its own part, even though the bundle's total is given as
  // unknown.
  EXPECT_EQ(t.bundle_files->at(0).expected_bytes, 200u);
  EXPECT_FALSE(t.bundle_files->at(1).expected_bytes.has_value());
}

TEST_F(Planning, FailuresNameTheirCauseAndChangeNothing) {
  // The model id alone would resolve to a repository, yet the link is still refused because its
  // host is not one of the configured Hubs.
  DownloadRequest off_list{"org/x", {}, "https://evil.example/org/x/resolve/main/a.gguf", {}, {}, {}, {}};
  // The reserved manifest name is refused in mixed case too.
  DownloadRequest manifest_name{"org/odd-name-GGUF", {}, {}, {}, "__NORVIX_download_manifest.JSON", {}, {}};
  DownloadRequest folder_name{"org/odd-name-GGUF", {}, {}, {}, "sub/x.gguf", {}, {}};
  struct Case {
    DownloadRequest request;
    AppError error;
  };
  // Compared by their full text, so a change of wording shows here. `org/folder-GGUF` names no
  // file, yet fails like the request with `sub/x.gguf`: a file the planner picks itself is held to
  // the same rule about path separators.
  const Case cases[] = {
      {{"org/neither", {}, {}, {}, {}, {}, {}},
       AppError::not_found("仓库 org/neither 中未找到可用 .gguf（已排除 mmproj/imatrix）或 MLX 布局（需根目录 config.json + .safetensors）")},
      {{"org/folder-GGUF", {}, {}, {}, {}, {}, {}}, AppError::invalid_argument("文件名不能含路径分隔符")},
      {{"org/unknown", {}, {}, {}, {}, {}, {}},
       AppError::network("无法列出仓库文件（请检查仓库名或网络/镜像设置）: tree status")},
      {{"just words", {}, {}, {}, {}, {}, {}},
       AppError::invalid_argument("无法解析 HuggingFace 仓库 id（需要 org/repo，或内置别名如 qwen3.5-9b）: just words")},
      {off_list, AppError::invalid_argument("下载地址不在允许的 Hub 镜像域名内（防 SSRF）")},
      {manifest_name, AppError::invalid_argument("非法文件名")},
      {folder_name, AppError::invalid_argument("文件名不能含路径分隔符")},
  };
  for (const auto& c : cases) {
    auto r = create_download_task(state, endpoints, root.path(), c.request);
    ASSERT_FALSE(r.ok()) << c.request.model_id;
    EXPECT_EQ(r.error().to_string(), c.error.to_string()) << c.request.model_id;
  }
  // Checked once after all the refusals, so a task, queue entry or manifest left by any of them
  // shows. The search goes into subfolders because each repository gets its own.
  EXPECT_EQ(state.with_tasks_read([](const auto& m) { return m.size(); }), 0u);
  EXPECT_TRUE(state.with_queue_read([](const auto& q) { return q.empty(); }));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
    EXPECT_NE(entry.path().filename(), kDownloadManifestFileName) << entry.path();
  }

  // With the Hub answering 500, a plan that still succeeds cannot have depended on its answers.
  // The log is cleared so that the last check sees this plan's requests alone.
  hub.set_hub_faults({{"status", 500}});
  hub.clear_log();
  // A direct link needs no revision or listing.
  DownloadRequest direct{"nothing", {}, endpoints.mirror + "/org/odd-name-GGUF/resolve/main/odd%20name.gguf?x=1", {}, {}, {}, {}};
  auto linked = create_download_task(state, endpoints, root.path(), direct);
  ASSERT_TRUE(linked.ok()) << linked.error().to_string();
  // The link is kept exactly as given, with its query and `main` instead of a pinned revision. The
  // file name is the last part of its path without the query, and the escaped blank stays `%20` on
  // disk, unlike a name taken from the listing.
  EXPECT_EQ(task(linked->front()).url, direct.url);
  EXPECT_EQ(task(linked->front()).local_path, (root.path() / "org__odd-name-GGUF" / "odd%20name.gguf").string());
  for (const auto& r : hub.requests()) EXPECT_EQ(r.path.find("/api/"), std::string::npos) << r.path;
}

}  // namespace
}  // namespace norvix
