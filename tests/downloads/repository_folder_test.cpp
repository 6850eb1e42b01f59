// Two quantizations of one GGUF repository share the repository's folder and
// its download manifest: each file is judged by its own download. Run against
// the fixture Hub with the real planning, transfers and library scan.
#include <gtest/gtest.h>

#include <filesystem>

#include "download_test_util.h"
#include "downloads/control.h"
#include "downloads/manifest.h"
#include "engine/local_model_scan.h"
#include "planning/download_planning.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using test::DownloadFixture;
using test::eventually;

constexpr const char* kRepo = "org/multi-quant-GGUF";
constexpr const char* kQ4 = "model-Q4_K_M.gguf";  // 80 KiB on the fixture Hub
constexpr const char* kQ8 = "model-Q8_0.gguf";    // 128 KiB

class RepositoryFolder : public ::testing::Test {
 protected:
  void TearDown() override { state.shutdown(); }

  std::string plan(const char* file) {
    DownloadRequest r{kRepo, {}, {}, {}, file, {}, {}};
    auto ids = create_download_task(state, endpoints, root.path(), r);
    EXPECT_TRUE(ids.ok()) << ids.error().to_string();
    return ids.ok() ? ids->front() : std::string();
  }
  void download(const char* file) {
    const std::string id = plan(file);
    ASSERT_TRUE(start_download(state, id).ok());
    ASSERT_TRUE(state.wait_idle(std::chrono::seconds(60)));
    ASSERT_EQ(state.find_task(id)->status, DownloadStatus::Completed) << file;
  }
  // Starts the file's download, lets part of it arrive and cancels it.
  void download_part_and_cancel(const char* file, std::uint64_t part) {
    hub.patch_file(std::string(kRepo) + "/" + file, {{"stall_after", part}});
    const std::string id = plan(file);
    ASSERT_TRUE(start_download(state, id).ok());
    ASSERT_TRUE(eventually([&] { return file_size_or_zero(dir / file) >= part; }));
    cancel_download(state, id);
    ASSERT_TRUE(state.wait_idle(std::chrono::seconds(60)));
    hub.patch_file(std::string(kRepo) + "/" + file, {{"stall_after", nullptr}});
    ASSERT_EQ(fs::file_size(dir / file), part);
  }
  // The library card of the file: (loadable, the reason's code).
  std::pair<bool, std::string> card(const char* file) {
    for (const ModelMetadata& m : scan_local_model_dirs(ModelLibrary{root.path()})) {
      if (m.local_path && fs::path(*m.local_path).filename() == file) {
        return {m.file_valid, m.file_validation_code.value_or("")};
      }
    }
    ADD_FAILURE() << "no card for " << file;
    return {false, ""};
  }

  DownloadFixture hub{DownloadFixture::Hub{}};
  HubEndpoints endpoints = hub.hub_endpoints();
  test::TempDir root;
  fs::path dir = root.path() / "org__multi-quant-GGUF";
  // The default client: a stalled transfer waits for its cancel, not for a retry.
  DownloadManagerState state{DownloadClientConfig{}};
};

const std::pair<bool, std::string> kLoadable{true, ""};
const std::pair<bool, std::string> kUnfinished{false, "download_unfinished"};

TEST_F(RepositoryFolder, AFinishedFileStaysLoadableBesideAnUnfinishedSibling) {
  download(kQ4);
  EXPECT_EQ(card(kQ4), kLoadable);

  download_part_and_cancel(kQ8, 40000);
  EXPECT_EQ(card(kQ4), kLoadable);
  EXPECT_EQ(card(kQ8), kUnfinished);

  // Asking for the finished file again records it sealed at once and leaves
  // the sibling's record as it was.
  const std::string again = plan(kQ4);
  ASSERT_TRUE(start_download(state, again).ok());
  ASSERT_TRUE(state.wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(card(kQ4), kLoadable);
  EXPECT_EQ(card(kQ8), kUnfinished);
  EXPECT_EQ(validate_local_model_path((dir / kQ8).string()).code, "download_unfinished");

  download(kQ8);  // continues from the part on disk
  EXPECT_EQ(card(kQ4), kLoadable);
  EXPECT_EQ(card(kQ8), kLoadable);
  const auto manifest = parse_download_manifest(test::read_file(download_manifest_path(dir)));
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_TRUE(manifest->completed);
  EXPECT_EQ(manifest->artifacts, (std::vector<ManifestArtifact>{{kQ4, 80 * 1024, true}, {kQ8, 128 * 1024, true}}));
}

// A download queued before another one of the folder runs to its end: its
// file, fetched afterwards, is judged by its own record.
TEST_F(RepositoryFolder, AQueuedDownloadFinishedAfterAnotherIsLoadable) {
  const std::string q8 = plan(kQ8);
  download(kQ4);
  EXPECT_EQ(card(kQ4), kLoadable);
  ASSERT_FALSE(fs::exists(dir / kQ8));

  ASSERT_TRUE(start_download(state, q8).ok());
  ASSERT_TRUE(state.wait_idle(std::chrono::seconds(60)));
  ASSERT_EQ(state.find_task(q8)->status, DownloadStatus::Completed);
  EXPECT_EQ(card(kQ8), kLoadable);
  EXPECT_EQ(card(kQ4), kLoadable);
}

// A folder whose manifest an earlier version wrote (no per-file flags; each
// new download replaced it, so it names only the last file asked for).
TEST_F(RepositoryFolder, AnEarlierVersionsManifestStillReads) {
  download(kQ4);
  download_part_and_cancel(kQ8, 40000);
  const std::string sealed_q4_only =
      R"({"version": 1, "completed": true, "artifacts": [{"name": "model-Q4_K_M.gguf", "expected_bytes": 81920}]})";
  test::write_file(download_manifest_path(dir), sealed_q4_only);
  EXPECT_EQ(card(kQ4), kLoadable);
  // The earlier version's rule knows nothing of a file its record does not
  // name and offered it beside a sealed record; this version does not offer
  // one whose transfer was interrupted (its validator lies beside it).
  ASSERT_TRUE(fs::exists(dir / ".model-Q8_0.gguf.norvix-validator"));
  EXPECT_EQ(card(kQ8), kUnfinished);

  // The next download keeps the file the old record vouched for.
  const std::string q8 = plan(kQ8);
  EXPECT_EQ(card(kQ4), kLoadable);
  EXPECT_EQ(card(kQ8), kUnfinished);
  ASSERT_TRUE(start_download(state, q8).ok());
  ASSERT_TRUE(state.wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(card(kQ4), kLoadable);
  EXPECT_EQ(card(kQ8), kLoadable);

  // An old record still being downloaded keeps every file it names back.
  test::write_file(download_manifest_path(dir),
                   R"({"version": 1, "completed": false, "artifacts": [{"name": "model-Q8_0.gguf", "expected_bytes": 131072}]})");
  EXPECT_EQ(card(kQ8), kUnfinished);
  EXPECT_EQ(card(kQ4), kUnfinished);
}

}  // namespace
}  // namespace norvix
