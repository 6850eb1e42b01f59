/*
 * Tests the two verdicts passed on a downloaded file, using real files in a temporary folder. The
 * first test re-checks tasks already marked Completed, as plain values with no manager state, and
 * expects a wrong size or a bad GGUF header to turn them to Failed. The second runs the check made
 * when a transfer ends, which works on a task held in a DownloadManagerState and on the folder's
 * manifest, so its results are read back from both.
 */
#include "downloads/integrity.h"

#include <gtest/gtest.h>

#include "downloads/manifest.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::TempDir;
using test::write_file;

DownloadTask completed(const std::string& path, std::uint64_t total) {
  DownloadTask t;
  t.id = "dl-v";
  t.local_path = path;
  t.status = DownloadStatus::Completed;
  t.total_bytes = total;
  t.downloaded_bytes = total;
  t.completed_at = 9;
  return t;
}

TEST(VerifyDownloadIntegrity, SingleFileChecks) {
  TempDir tmp;
  // 4 + 60 = 64 bytes, the total its case claims, so both size and header pass; bad.gguf is also
  // 64 bytes, so only its header can fail it.
  const std::string gguf = std::string("GGUF") + std::string(60, '\0');
  write_file(tmp / "ok.gguf", gguf);
  write_file(tmp / "bad.gguf", std::string(64, 'x'));
  write_file(tmp / "long.bin", std::string(70, 'x'));
  struct Case {
    const char* file;
    std::uint64_t total;
    std::optional<std::uint64_t> remote;
    bool demoted;
    const char* error;
    std::uint64_t total_after;
  };
  const Case cases[] = {
      {"ok.gguf", 64, std::nullopt, false, nullptr, 64},
      {"bad.gguf", 64, std::nullopt, true,
       "完整性校验：文件头不是有效 GGUF（可能损坏或未下完）。请点击「继续下载」续传或删除后重下。", 64},
      {"missing.bin", 64, std::nullopt, true, "完整性校验未通过：本地 0 / 预期 64 字节。请点击「继续下载」从断点续传。", 64},
      {"long.bin", 64, std::nullopt, true, "完整性校验未通过：本地 70 / 预期 64 字节。请点击「继续下载」从断点续传。", 64},
      {"long.bin", 0, std::nullopt, false, nullptr, 0},  // no size known anywhere: left alone
      {"long.bin", 0, 70, false, nullptr, 70},           // the server confirms the size: stored
      {"long.bin", 0, 100, true, "完整性校验未通过：本地 70 / 预期 100 字节。请点击「继续下载」从断点续传。", 100},
  };
  for (const auto& c : cases) {
    DownloadTask t = completed((tmp / c.file).string(), c.total);
    // Asked before the verification, which may fill in total_bytes: with a total of 0 and a remote
    // size of 70 the task ends at 70.
    EXPECT_EQ(needs_remote_size(t), c.total == 0) << c.file;
    EXPECT_EQ(verify_download_integrity(t, c.remote), c.demoted) << c.file;
    EXPECT_EQ(t.error_message.value_or(""), c.error ? c.error : "") << c.file;
    EXPECT_EQ(t.status, c.demoted ? DownloadStatus::Failed : DownloadStatus::Completed) << c.file;
    EXPECT_EQ(t.total_bytes, c.total_after) << c.file;
    // completed() set completed_at to 9, so an empty value here shows that the demotion cleared
    // it.
    if (c.demoted) {
      EXPECT_FALSE(t.completed_at.has_value());
    }
  }
}

TEST(FinishDownloadCheck, CompletesSealsOrRefusesTheHeader) {
  TempDir tmp;
  DownloadManagerState state;
  auto add = [&](const std::string& id, const std::string& file) {
    DownloadTask t;
    t.id = id;
    t.local_path = (tmp / file).string();
    t.status = DownloadStatus::Downloading;
    // A leftover error, so the test can see that completing the task removes it.
    t.error_message = "old";
    state.add_task(t);
  };
  write_file(tmp / "tiny.gguf", "GGU");  // under 32 bytes: no header test
  write_file(tmp / "bad.gguf", std::string(40, 'x'));
  // Planned with an expected size of 0, so the 3 read back from the manifest below must have been
  // written by the finishing check.
  ASSERT_TRUE(write_download_manifest(tmp.path(), {{"tiny.gguf", 0}}).ok());
  add("dl-tiny", "tiny.gguf");
  add("dl-bad", "bad.gguf");

  EXPECT_FALSE(finish_download_check(state, "dl-tiny", tmp / "tiny.gguf", 3, 10));  // short: go on
  EXPECT_FALSE(finish_download_check(state, "dl-tiny", tmp / "tiny.gguf", 3, 2));   // longer: not that file
  EXPECT_EQ(state.find_task("dl-tiny")->status, DownloadStatus::Downloading);
  EXPECT_TRUE(finish_download_check(state, "dl-tiny", tmp / "tiny.gguf", 3, 3));
  DownloadTask t = state.find_task("dl-tiny").value();
  EXPECT_EQ(t.status, DownloadStatus::Completed);
  EXPECT_EQ(t.total_bytes, 3u);
  EXPECT_EQ(t.eta_seconds, 0u);
  EXPECT_FALSE(t.error_message.has_value());
  auto m = parse_download_manifest(test::read_file(download_manifest_path(tmp.path()))).value();
  EXPECT_TRUE(m.completed);
  EXPECT_EQ(m.artifacts[0].expected_bytes, 3u);

  // The sizes agree at 40 and the file is over the 32-byte limit, so the header decides. True
  // means the task is settled, here as Failed, not that the file is good.
  EXPECT_TRUE(finish_download_check(state, "dl-bad", tmp / "bad.gguf", 40, 40));
  EXPECT_EQ(state.find_task("dl-bad")->status, DownloadStatus::Failed);
  EXPECT_EQ(state.find_task("dl-bad")->error_message.value_or(""),
            "文件头不是有效 GGUF（可能损坏）。请删除后重新下载或换镜像。");
}

}  // namespace
}  // namespace norvix
