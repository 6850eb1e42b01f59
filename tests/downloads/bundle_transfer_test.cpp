#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "download_test_util.h"
#include "downloads/manifest.h"
#include "downloads/transfers.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using test::DownloadFixture;
using test::eventually;
using test::sha256_file;
using test::TempDir;

class BundleTransfer : public test::WithFileServer {
 protected:

  // A bundle task over fixture files; `sizes` holds each file's known size (0: unknown).
  std::string add_bundle(const std::string& id, const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    DownloadTask t = test::single_task(id, server_->url(files[0].first), (tmp_ / id).string());
    std::vector<DownloadBundleFile> list;
    std::vector<ManifestArtifact> artifacts;
    for (const auto& [name, size] : files) {
      std::string base = fs::path(name).filename().string();
      list.push_back({server_->url(name), (tmp_ / id / base).string(),
                      size ? std::optional<std::uint64_t>(size) : std::nullopt});
      artifacts.push_back({base, size});
      t.total_bytes += size;
    }
    t.bundle_files = list;
    t.status = DownloadStatus::Downloading;
    state_.add_task(t);
    EXPECT_TRUE(write_download_manifest(tmp_ / id, artifacts).ok());
    return id;
  }
  DownloadTask task(const std::string& id) { return state_.find_task(id).value(); }
  // Runs the bundle download, showing `look` the task every `every` while it
  // downloads, then requires it to complete.
  void run_watching(const std::string& id, std::chrono::milliseconds every,
                    const std::function<void(const DownloadTask&)>& look) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
      run_bundle_download(state_, id);
      done = true;
    });
    while (!done) {
      const DownloadTask t = task(id);
      if (t.status == DownloadStatus::Downloading) look(t);
      std::this_thread::sleep_for(every);
    }
    runner.join();
    EXPECT_EQ(task(id).status, DownloadStatus::Completed) << task(id).error_message.value_or("");
  }
  fs::path file(const std::string& id, const std::string& name) { return tmp_ / id / fs::path(name).filename(); }

};

TEST_F(BundleTransfer, DownloadsEveryFileProbesUnknownSizesAndSeals) {
  server_->add_file("b1/config.json", {{"size", 700}});
  server_->add_file("b1/model-1.safetensors", {{"size", 250000}});
  server_->add_file("b1/model-2.safetensors", {{"size", 120000}});
  std::string id = add_bundle("b1", {{"b1/config.json", 0}, {"b1/model-1.safetensors", 250000},
                                     {"b1/model-2.safetensors", 120000}});
  run_bundle_download(state_, id);
  DownloadTask t = task(id);
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error_message.value_or("");
  EXPECT_EQ(t.total_bytes, 370700u);
  EXPECT_EQ(t.downloaded_bytes, 370700u);
  EXPECT_EQ(t.bundle_files->at(0).expected_bytes, 700u);  // the probed size is kept in the task
  for (const char* name : {"b1/config.json", "b1/model-1.safetensors", "b1/model-2.safetensors"}) {
    EXPECT_EQ(sha256_file(file(id, name)), server_->sha256(name)) << name;
  }
  auto m = parse_download_manifest(test::read_file(download_manifest_path(tmp_ / id))).value();
  EXPECT_TRUE(m.completed);

  // All files present with their sizes: no download request, still complete.
  server_->clear_log();
  state_.update_task(id, [](DownloadTask& x) { x.status = DownloadStatus::Downloading; });
  run_bundle_download(state_, id);
  EXPECT_EQ(task(id).status, DownloadStatus::Completed);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(BundleTransfer, PauseInTheThirdFileThenResumeSkipsTheFirstTwo) {
  state_ = DownloadManagerState(DownloadClientConfig{});  // no idle time-out during the stall
  server_->add_file("b2/a.json", {{"size", 1000}});
  server_->add_file("b2/b.safetensors", {{"size", 90000}});
  server_->add_file("b2/c.safetensors", {{"size", 300000}, {"stall_after", 50000}});
  std::string id = add_bundle("b2", {{"b2/a.json", 1000}, {"b2/b.safetensors", 90000}, {"b2/c.safetensors", 300000}});
  std::thread runner([&] { run_bundle_download(state_, id); });
  fs::path third = file(id, "b2/c.safetensors");
  ASSERT_TRUE(eventually([&] { return fs::exists(third) && fs::file_size(third) >= 50000; }));
  state_.update_task(id, [](DownloadTask& t) { t.status = DownloadStatus::Paused; });
  runner.join();
  EXPECT_EQ(task(id).status, DownloadStatus::Paused);
  EXPECT_FALSE(task(id).error_message.has_value());

  server_->clear_log();
  server_->patch_file("b2/c.safetensors", {{"stall_after", nullptr}});
  state_.update_task(id, [](DownloadTask& t) { t.status = DownloadStatus::Downloading; });
  run_bundle_download(state_, id);
  EXPECT_EQ(task(id).status, DownloadStatus::Completed) << task(id).error_message.value_or("");
  EXPECT_TRUE(server_->requests_for("b2/a.json").empty());
  EXPECT_TRUE(server_->requests_for("b2/b.safetensors").empty());
  auto third_requests = server_->requests_for("b2/c.safetensors");
  ASSERT_EQ(third_requests.size(), 1u);
  EXPECT_EQ(third_requests[0].range, "bytes=50000-");
  EXPECT_EQ(sha256_file(third), server_->sha256("b2/c.safetensors"));
}

TEST_F(BundleTransfer, FailuresEndTheTaskWithTheFileStepText) {
  struct Case {
    const char* id;
    nlohmann::json second;       // switches of the second file (size 40000)
    std::uint64_t known_second;  // its size as the task knows it
    const char* error;
  };
  const Case cases[] = {
      // The body ends one byte early without a length to tell: exact size check.
      {"short", {{"size", 39999}, {"no_length", true}, {"head_405", true}, {"ignore_range", true}}, 40000,
       "分文件未完成（39999 / 40000 字节），可继续下载续传"},
      {"forbidden", {{"size", 40000}, {"force_status", 403}}, 40000, nullptr},
      {"always416", {{"size", 40000}, {"force_status", 416}}, 40000, "HTTP 416：断点与服务器不一致"},
      {"badmagic", {{"size", 40000}, {"bad_magic", true}}, 40000, "GGUF 文件头无效"},
  };
  for (const auto& c : cases) {
    std::string first = std::string(c.id) + "/a.json";
    std::string second = std::string(c.id) + "/w.gguf";
    server_->add_file(first, {{"size", 500}});
    server_->add_file(second, c.second);
    add_bundle(c.id, {{first, 500}, {second, c.known_second}});
    run_bundle_download(state_, c.id);
    DownloadTask t = task(c.id);
    EXPECT_EQ(t.status, DownloadStatus::Failed) << c.id;
    std::string want = c.error ? c.error : "HTTP错误: 403 Forbidden — " + server_->url(second);
    EXPECT_EQ(t.error_message.value_or(""), want) << c.id;
  }
}

// A file whose size query fails leaves the total unknown: the task never
// reads as nearly done over the files whose sizes came back, and it fails
// with the transfer's reason.
TEST_F(BundleTransfer, AFileWhoseSizeCannotBeLearnedLeavesTheTotalUnknown) {
  server_->add_file("b6/config.json", {{"size", 3000}});
  server_->add_file("b6/model.safetensors", {{"size", 150}, {"force_status", 500}});
  std::string id = add_bundle("b6", {{"b6/config.json", 0}, {"b6/model.safetensors", 0}});
  run_bundle_download(state_, id);
  DownloadTask t = task(id);
  EXPECT_EQ(t.status, DownloadStatus::Failed);
  EXPECT_EQ(t.total_bytes, 0u);
  EXPECT_EQ(t.bundle_files->at(0).expected_bytes, 3000u);
  EXPECT_FALSE(t.bundle_files->at(1).expected_bytes.has_value());
  EXPECT_EQ(t.error_message.value_or(""),
            "HTTP错误: 500 Internal Server Error — " + server_->url("b6/model.safetensors"));
}

// Files that each arrive within one file's progress window still move the
// task's speed: it is measured over the task, not per file.
TEST_F(BundleTransfer, SmallFilesInARowShowASpeed) {
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "b7/part-" + std::to_string(i) + ".json";
    server_->add_file(name, {{"size", 20000}, {"rate", 200000}});
    files.emplace_back(name, 20000);
  }
  std::string id = add_bundle("b7", files);
  double fastest = 0;
  std::uint64_t bytes_seen_moving = 0;
  run_watching(id, std::chrono::milliseconds(5), [&](const DownloadTask& t) {
    fastest = std::max(fastest, t.speed_bytes_per_sec);
    bytes_seen_moving = std::max(bytes_seen_moving, t.downloaded_bytes);
  });
  EXPECT_GT(bytes_seen_moving, 0u);
  EXPECT_GT(fastest, 0.0);
}

// Every look at the task while its bytes move, from the first file on, shows
// a speed: the small files at the start of a bundle arrive before any
// progress window of their own has ended.
TEST_F(BundleTransfer, MovingBytesNeverShowASpeedOfZero) {
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "b8/small-" + std::to_string(i) + ".json";
    server_->add_file(name, {{"size", 3000}, {"rate", 30000}});
    files.emplace_back(name, 3000);
  }
  server_->add_file("b8/model.safetensors", {{"size", 20000}, {"rate", 40000}});
  files.emplace_back("b8/model.safetensors", 20000);
  std::string id = add_bundle("b8", files);
  std::vector<std::uint64_t> zero_speed;  // the bytes shown beside a speed of 0
  std::size_t moving = 0;
  run_watching(id, std::chrono::milliseconds(2), [&](const DownloadTask& t) {
    if (t.downloaded_bytes == 0) return;
    ++moving;
    if (t.speed_bytes_per_sec <= 0) zero_speed.push_back(t.downloaded_bytes);
  });
  EXPECT_GT(moving, 0u);
  EXPECT_TRUE(zero_speed.empty()) << zero_speed.size() << " of " << moving << " looks showed no speed, the first at "
                                  << zero_speed.front() << " bytes";
}

TEST_F(BundleTransfer, NotFoundOnResumeRetriesOnceAndLongerFilesAreFetchedAgain) {
  server_->add_file("b3/a.json", {{"size", 800}});
  server_->add_file("b3/w.safetensors", {{"size", 60000}, {"range_404_next", 1}});
  std::string id = add_bundle("b3", {{"b3/a.json", 800}, {"b3/w.safetensors", 60000}});
  test::write_file(file(id, "b3/a.json"), std::string(900, 'x'));        // longer than its known size
  test::write_file(file(id, "b3/w.safetensors"), std::string(100, 'x'));  // a partial the server 404s
  run_bundle_download(state_, id);
  EXPECT_EQ(task(id).status, DownloadStatus::Completed) << task(id).error_message.value_or("");
  EXPECT_EQ(sha256_file(file(id, "b3/a.json")), server_->sha256("b3/a.json"));
  EXPECT_EQ(sha256_file(file(id, "b3/w.safetensors")), server_->sha256("b3/w.safetensors"));
  std::vector<std::string> seen;
  for (const auto& r : server_->requests_for("b3/w.safetensors")) {
    if (r.method == "GET") seen.push_back(r.range + " " + std::to_string(r.status));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"bytes=100- 404", " 200"}));
}

TEST_F(BundleTransfer, RemovedTaskEndsSilently) {
  state_ = DownloadManagerState(DownloadClientConfig{});
  server_->add_file("b4/a.bin", {{"size", 200000}, {"stall_after", 10000}});
  server_->add_file("b4/b.bin", {{"size", 100}});
  std::string id = add_bundle("b4", {{"b4/a.bin", 200000}, {"b4/b.bin", 100}});
  std::thread runner([&] { run_bundle_download(state_, id); });
  fs::path first = file(id, "b4/a.bin");
  ASSERT_TRUE(eventually([&] { return fs::exists(first) && fs::file_size(first) >= 10000; }));
  state_.with_tasks_write([&](DownloadTaskMap& m) { m.erase(id); });
  runner.join();
  EXPECT_FALSE(state_.find_task(id).has_value());
  EXPECT_TRUE(server_->requests_for("b4/b.bin").empty());
  EXPECT_TRUE(fs::exists(first));  // the partial file stays
}

// A process id that was in use a moment ago and is free now.
pid_t pid_of_an_ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A kill between writing the manifest's temporary file and renaming it leaves
// the file behind; the seal of the rerun removes such leftovers of this
// program, and nothing else in the folder.
TEST_F(BundleTransfer, SealingRemovesLeftoverTemporaryManifestsOfThisProgramOnly) {
  server_->add_file("b5/a.bin", {{"size", 300}});
  server_->add_file("b5/b.bin", {{"size", 200}});
  std::string id = add_bundle("b5", {{"b5/a.bin", 300}, {"b5/b.bin", 200}});
  const std::string manifest = std::string(kDownloadManifestFileName);
  const std::string ended = std::to_string(pid_of_an_ended_process());
  const std::string live = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  const std::vector<Case> cases = {
      {manifest + ".tmp-" + ended + "-4021", false, true},    // its writer is gone
      {manifest + ".tmp-" + live + "-4022", true, true},      // abandoned long ago
      {manifest + ".tmp-" + live + "-4023", false, false},    // its writer may still rename it
      {manifest + ".tmp-" + ended + "-40x", false, false},    // not a name this program makes
      {manifest + ".tmp-" + ended, false, false},
      {manifest + ".tmp-copy", false, false},
      {"config.json.tmp-" + ended + "-4024", false, false},   // another file's
      {manifest + ".bak", false, false},
  };
  for (const Case& c : cases) {
    test::write_file(tmp_ / id / c.name, "{}");
    if (c.old) {
      fs::last_write_time(tmp_ / id / c.name, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
  }
  fs::create_directory(tmp_ / id / (manifest + ".tmp-" + ended + "-4025"));  // a folder is not a leftover

  run_bundle_download(state_, id);
  ASSERT_EQ(task(id).status, DownloadStatus::Completed) << task(id).error_message.value_or("");
  EXPECT_TRUE(parse_download_manifest(test::read_file(download_manifest_path(tmp_ / id))).value().completed);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp_ / id / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(tmp_ / id / (manifest + ".tmp-" + ended + "-4025")));
}

}  // namespace
}  // namespace norvix
