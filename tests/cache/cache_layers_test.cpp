// The cache layers: the Hub cache folder rules, the layer scan, the statistics
// of the three layers, and clearing, which removes only what the program owns
// whatever folder the models root or the Hub cache names.
#include "cache/cache_layers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "downloads/control.h"
#include "downloads/manifest.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::write_file;

// The variables are tried in the order HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE, HF_HOME, and a value
// that is blank once trimmed counts as unset. The first two name the folder itself, while HF_HOME
// names its parent: in the third case " /c " is trimmed and gives /c/hub.
TEST(CacheLayers, HubCacheFolderRules) {
  struct Case {
    std::optional<std::string> hf_hub_cache, huggingface_hub_cache, hf_home;
    std::string expected;  // "~" stands for HOME
  };
  const Case cases[] = {
      {" /a/hub ", "/b", "/c", "/a/hub"},
      {"   ", "/b", "/c", "/b"},
      {std::nullopt, "", " /c ", "/c/hub"},
      {"\t", " ", std::nullopt, "~/.cache/huggingface/hub"},
      {std::nullopt, std::nullopt, std::nullopt, "~/.cache/huggingface/hub"},
  };
  TempHome home;
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("HF_HUB_CACHE", c.hf_hub_cache).set("HUGGINGFACE_HUB_CACHE", c.huggingface_hub_cache).set("HF_HOME", c.hf_home);
    // Just the tilde is dropped; the slash after it joins the rest to the temporary home.
    const std::string expected =
        c.expected.starts_with("~") ? (home.home().string() + c.expected.substr(1)) : c.expected;
    EXPECT_EQ(hf_hub_cache_dir().string(), expected) << c.hf_hub_cache.value_or("<unset>");
  }
}

TEST(CacheLayers, ScanCountsPartialFilesByNameAndFollowsNoLink) {
  TempDir tmp;
  EXPECT_EQ(scan_cache_dir(tmp / "missing").files, 0u);
  EXPECT_FALSE(scan_cache_dir(tmp / "missing").truncated);

  const fs::path d = tmp / "layer";
  write_file(d / "repo" / "model.safetensors", std::string(100, 'x'));
  write_file(d / "repo" / "blobs" / "w.gguf.incomplete", std::string(10, 'x'));
  write_file(d / "repo" / "x.lock", "");
  const fs::path outside = tmp / "outside";
  write_file(outside / "huge.bin", std::string(5000, 'x'));
  fs::create_directory_symlink(outside, d / "link-to-outside");

  const CacheDirScan s = scan_cache_dir(d);
  EXPECT_EQ(s.files, 2u);  // the finished file and the link itself
  EXPECT_EQ(s.partial_files, 2u);
  EXPECT_EQ(s.partial_bytes, 10u);
  // Partial bytes are kept out of this sum. The link adds the length of its target path, the size
  // of the link itself; following it would have added the 5000 bytes of huge.bin.
  EXPECT_EQ(s.bytes, 100u + fs::read_symlink(d / "link-to-outside").string().size());
  EXPECT_FALSE(s.truncated);
  EXPECT_DOUBLE_EQ(cache_hit_rate(1, 2), 0.333);

  // Case is ignored. The tmp, partial and lock marks count at the end of the name after a dot,
  // while incomplete also counts in the middle, as in f.incomplete.gguf.
  for (const char* name : {"A.TMP", "b.Partial", "c.LOCK", "d-INCOMPLETE-e", "f.incomplete.gguf"}) {
    EXPECT_TRUE(is_partial_cache_file(name)) << name;
  }
  for (const char* name : {"a.tmp.gguf", "lock", "partial.bin", ""}) EXPECT_FALSE(is_partial_cache_file(name)) << name;

  // A tree of exactly the limit reports truncated.
  const fs::path three = tmp / "three";
  // Three files in two nested folders: with a limit of 4 the scan is complete although the tree
  // has five entries, so folders do not use up the limit.
  for (const char* n : {"a", "b/c", "b/d/e"}) write_file(three / n, "1");
  EXPECT_TRUE(scan_cache_dir(three, 3).truncated);
  EXPECT_FALSE(scan_cache_dir(three, 4).truncated);
  EXPECT_EQ(scan_cache_dir(three, 4).files, 3u);
}

TEST(CacheLayers, FreedSizesAndHitRates) {
  // The unit is picked before rounding, so 1048575 bytes is still KB and prints as 1024.0 KB, one
  // byte short of 1.0 MB. GB has two decimals where KB and MB have one.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},          {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5 * 1073741824ull / 2, "2.50 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(freed_size_text(bytes), text) << bytes;

  // Rates are rounded to three decimals, and no lookups at all gives 0. Two rows sit on either
  // side of a rounding edge: 1 of 2000 is 0.0005 and gives 0.001, while 1 of 2002 falls just below
  // and gives 0.
  const std::tuple<std::uint64_t, std::uint64_t, double> rates[] = {
      {0, 0, 0.0}, {1, 2, 0.333}, {2, 1, 0.667}, {1, 1999, 0.001}, {1, 2001, 0.0},
      {UINT64_MAX, UINT64_MAX, 1.0},
  };
  for (const auto& [hits, misses, rate] : rates) EXPECT_DOUBLE_EQ(cache_hit_rate(hits, misses), rate) << hits;
}

class CacheLayerDirsTest : public ::testing::Test {
 protected:
  // Downloads are stopped before the members are destroyed, because a test can end with one still
  // in progress whose file lies under tmp.
  void TearDown() override { downloads.shutdown(); }
  // These are paths only. No folder is created here, so a layer that a test writes nothing to is a
  // missing folder.
  CacheLayerDirs dirs() const { return {tmp / "hub", tmp / "models", tmp / "app"}; }
  TempDir tmp;
  DownloadManagerState downloads;
};

TEST_F(CacheLayerDirsTest, StatsCarryBusinessMembersOnlyOnL3) {
  const auto d = dirs();
  write_file(d.hub_cache / "models--a" / "w.bin", "123");
  DiskBusinessCache cache([b = d.business_dir()] { return b; });
  ASSERT_TRUE(cache.put("stats", 1, "one", std::chrono::seconds(60)).ok());
  ASSERT_TRUE(cache.put("stats", 2, "two", std::chrono::seconds(60)).ok());
  // Not an entry, since the extension must be a lower-case .json: business_disk_entries stays 2
  // while hits, which counts files here, becomes 3.
  write_file(d.business_dir() / "notes.JSON", "x");

  auto stats = get_cache_stats(d, wall_clock_ms());
  ASSERT_TRUE(stats.ok()) << stats.error().to_string();
  ASSERT_EQ(stats->size(), 3u);
  const char* ids[] = {"l1", "l2", "l3"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto j = cache_stats_to_json((*stats)[i]);
    EXPECT_EQ(j["layer_id"], ids[i]);
    EXPECT_EQ(j.contains("business_disk_entries"), i == 2) << ids[i];
    EXPECT_EQ(j.size(), i == 2 ? 13u : 8u);
  }
  EXPECT_EQ((*stats)[0].hits, 1u);
  EXPECT_EQ((*stats)[1].total_bytes, 0u);  // the models root does not exist
  EXPECT_EQ((*stats)[2].business_disk_entries, 2u);
  EXPECT_EQ((*stats)[2].hits, 3u);  // two entries and the upper-case file
}

// Layer names are trimmed and matched without regard to case, but in full, so l3biz is refused. A
// blank name gets a placeholder in the message.
TEST_F(CacheLayerDirsTest, LayerNamesAndMissingFolders) {
  const auto d = dirs();
  struct Case {
    std::string layer;
    std::string answer;  // the message, or the error text
  };
  const Case cases[] = {
      {"l1", "L1 HF Hub 缓存目录 目录不存在，无需清空。"},
      {"  L2 ", "L2 本机模型目录 目录不存在，无需清空。"},
      {"L3", "L3 应用缓存目录 目录不存在，无需清空。 Hugging Face Hub 与本机模型目录未修改。"},
      {"l3biz", "验证错误: 未知缓存层: l3biz（支持 l1 / l2 / l3）"},
      {"  ", "验证错误: 未知缓存层: <empty>（支持 l1 / l2 / l3）"},
  };
  for (const auto& c : cases) {
    auto r = clear_cache_layer(c.layer, d, downloads);
    EXPECT_EQ(r ? *r : r.error().to_string(), c.answer) << c.layer;
    if (!r) {
      EXPECT_EQ(r.error().kind(), AppError::Kind::ValidationError);
    }
  }
  // clear_cache gives the same answer as clearing L3 by name, and clearing a missing folder does
  // not create it.
  EXPECT_EQ(clear_cache(d).value(), cases[2].answer);
  EXPECT_FALSE(fs::exists(d.app_cache_root));
}

TEST_F(CacheLayerDirsTest, L3ClearingEmptiesTheAppRootAndNothingElse) {
  const auto d = dirs();
  write_file(d.app_cache_root / "l3_business" / "v1:x:y.json", std::string(1024, 'x'));
  write_file(d.hub_cache / "models--a" / "w.bin", "1");
  write_file(d.models_root / "org__m" / kDownloadManifestFileName, "{}");
  EXPECT_EQ(clear_cache(d).value(), "已清空 L3 应用缓存目录（" + d.app_cache_root.string() +
                                         "），释放约 1.0 KB。 Hugging Face Hub 与本机模型目录未修改。");
  EXPECT_TRUE(fs::is_directory(d.app_cache_root));
  EXPECT_TRUE(fs::is_empty(d.app_cache_root));
  EXPECT_TRUE(fs::exists(d.hub_cache / "models--a" / "w.bin"));
  EXPECT_TRUE(fs::exists(d.models_root / "org__m" / kDownloadManifestFileName));
}

// A models root and a Hub cache that are the user's home: L2 removes only the
// download folder the program made, L1 only the Hub's models-- entries.
TEST_F(CacheLayerDirsTest, ClearingRemovesOnlyWhatTheProgramOwns) {
  TempHome home;
  const fs::path h = home.home();
  const fs::path outside = tmp / "outside";
  // The link target carries a manifest too. Were the link followed, the target would pass for a
  // folder the program made.
  write_file(outside / kDownloadManifestFileName, "{}");
  write_file(outside / "keep.gguf", "k");

  struct Item {
    fs::path path;
    std::string content;  // written as a file; empty: a folder link to `outside`
    bool removed_by_l2;
    bool removed_by_l1;
  };
  const Item items[] = {
      {h / "org__app" / kDownloadManifestFileName, "{}", true, false},
      {h / "org__app" / "model.gguf", std::string(1023, 'm'), true, false},
      {h / "Documents" / "thesis.txt", "mine", false, false},
      {h / "loose.txt", "loose", false, false},
      {h / "linked", "", false, false},
      {h / "models--org--m" / "blobs" / "abc", std::string(1024, 'b'), false, true},
      {h / "models--org--n", "file", false, true},
      {h / "datasets--x" / "d", "data", false, false},
  };
  for (const auto& it : items) {
    if (it.content.empty()) {
      fs::create_directory_symlink(outside, it.path);
    } else {
      write_file(it.path, it.content);
    }
  }
  // One folder plays both roles, so each layer has to tell its own entries from the other's and
  // from the user's files.
  const CacheLayerDirs at_home{h, h, tmp / "app"};

  auto l2 = clear_cache_layer("l2", at_home, downloads);
  ASSERT_TRUE(l2.ok()) << l2.error().to_string();
  EXPECT_EQ(*l2, "已清空 L2 本机模型目录（" + h.string() + "），释放约 1.0 KB。");  // 1023 + 2 bytes
  // symlink_status looks at the link itself, so the linked item is present as long as the link
  // stays, whatever became of its target.
  for (const auto& it : items) EXPECT_EQ(fs::exists(fs::symlink_status(it.path)), !it.removed_by_l2) << it.path;

  auto l1 = clear_cache_layer("l1", at_home, downloads);
  ASSERT_TRUE(l1.ok()) << l1.error().to_string();
  EXPECT_EQ(*l1, "已清空 L1 HF Hub 缓存目录（" + h.string() + "），释放约 1.0 KB。");  // 1024 + 4 bytes
  for (const auto& it : items) {
    // L1 runs on what L2 left, so an item is expected only if neither layer removes it. The
    // models-- prefix decides for a plain file as well as for a folder.
    EXPECT_EQ(fs::exists(fs::symlink_status(it.path)), !it.removed_by_l1 && !it.removed_by_l2) << it.path;
  }
  EXPECT_TRUE(fs::exists(outside / "keep.gguf"));
  EXPECT_TRUE(fs::is_directory(h));
}

TEST_F(CacheLayerDirsTest, L2IsRefusedWhileADownloadRuns) {
  test::DownloadFixture server;
  server.add_file("slow.gguf", {{"size", 400000}, {"rate", 20000}});
  const auto d = dirs();
  const fs::path folder = d.models_root / "org__slow";
  // The manifest makes this a folder L2 would otherwise remove, so what protects it here is the
  // running download.
  ASSERT_TRUE(write_download_manifest(folder, {}).ok());
  DownloadTask t;
  t.id = "dl-slow";
  t.model_id = "org/slow";
  t.model_name = "slow";
  t.url = server.url("slow.gguf");
  t.local_path = (folder / "slow.gguf").string();
  t.created_at = 1;
  downloads.add_task(t);
  ASSERT_TRUE(start_download(downloads, "dl-slow").ok());
  bool partial = false;
  for (int i = 0; i < 6000 && !partial; ++i) {
    std::error_code ec;
    // On error file_size returns the largest value, which is greater than 0, so ec must be checked
    // too while the file does not exist yet. The loop gives up after about 60 seconds, 6000 waits
    // of 10 ms.
    partial = fs::file_size(folder / "slow.gguf", ec) > 0 && !ec;
    if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(partial);

  auto r = clear_cache_layer("l2", d, downloads);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::ValidationError);
  EXPECT_EQ(r.error().message(), "有下载任务正在进行，请暂停或等待完成后再清空 L2 本机模型目录");
  EXPECT_TRUE(fs::exists(folder / "slow.gguf"));
}

}  // namespace
}  // namespace norvix
