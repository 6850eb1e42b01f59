/*
 * Exercises the plain functions over a download task: its JSON form, its progress payload, the
 * folder it belongs to, mirror rewriting of URLs, the extension test, and the demotion of a
 * completed task whose bytes do not add up. Tests change a task's fields in place between
 * expectations, so later checks in a test depend on the earlier changes. Real files appear only in
 * the bundle part of the demotion test, because bundles are judged by what is on disk.
 */
#include "downloads/task.h"

#include <gtest/gtest.h>

#include "endpoints/hub_hosts.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

using test::TempDir;
using test::write_file;

// Status, byte counts and speed keep their defaults (Pending and zeros), so a test sets just the
// fields its rule depends on.
DownloadTask single(std::string path) {
  DownloadTask t;
  t.id = "dl-1";
  t.model_id = "org/repo";
  t.model_name = "Repo";
  t.url = "https://hf-mirror.com/org/repo/resolve/main/m.gguf";
  t.local_path = std::move(path);
  t.created_at = 7;
  return t;
}

// Comparing the dumped string pins the key order as well as the values. An unset time, error or
// ETA is written as null, while an unset bundle_files or expected_bytes leaves its key out.
TEST(DownloadTaskJson, KeysInOrderWithNullsAndOmissions) {
  DownloadTask t = single("/m/org__repo/m.gguf");
  auto j = to_json(t);
  EXPECT_EQ(j.dump(),
            R"({"id":"dl-1","model_id":"org/repo","model_name":"Repo","status":"Pending",)"
            R"("url":"https://hf-mirror.com/org/repo/resolve/main/m.gguf","local_path":"/m/org__repo/m.gguf",)"
            R"("total_bytes":0,"downloaded_bytes":0,"speed_bytes_per_sec":0.0,"eta_seconds":null,)"
            R"("error_message":null,"created_at":7,"started_at":null,"completed_at":null})");
  t.bundle_files = std::vector<DownloadBundleFile>{{"u1", "/d/a", 5}, {"u2", "/d/b", std::nullopt}};
  EXPECT_EQ(to_json(t)["bundle_files"].dump(),
            R"([{"url":"u1","local_path":"/d/a","expected_bytes":5},{"url":"u2","local_path":"/d/b"}])");
}

TEST(DownloadTaskJson, ProgressIsUnclampedAndZeroWithoutTotal) {
  DownloadTask t = single("/x/m.gguf");
  t.downloaded_bytes = 150;
  // With a total of 0 the result is 0.0, not a division by zero.
  EXPECT_EQ(progress_payload(t).progress, 0.0);
  t.total_bytes = 100;
  t.status = DownloadStatus::Downloading;
  auto p = progress_payload(t);
  // 150 of 100 bytes gives 150.0 percent; the excess passes through instead of stopping at 100.
  EXPECT_DOUBLE_EQ(p.progress, 150.0);
  EXPECT_EQ(to_json(p).dump(),
            R"({"task_id":"dl-1","downloaded_bytes":150,"total_bytes":100,"progress":150.0,"speed_bps":0.0,"status":"Downloading"})");
}

TEST(DownloadTaskShape, OneFileBundleIsASingleFileTask) {
  DownloadTask t = single("/models/org__repo/m.gguf");
  EXPECT_EQ(task_dir_path(t), "/models/org__repo");
  // A list with one file does not make a bundle, so the folder is still the parent of local_path.
  // With two files, as below, local_path is itself the folder.
  t.bundle_files = std::vector<DownloadBundleFile>{{"u", "/models/org__repo/m.gguf", 10}};
  EXPECT_FALSE(is_bundle_task(t));
  EXPECT_EQ(task_dir_path(t), "/models/org__repo");
  // A bare file name has no parent part, and the answer is "." rather than an empty path.
  t.local_path = "m.gguf";
  EXPECT_EQ(task_dir_path(t), ".");

  DownloadTask b = single("/models/org__repo");
  b.bundle_files = std::vector<DownloadBundleFile>{{"u", "/models/org__repo/a", 1}, {"u", "/models/org__repo/b", 1}};
  EXPECT_TRUE(is_bundle_task(b));
  EXPECT_EQ(task_dir_path(b), "/models/org__repo");
}

TEST(MirrorUrl, UniversityPrefixMapsToTheConfiguredMirror) {
  const std::string path = "/org/repo/resolve/main/m.gguf";
  const HubEndpoints local = *parse_hub_endpoints(R"({"mirror": "http://127.0.0.1:7002"})");
  // Surrounding spaces and the newline are trimmed before the prefix is matched; the rest of the
  // path is kept as it is.
  EXPECT_EQ(normalize_mirror_url("  " + std::string(kUniversityMirrorPrefixHttps) + path + " \n", local),
            "http://127.0.0.1:7002" + path);
  EXPECT_EQ(normalize_mirror_url(std::string(kUniversityMirrorPrefixHttp) + path, local), "http://127.0.0.1:7002" + path);
  EXPECT_EQ(normalize_mirror_url(" https://huggingface.co/a/b ", local), "https://huggingface.co/a/b");
  // Without endpoints the process's setting decides (tests run against a closed loopback Hub).
  const HubEndpoints& process = *hub_endpoints_setting();
  // If the process used the default mirror, the next check could not tell its setting from the
  // built-in one.
  ASSERT_NE(process.mirror, HubEndpoints{}.mirror);
  EXPECT_EQ(normalize_mirror_url(std::string(kUniversityMirrorPrefixHttps) + path), process.mirror + path);
}

TEST(SimpleExtension, OnlyTheLastDotCounts) {
  struct Case {
    const char* name;
    bool ok;
  };
  // What follows the last dot must be non-empty, without underscores and at most 24 characters: a
  // to x passes, a to y has 25 and fails.
  const Case cases[] = {{"model.gguf", true},   {"a.tar.gz", true},  {" x.json ", true},
                        {"model.", false},      {"Q4_K_M", false},   {"model.Q4_K_M", false},
                        {"noext", false},       {"a.abcdefghijklmnopqrstuvwx", true},
                        {"a.abcdefghijklmnopqrstuvwxy", false}};
  for (const auto& c : cases) EXPECT_EQ(has_simple_extension(c.name), c.ok) << c.name;
}

TEST(DemoteUnverified, ComparesRecordedBytesForSingleFilesAndDiskForBundles) {
  // The path does not exist, yet the verdict comes from the recorded counts: 90 of 100 fails the
  // task.
  DownloadTask t = single("/nowhere/m.gguf");
  t.status = DownloadStatus::Completed;
  t.completed_at = 5;
  t.total_bytes = 100;
  t.downloaded_bytes = 90;
  demote_unverified_completed(t);
  EXPECT_EQ(t.status, DownloadStatus::Failed);
  EXPECT_EQ(t.error_message.value(), "文件未下完（90 / 100 字节），请点击「继续下载」续传");
  EXPECT_FALSE(t.completed_at.has_value());

  DownloadTask zero = single("/nowhere/m.gguf");
  zero.status = DownloadStatus::Completed;
  demote_unverified_completed(zero);  // no known total: left alone
  EXPECT_EQ(zero.status, DownloadStatus::Completed);

  DownloadTask paused = single("/nowhere/m.gguf");
  paused.status = DownloadStatus::Paused;
  paused.total_bytes = 100;
  demote_unverified_completed(paused);
  EXPECT_EQ(paused.status, DownloadStatus::Paused);

  // A bundle whose sum matches but one file is short and another long.
  TempDir tmp;
  write_file(tmp / "a", std::string(8, 'a'));
  write_file(tmp / "b", std::string(12, 'b'));
  DownloadTask b = single(tmp.path().string());
  b.status = DownloadStatus::Completed;
  b.total_bytes = 20;
  b.downloaded_bytes = 20;
  b.bundle_files = std::vector<DownloadBundleFile>{{"u", (tmp / "a").string(), 10}, {"u", (tmp / "b").string(), 10}};
  // The recorded 20 of 20 and the sum on disk, 8 + 12, both look complete. Only comparing each
  // file with its expected 10 bytes exposes the mismatch.
  demote_unverified_completed(b);
  EXPECT_EQ(b.status, DownloadStatus::Failed);
}

}  // namespace
}  // namespace norvix
