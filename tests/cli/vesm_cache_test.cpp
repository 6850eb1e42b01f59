// `vesm cache stats` and `vesm cache clear`, the disk cache behind `vesm model
// search`, and clearing the models library while another process downloads.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>
#include <thread>

#include "cache/cache_layers.h"
#include "cli/run_vesm.h"
#include "downloads/manager_state.h"
#include "downloads/manifest.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix::test {
namespace {

namespace fs = std::filesystem;

// The fixture gives each test its own home and its own Hub. The program runs as a separate
// process, so what the tests share with it is the environment set in SetUp, the files under the
// home and the request log of the Hub.
class VesmCache : public ::testing::Test {
 protected:
  void SetUp() override { home.env().set("VESMAR_HUB_ENDPOINTS", hub.hub_endpoints_setting()); }
  fs::path models_root() const { return home.home() / "Downloads" / "Norvix" / "models"; }
  fs::path business_dir() const { return home.home() / ".cache" / "norvix" / "l3_business"; }
  // The extension must match ".json" exactly, letter case included, and each match adds 1 because
  // the comparison is a bool. A missing folder makes the iterator throw, so a test calls this
  // after a search has filled the cache.
  std::size_t entries_on_disk() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(business_dir())) n += e.path().extension() == ".json";
    return n;
  }

  // Members are destroyed in reverse order, so the Hub goes before the home it was set up beside.
  TempHome home;
  DownloadFixture hub{DownloadFixture::Hub{}};
};

TEST_F(VesmCache, StatsShowThreeLayersAndTheEntriesOnDisk) {
  ASSERT_EQ(run_vesm({"model", "search", "qwen"}).exit_code, 0);
  ASSERT_EQ(run_vesm({"model", "search", "llama"}).exit_code, 0);
  // The upper-case extension makes this a near miss: a count that ignored letter case would report
  // 3 entries instead of 2.
  write_file(business_dir() / "notes.JSON", "not an entry");

  const auto r = run_vesm({"cache", "stats"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto list = nlohmann::json::parse(r.out);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 3u);
  // These members belong to the third layer alone. The loop below compares contains() with i == 2,
  // so it fails both when the business layer lacks one and when another layer carries one.
  const char* business[] = {"business_cache_hits", "business_cache_misses", "business_disk_entries",
                            "business_disk_bytes", "business_disk_path"};
  for (std::size_t i = 0; i < 3; ++i) {
    for (const char* member : business) EXPECT_EQ(list[i].contains(member), i == 2) << i << " " << member;
  }
  EXPECT_EQ(list[0]["level"], "L1 (HF Hub)");
  EXPECT_EQ(list[1]["path"], models_root().string());
  EXPECT_EQ(list[2]["business_disk_entries"], entries_on_disk());
  // The line above compares the program with the test's own count of the folder. This one pins the
  // number itself: two different searches leave one entry each, and notes.JSON adds none.
  EXPECT_EQ(list[2]["business_disk_entries"], 2u);
  EXPECT_EQ(list[2]["business_disk_path"], business_dir().string());
  // A fresh process has counted nothing yet.
  EXPECT_EQ(list[2]["business_cache_hits"], 0u);
}

// In the models library each file of a download folder counts as the
// library judges it: a GGUF file by its own record and parts (a finished
// quantization beside a cut one stays sound), an MLX model's files as its
// bundle; the record, the locks and the validators count as nothing.
TEST_F(VesmCache, StatsJudgeEachFileAsTheLibraryDoes) {
  // One file to write, with its size on disk, and whether the stats should count it as a miss
  // (suspect) or a hit.
  struct File {
    const char* name;
    std::uint64_t bytes;
    bool suspect;
  };
  // A folder without a manifest stands for a model the program did not download, so no record
  // exists to judge its files against.
  struct Folder {
    const char* name;
    std::optional<DownloadManifest> manifest;
    std::vector<File> files;
  };
  // The record says 28672 bytes. Files of 28672 bytes agree with it, while the 16384 bytes in
  // cut_mlx fall short, and that makes config.json suspect too because an MLX folder is judged as
  // one bundle.
  const std::vector<ManifestArtifact> weights = {{"model.safetensors", 28672}};
  const std::vector<File> cut_mlx = {{"model.safetensors", 16384, true}, {"config.json", 2, true}};
  // Expected totals by hand: the cancelled and shortened folders give 2 suspect files each, the
  // complete and imported ones 2 sound files each. In the GGUF folder q4 is sound at 100 of 100
  // bytes, q8 is suspect at 200 of 500, and the lone split part is suspect. That makes 5 hits and
  // 6 misses.
  const Folder folders[] = {
      {"org__cancelled", DownloadManifest{1, false, weights}, cut_mlx},
      {"org__shortened", DownloadManifest{1, true, weights}, cut_mlx},
      {"org__complete", DownloadManifest{1, true, weights},
       {{"model.safetensors", 28672, false}, {"config.json", 2, false}}},
      {"imported-by-hand", std::nullopt, {{"model.safetensors", 1000, false}, {"config.json", 2, false}}},
      {"org__two-quants-GGUF",
       DownloadManifest{1, false, {{"q4.gguf", 100, true}, {"q8.gguf", 500, false}, {"s-1-of-2.gguf", 10, true}}},
       {{"q4.gguf", 100, false},
        {"q8.gguf", 200, true},
        {"s-1-of-2.gguf", 10, true},  // its second part never came
        {".q8.gguf.norvix-lock", 0, false},
        {".q8.gguf.norvix-validator", 20, false}}},
  };
  std::uint64_t complete = 0;
  std::uint64_t suspect = 0;
  for (const Folder& f : folders) {
    const fs::path dir = models_root() / f.name;
    for (const File& file : f.files) {
      write_file(dir / file.name, std::string(file.bytes, 'w'));
      // Names with a leading dot are the locks and validators. They are written to disk but left
      // out of both totals, so a program that counted them would miss the expected numbers.
      const bool bookkeeping = std::string_view(file.name).starts_with(".");
      if (!bookkeeping) (file.suspect ? suspect : complete) += 1;
    }
    // The manifest is written after the files and is not added to either total, which also checks
    // that the record does not count as a model file.
    if (f.manifest) write_file(download_manifest_path(dir), serialize_download_manifest(*f.manifest));
  }

  const auto r = run_vesm({"cache", "stats"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto list = nlohmann::json::parse(r.out);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["hits"], complete);
  EXPECT_EQ(list[1]["misses"], suspect);
  // The rate comes from the same helper with the test's own totals, here 5 and 6, so the check
  // holds whatever rounding the helper applies.
  EXPECT_EQ(list[1]["hit_rate"], cache_hit_rate(complete, suspect));
  // A Hub cache that holds nothing counts nothing either way.
  EXPECT_EQ(list[0]["hits"], 0u);
  EXPECT_EQ(list[0]["misses"], 0u);
}

TEST_F(VesmCache, ClearL3LeavesTheModelsLibraryAndTheHubCache) {
  ASSERT_EQ(run_vesm({"model", "search", "qwen"}).exit_code, 0);
  const fs::path hub_cache = home.home() / ".cache" / "huggingface" / "hub";
  write_file(hub_cache / "models--org--m" / "blobs" / "a", "weights");
  write_file(models_root() / "org__m" / kDownloadManifestFileName, "{}");
  // The size has to be read before the clear deletes the file. One search leaves one entry, so
  // this size is the whole amount the message should report as freed.
  const std::uintmax_t entry_bytes = fs::file_size(fs::directory_iterator(business_dir())->path());

  const auto r = run_vesm({"cache", "clear", "L3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path root = home.home() / ".cache" / "norvix";
  // The whole output is compared, so the message must name the cache root, the freed size and the
  // two places left untouched.
  EXPECT_EQ(r.out, "已清空 L3 应用缓存目录（" + root.string() + "），释放约 " + freed_size_text(entry_bytes) +
                       "。 Hugging Face Hub 与本机模型目录未修改。\n");
  // The root folder itself survives, emptied, while the business folder inside it is gone.
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_FALSE(fs::exists(business_dir()));
  EXPECT_EQ(read_file(hub_cache / "models--org--m" / "blobs" / "a"), "weights");
  EXPECT_TRUE(fs::exists(models_root() / "org__m" / kDownloadManifestFileName));

  // Naming l1 is not an error: the command prints a hint, exits with 0 and leaves the Hub cache in
  // place.
  const auto hint = run_vesm({"cache", "clear", "l1"});
  EXPECT_EQ(hint.exit_code, 0);
  EXPECT_TRUE(fs::exists(hub_cache / "models--org--m"));
}

// The cache only saves work: a cache folder that cannot be made costs the
// saving, logged once, and the search answers what it answers with a cache.
TEST_F(VesmCache, ACacheThatCannotBeWrittenStillAnswersTheSearch) {
  // A plain file at the folder's path makes creating the folder fail whatever rights the user has,
  // so this works for root as well.
  write_file(business_dir(), "a file where the cache folder goes");
  const auto blocked = run_vesm({"model", "search", "qwen"});
  ASSERT_EQ(blocked.exit_code, 0) << blocked.err;
  EXPECT_FALSE(blocked.out.empty());
  std::size_t warnings = 0;
  // Each search starts one character past the last hit, so repeated warnings are counted one by
  // one until find returns npos.
  for (std::size_t at = blocked.err.find("L3 business cache skipped"); at != std::string::npos;
       at = blocked.err.find("L3 business cache skipped", at + 1)) {
    ++warnings;
  }
  EXPECT_LE(warnings, 1u) << blocked.err;

  // With the file out of the way the same search can make its folder. Its output must equal the
  // blocked run's, and the one entry shows that the cache was really in use this time.
  fs::remove(business_dir());
  const auto cached = run_vesm({"model", "search", "qwen"});
  ASSERT_EQ(cached.exit_code, 0) << cached.err;
  EXPECT_EQ(blocked.out, cached.out);
  EXPECT_EQ(entries_on_disk(), 1u);
}

// Clearing a cache folder the user may not write removes everything else and
// names each entry it had to leave, with the reason, in a failed answer.
TEST_F(VesmCache, ClearRemovesWhatItCanAndNamesWhatItCouldNot) {
  ASSERT_EQ(run_vesm({"model", "search", "qwen"}).exit_code, 0);
  const fs::path root = home.home() / ".cache" / "norvix";
  // These 2048 bytes are what the clear is able to free, hence the "2.0 KB" expected below; the
  // entry that stays must not be added to the figure.
  write_file(root / "other" / "left.bin", std::string(2048, 'x'));
  const fs::path entry = fs::directory_iterator(business_dir())->path();
  // Deleting a file needs write permission on its folder, not on the file. Read and execute stay,
  // so the entry can still be found and named.
  fs::permissions(business_dir(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  // Root is not held back by permission bits, so the command has to run without privileges for the
  // deletion to fail.
  const auto r = run_vesm_unprivileged(home.home(), {"cache", "clear", "l3"});
  // The rights come back before the first check, so the folder can be removed again whatever the
  // checks find.
  fs::permissions(business_dir(), fs::perms::owner_all);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("未能删除: " + entry.string() + "（Permission denied）"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("释放约 2.0 KB"), std::string::npos) << r.err;
  // The business folder also stays, since it is not empty, but the answer should name the entry
  // that caused this and not the folder as a second failure.
  EXPECT_EQ(r.err.find(business_dir().string() + "（"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root / "other"));
  EXPECT_TRUE(fs::exists(entry));
}

TEST_F(VesmCache, ASecondIdenticalSearchAsksTheHubNothing) {
  auto first = run_vesm({"model", "search", "qwen"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Without this check an empty log after the second search would prove nothing, because the first
  // might not have asked the Hub either.
  ASSERT_FALSE(hub.requests().empty());
  hub.clear_log();
  auto second = run_vesm({"model", "search", "qwen"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  // The message after << is evaluated when the check fails, so front() is not called on an empty
  // log.
  EXPECT_TRUE(hub.requests().empty()) << hub.requests().front().path;
}

TEST_F(VesmCache, ClearingL2SkipsTheFolderAnotherProcessDownloadsInto) {
  const std::string name = "org/odd-name-GGUF/odd name #1 100%.gguf";
  // The lowered rate keeps the transfer running long enough for the clear to happen in the middle
  // of it.
  hub.patch_file(name, {{"rate", 16 * 1024}});
  const fs::path folder = models_root() / "org__odd-name-GGUF";
  const fs::path file = folder / "odd name #1 100%.gguf";
  write_file(models_root() / "org__done" / kDownloadManifestFileName, "{}");

  ProgramRun download;
  std::thread run([&] { download = run_vesm({"model", "download", "org/odd-name-GGUF"}); });
  bool partial = false;
  // Waits up to 3000 times 10 ms, about 30 seconds, for the download to have bytes on disk and a
  // manifest. On failure file_size returns the largest value, which is above 0, so the test of ec
  // is needed too.
  for (int i = 0; i < 3000 && !partial; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    partial = fs::file_size(file, ec) > 0 && !ec && fs::exists(download_manifest_path(folder));
  }
  // This state is new and holds no task, so it cannot tell the clear about the download. The busy
  // folder has to be recognised from what the other process does.
  DownloadManagerState idle;
  const CacheLayerDirs dirs{home.home() / "hub", models_root(), home.home() / "app"};
  auto cleared = clear_cache_layer("l2", dirs, idle);
  // The child is stopped and the thread joined before any ASSERT. An ASSERT returns from the test,
  // and destroying a thread that is still joinable would end the whole test program.
  for (pid_t pid : vesm_pids(home.home())) ::kill(pid, SIGINT);
  run.join();
  ASSERT_TRUE(partial);
  ASSERT_TRUE(cleared.ok()) << cleared.error().to_string();
  EXPECT_TRUE(fs::exists(file));
  // The idle folder is gone, so the clear did run and skipped just the busy one.
  EXPECT_FALSE(fs::exists(models_root() / "org__done"));
}

}  // namespace
}  // namespace norvix::test
