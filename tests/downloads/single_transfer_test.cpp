/*
 * Runs single-file downloads against a scripted HTTP server and checks the task's final state, the
 * bytes on disk and the requests that were sent. A test describes a remote file with its faults,
 * registers a task for it and calls the transfer directly, on a second thread when it has to act
 * while bytes arrive. Many tests break a first attempt on purpose and then check whether the next
 * run continues from the partial file or starts again. The request log is cleared before each
 * test, and again wherever later requests must be counted alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "download_test_util.h"
#include "downloads/manifest.h"
#include "downloads/partial_file.h"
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

// The helpers take the remote file's name and derive the task id from it as "dl-" plus the name,
// so a name stands for one task within a test. Local files all go into one "models" folder and
// therefore share one manifest.
class SingleTransfer : public test::WithFileServer {
 protected:
  void SetUp() override { server_->clear_log(); }

  // Registers a single-file task for `name` and returns its local path.
  fs::path add_task(const std::string& name, const std::string& url = "") {
    fs::path path = tmp_ / "models" / name;
    state_.add_task(test::single_task("dl-" + name, url.empty() ? server_->url(name) : url, path.string()));
    return path;
  }
  void run(const std::string& name) { run_single_file_download(state_, "dl-" + name); }
  DownloadTask task(const std::string& name) { return state_.find_task("dl-" + name).value(); }
  std::vector<test::FixtureRequest> gets(const std::string& name) {
    std::vector<test::FixtureRequest> out;
    for (auto& r : server_->requests_for(name)) {
      // A GET for bytes=0-0 is the size probe's fallback when HEAD gives no size. Leaving it out,
      // along with HEAD, keeps only the attempts to fetch the body.
      if (r.method == "GET" && r.range != "bytes=0-0") out.push_back(r);
    }
    return out;
  }
  // The task is Completed and its file holds the server's bytes.
  void expect_complete(const std::string& name, const fs::path& path) {
    EXPECT_EQ(task(name).status, DownloadStatus::Completed) << name << ": " << task(name).error_message.value_or("");
    EXPECT_EQ(sha256_file(path), server_->sha256(name)) << name;
  }
  // Leaves a partial file of `keep` bytes with the validator of the first attempt.
  void partial(const std::string& name, int keep) {
    // The cut applies once, so the run after this one can receive the rest.
    server_->patch_file(name, {{"close_after", keep}, {"close_after_times", 1}});
    run(name);
    ASSERT_EQ(task(name).status, DownloadStatus::Failed);
    // rfind with position 0 tests for a prefix; what follows it is the transport's own detail and
    // varies.
    ASSERT_EQ(task(name).error_message.value().rfind("传输中断: ", 0), 0u) << *task(name).error_message;
    // From here on gets() counts only the requests made after the broken attempt.
    server_->clear_log();
  }

};

// A server that sends a burst and then nothing for a while: the burst shows
// in the progress with a speed before the next one arrives, never as moving
// bytes beside 0 B/s.
TEST_F(SingleTransfer, ABurstShowsItsBytesAndASpeedBeforeTheNextBurst) {
  // 16384-byte pieces at 4096 bytes a second: the second piece comes 4 s later.
  server_->add_file("burst.bin", {{"size", 40000}, {"rate", 4096}});
  add_task("burst.bin");
  // Ends the polling when the download finishes without ever showing the wanted state, so the test
  // fails instead of looping forever.
  std::atomic<bool> done{false};
  std::thread runner([&] {
    run("burst.bin");
    done = true;
  });
  bool burst_with_speed = false;
  while (!done && !burst_with_speed) {
    const DownloadTask t = task("burst.bin");
    // From 16384 up to but not including 32768 bytes means the first piece has arrived and the
    // second has not. A speed that appeared only with the second piece would miss this window.
    burst_with_speed = t.downloaded_bytes >= 16384 && t.downloaded_bytes < 32768 && t.speed_bytes_per_sec > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runner.join();
  EXPECT_TRUE(burst_with_speed);
  EXPECT_EQ(task("burst.bin").status, DownloadStatus::Completed) << task("burst.bin").error_message.value_or("");
}

TEST_F(SingleTransfer, FreshDownloadCompletesAndSealsTheManifest) {
  server_->add_file("fresh.gguf", {{"size", 300000}, {"gguf", true}});
  fs::path path = add_task("fresh.gguf");
  // The size is recorded as 0 because it is not known before the download; the run has to replace
  // it with 300000.
  ASSERT_TRUE(write_download_manifest(path.parent_path(), {{"fresh.gguf", 0}}).ok());
  run("fresh.gguf");
  DownloadTask t = task("fresh.gguf");
  EXPECT_EQ(t.status, DownloadStatus::Completed) << t.error_message.value_or("");
  EXPECT_EQ(t.total_bytes, 300000u);
  EXPECT_EQ(t.downloaded_bytes, 300000u);
  EXPECT_FALSE(t.error_message.has_value());
  EXPECT_EQ(sha256_file(path), server_->sha256("fresh.gguf"));
  auto m = parse_download_manifest(test::read_file(download_manifest_path(path.parent_path()))).value();
  EXPECT_TRUE(m.completed);
  EXPECT_EQ(m.artifacts.at(0).expected_bytes, 300000u);
  // No lock or validator file is left beside a finished download.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  // The two entries are the model and the manifest.
  EXPECT_EQ(entries, 2u);

  // Run again on the complete file: only the size probe, no GET.
  server_->clear_log();
  // The task is Completed by now and is put back to Downloading, so the second run has a live task
  // whose 300000 bytes are already on disk.
  state_.update_task("dl-fresh.gguf", [](DownloadTask& x) { x.status = DownloadStatus::Downloading; });
  run("fresh.gguf");
  EXPECT_EQ(task("fresh.gguf").status, DownloadStatus::Completed);
  EXPECT_TRUE(gets("fresh.gguf").empty());
}

TEST_F(SingleTransfer, ASiblingStillDownloadingKeepsTheManifestUnsealed) {
  server_->add_file("first.gguf", {{"size", 200000}, {"gguf", true}});
  server_->add_file("second.gguf", {{"size", 300000}, {"gguf", true}});
  fs::path first = add_task("first.gguf");
  fs::path second = add_task("second.gguf");
  fs::path dir = first.parent_path();
  ASSERT_TRUE(write_download_manifest(dir, {{"first.gguf", 0}, {"second.gguf", 0}}).ok());
  // The second file must be left unfinished before the first one completes, or the manifest could
  // be sealed too early for the check below.
  partial("second.gguf", 120000);

  run("first.gguf");
  ASSERT_EQ(task("first.gguf").status, DownloadStatus::Completed);
  auto m = parse_download_manifest(test::read_file(download_manifest_path(dir))).value();
  EXPECT_FALSE(m.completed);
  // The broken attempt leaves second.gguf's entry at size 0 and unfinished. Its 300000 appears
  // only after its own run completes, and only then does the manifest as a whole count as
  // completed.
  EXPECT_EQ(m.artifacts, (std::vector<ManifestArtifact>{{"first.gguf", 200000, true}, {"second.gguf", 0, false}}));

  run("second.gguf");
  ASSERT_EQ(task("second.gguf").status, DownloadStatus::Completed);
  m = parse_download_manifest(test::read_file(download_manifest_path(dir))).value();
  EXPECT_TRUE(m.completed);
  EXPECT_EQ(m.artifacts, (std::vector<ManifestArtifact>{{"first.gguf", 200000, true}, {"second.gguf", 300000, true}}));
}

TEST_F(SingleTransfer, LargerLocalFileIsReplaced) {
  server_->add_file("large.bin", {{"size", 5000}});
  fs::path path = add_task("large.bin");
  // At 9000 bytes the local file cannot be a beginning of the 5000-byte remote one, so there is
  // nothing to resume from.
  test::write_file(path, std::string(9000, 'x'));
  run("large.bin");
  EXPECT_EQ(task("large.bin").status, DownloadStatus::Completed);
  EXPECT_EQ(task("large.bin").total_bytes, 5000u);
  EXPECT_EQ(sha256_file(path), server_->sha256("large.bin"));
  auto g = gets("large.bin");
  ASSERT_EQ(g.size(), 1u);
  // An empty range shows that the file was asked for whole, not from byte 9000.
  EXPECT_EQ(g[0].range, "");
}

TEST_F(SingleTransfer, ResumeSendsRangeWithTheValidatorOfThePartialBytes) {
  server_->add_file("resume.bin", {{"size", 400000}});
  fs::path path = add_task("resume.bin");
  partial("resume.bin", 150000);
  EXPECT_EQ(fs::file_size(path), 150000u);
  run("resume.bin");
  expect_complete("resume.bin", path);
  auto g = gets("resume.bin");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].range, "bytes=150000-");
  // The tag was stored beside the partial file by the first attempt. If-Range makes the server
  // send the rest only while its file still carries that tag, so bytes of two versions are never
  // joined.
  EXPECT_EQ(g[0].if_range, "\"v0-400000\"");
  EXPECT_EQ(g[0].status, 206);
}

TEST_F(SingleTransfer, FullAnswerToARangedRequestRestartsFromZero) {
  struct Case {
    const char* name;
    nlohmann::json change;  // applied between the broken attempt and the resume
  };
  const Case cases[] = {
      {"changed.bin", {{"version", 1}}},        // new version: If-Range fails, server sends it whole
      {"ignored.bin", {{"ignore_range", true}}},  // server ignores Range
  };
  for (const auto& c : cases) {
    server_->add_file(c.name, {{"size", 300000}});
    fs::path path = add_task(c.name);
    partial(c.name, 100000);
    server_->patch_file(c.name, c.change);
    run(c.name);
    EXPECT_EQ(task(c.name).status, DownloadStatus::Completed) << c.name;
    // A 200 answer starts at byte 0. Appended to the 100000 bytes on disk it would give a
    // 400000-byte file, which the hash comparison would catch.
    EXPECT_EQ(sha256_file(path), server_->sha256(c.name)) << c.name;
    auto g = gets(c.name);
    // One GET means the full answer is used as it comes, not dropped and requested again.
    ASSERT_EQ(g.size(), 1u) << c.name;
    EXPECT_EQ(g[0].status, 200) << c.name;
  }
}

TEST_F(SingleTransfer, ACutShortRangeAnswerIsNotTheWholeFile) {
  // The server sends at most 100000 bytes per range: each run ends short of
  // the total its Content-Range names, and the next resumes from there.
  server_->add_file("capped.bin", {{"size", 300000}, {"range_cap", 100000}});
  fs::path path = add_task("capped.bin");
  partial("capped.bin", 50000);
  // 50000 bytes on disk plus a capped answer of 100000 gives the 150000 named in the message.
  run("capped.bin");
  EXPECT_EQ(task("capped.bin").status, DownloadStatus::Failed);
  EXPECT_EQ(task("capped.bin").error_message.value_or(""),
            "下载未完成（本地 150000 / 预期 300000 字节），可点「继续下载」续传");
  EXPECT_EQ(task("capped.bin").total_bytes, 300000u);
  run("capped.bin");
  // The second run reaches 250000 bytes, and this one fetches the last 50000.
  run("capped.bin");
  expect_complete("capped.bin", path);
  auto g = gets("capped.bin");
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[2].range, "bytes=250000-");
}

TEST_F(SingleTransfer, ALocalFileLongerThanTheServersIsReplacedAfterRecovery) {
  // The first size probe fails, so the resume is sent and refused; the
  // recovery's probe then finds the server's copy shorter than the file.
  struct Case {
    const char* name;
    nlohmann::json refusal;  // how the ranged request is refused
    int status;
  };
  const Case cases[] = {
      {"past-end.bin", nlohmann::json::object(), 416},
      {"mirror404.bin", {{"range_404_next", 1}}, 404},
  };
  for (const auto& c : cases) {
    // The two 503 answers are used up by the first probe, which sends a HEAD and then a ranged
    // GET. It learns no size, so the 9000-byte file is not yet known to be too long.
    nlohmann::json spec = {{"size", 5000}, {"force_status", 503}, {"force_status_times", 2}};
    // The 416 case adds nothing here: a range starting at 9000 lies past the end of a 5000-byte
    // file and is refused anyway.
    spec.update(c.refusal);
    server_->add_file(c.name, spec);
    fs::path path = add_task(c.name);
    test::write_file(path, std::string(9000, 'x'));
    run(c.name);
    expect_complete(c.name, path);
    EXPECT_EQ(task(c.name).total_bytes, 5000u) << c.name;
    auto g = gets(c.name);
    // One refused resume and one whole download; gets() hides the probes before and between them.
    ASSERT_EQ(g.size(), 2u) << c.name;
    EXPECT_EQ(g[0].range, "bytes=9000-") << c.name;
    EXPECT_EQ(g[0].status, c.status) << c.name;
    EXPECT_EQ(g[1].range, "") << c.name;
  }
}

TEST_F(SingleTransfer, NotFoundOnResumeRetriesOnceWithoutRange) {
  server_->add_file("r404.bin", {{"size", 200000}});
  fs::path path = add_task("r404.bin");
  partial("r404.bin", 50000);
  // Set only after the partial file exists. HEAD still answers the size probe, so the single 404
  // is left for the resume request.
  server_->patch_file("r404.bin", {{"range_404_next", 1}});
  run("r404.bin");
  EXPECT_EQ(task("r404.bin").status, DownloadStatus::Completed);
  EXPECT_EQ(sha256_file(path), server_->sha256("r404.bin"));
  auto g = gets("r404.bin");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].range, "bytes=50000-");
  EXPECT_EQ(g[0].status, 404);
  EXPECT_EQ(g[1].range, "");
  // The whole file is sent, so the 50000 bytes kept from before have to be overwritten, not
  // extended.
  EXPECT_EQ(g[1].status, 200);
}

TEST_F(SingleTransfer, RepeatedErrorStatusesFailWithTheirTexts) {
  struct Case {
    const char* name;
    int partial_bytes;  // 0: fresh download
    int status;
    const char* error_start;
    // Body requests expected in the run, counting the one retry.
    std::size_t gets;
  };
  const Case cases[] = {
      // 404 on resume, then 404 again on the retry without Range.
      {"again404.bin", 40000, 404, "HTTP错误: 404 Not Found — http://127.0.0.1:", 2},
      // 416 even on a fresh request uses the one retry, then fails.
      {"always416.bin", 0, 416, "HTTP 416：断点与服务器不一致。若反复出现", 2},
      {"forbidden.bin", 0, 403, "HTTP错误: 403 Forbidden — ", 1},
  };
  for (const auto& c : cases) {
    server_->add_file(c.name, {{"size", 100000}});
    fs::path path = add_task(c.name);
    if (c.partial_bytes > 0) partial(c.name, c.partial_bytes);
    // Forced only now, because partial() needs a server that still answers. The status hits the
    // size probe too, yet the body request is still sent: a failed probe alone does not end the
    // run.
    server_->patch_file(c.name, {{"force_status", c.status}});
    run(c.name);
    DownloadTask t = task(c.name);
    EXPECT_EQ(t.status, DownloadStatus::Failed) << c.name;
    // Only the start is compared, since the text can go on with a URL whose port changes from run
    // to run.
    EXPECT_EQ(t.error_message.value_or("").rfind(c.error_start, 0), 0u) << c.name << ": " << t.error_message.value_or("");
    EXPECT_EQ(gets(c.name).size(), c.gets) << c.name;
  }
}

TEST_F(SingleTransfer, ShortBodiesFailWithTheBytesPresent) {
  // The connection ends cleanly one byte early (no length to tell); the probe knows the size.
  server_->add_file("short.bin", {{"size", 70000}, {"no_length", true}, {"close_after", 69999}});
  add_task("short.bin");
  run("short.bin");
  EXPECT_EQ(task("short.bin").error_message.value_or(""), "下载未完成（本地 69999 / 预期 70000 字节），可点「继续下载」续传");

  // An empty body does not count as a finished download; the message then gives 1 as the expected
  // size.
  server_->add_file("empty.bin", {{"size", 0}, {"no_length", true}});
  add_task("empty.bin");
  run("empty.bin");
  EXPECT_EQ(task("empty.bin").error_message.value_or(""), "下载未完成（本地 0 / 预期 1 字节），可点「继续下载」续传");
}

TEST_F(SingleTransfer, StalledConnectionEndsWithTheInterruptedText) {
  // The server goes quiet without closing the connection, so the attempt ends only when the
  // client's own timeout gives up on it.
  server_->add_file("stall.bin", {{"size", 200000}, {"stall_after", 60000}, {"stall_after_times", 1}});
  fs::path path = add_task("stall.bin");
  run("stall.bin");
  DownloadTask t = task("stall.bin");
  EXPECT_EQ(t.status, DownloadStatus::Failed);
  EXPECT_EQ(t.error_message.value_or("").rfind("传输中断: ", 0), 0u) << t.error_message.value_or("");
  EXPECT_EQ(fs::file_size(path), 60000u);
  run("stall.bin");  // the next attempt resumes and finishes
  EXPECT_EQ(task("stall.bin").status, DownloadStatus::Completed);
  EXPECT_EQ(sha256_file(path), server_->sha256("stall.bin"));
}

TEST_F(SingleTransfer, PauseAndCancelAbortATransferInProgress) {
  // A client that would wait a minute on the stall: only the stop check can end it.
  state_ = DownloadManagerState(DownloadClientConfig{});
  for (const bool cancel : {false, true}) {
    std::string name = cancel ? "cancel.bin" : "pause.bin";
    server_->add_file(name, {{"size", 500000}, {"stall_after", 100000}});
    fs::path path = add_task(name);
    // The transfer is called directly, so the test itself sets the status that the pause below
    // changes.
    state_.update_task("dl-" + name, [](DownloadTask& t) { t.status = DownloadStatus::Downloading; });
    std::thread runner([&] { run(name); });
    // 100000 is where the server stalls, so from here no further bytes arrive and the stop has to
    // be noticed without them.
    ASSERT_TRUE(eventually([&] { return fs::exists(path) && fs::file_size(path) >= 100000; }));
    if (cancel) {
      // Cancelling is modelled by removing the task from the map, pausing by changing its status.
      // The running transfer has to notice either one.
      state_.with_tasks_write([&](DownloadTaskMap& m) { m.erase("dl-" + name); });
    } else {
      state_.update_task("dl-" + name, [](DownloadTask& t) { t.status = DownloadStatus::Paused; });
    }
    runner.join();
    if (cancel) {
      EXPECT_FALSE(state_.find_task("dl-" + name).has_value());
    } else {
      EXPECT_EQ(task(name).status, DownloadStatus::Paused);
      // A pause is not a failure: the status stays as it was set and no error text is added.
      EXPECT_FALSE(task(name).error_message.has_value());
    }
    EXPECT_EQ(fs::file_size(path), 100000u) << name;  // every byte received so far stays
  }
}

TEST_F(SingleTransfer, PauseBetweenChunksThenResumeWithRange) {
  // At 400000 bytes a second the whole file takes about a second, which leaves time to pause in
  // the middle.
  server_->add_file("slow.bin", {{"size", 400000}, {"rate", 400000}});
  fs::path path = add_task("slow.bin");
  state_.update_task("dl-slow.bin", [](DownloadTask& t) { t.status = DownloadStatus::Downloading; });
  std::thread runner([&] { run("slow.bin"); });
  ASSERT_TRUE(eventually([&] { return fs::exists(path) && fs::file_size(path) > 0; }));
  state_.update_task("dl-slow.bin", [](DownloadTask& t) { t.status = DownloadStatus::Paused; });
  runner.join();
  // How much arrives before the pause differs between runs, so the expected range is built from
  // the size found on disk.
  std::uint64_t kept = fs::file_size(path);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 400000u);
  server_->clear_log();
  server_->patch_file("slow.bin", {{"rate", nullptr}});
  // Paused is the status that stops a transfer, so it has to be changed before the file can be
  // resumed.
  state_.update_task("dl-slow.bin", [](DownloadTask& t) { t.status = DownloadStatus::Downloading; });
  run("slow.bin");
  EXPECT_EQ(task("slow.bin").status, DownloadStatus::Completed);
  EXPECT_EQ(sha256_file(path), server_->sha256("slow.bin"));
  auto g = gets("slow.bin");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].range, "bytes=" + std::to_string(kept) + "-");
}

TEST_F(SingleTransfer, ProgressIsPublishedWhileTheBodyArrives) {
  server_->add_file("progress.bin", {{"size", 600000}, {"rate", 300000}});
  add_task("progress.bin");
  std::thread runner([&] { run("progress.bin"); });
  // All the conditions must hold in one copy of the task, so the bytes, speed, total and remaining
  // time are shown together. At 300000 bytes a second the body lasts about two seconds.
  bool seen = eventually([&] {
    DownloadTask t = task("progress.bin");
    return t.status != DownloadStatus::Completed && t.downloaded_bytes > 0 && t.speed_bytes_per_sec > 0 &&
           t.total_bytes == 600000 && t.eta_seconds.has_value();
  });
  runner.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(task("progress.bin").status, DownloadStatus::Completed);
  // The speed goes back to 0 once the download is over.
  EXPECT_EQ(task("progress.bin").speed_bytes_per_sec, 0);
}

TEST_F(SingleTransfer, BadGgufHeaderFails) {
  // All 1000 bytes arrive, so the failure comes from the check of the header and not from a short
  // body.
  server_->add_file("bad.gguf", {{"size", 1000}, {"bad_magic", true}});
  add_task("bad.gguf");
  run("bad.gguf");
  EXPECT_EQ(task("bad.gguf").status, DownloadStatus::Failed);
  EXPECT_EQ(task("bad.gguf").error_message.value_or(""), "文件头不是有效 GGUF（可能损坏）。请删除后重新下载或换镜像。");
}

TEST_F(SingleTransfer, RedirectsAreFollowedOnlyToAllowedHosts) {
  server_->add_file("target.bin", {{"size", 3000}});
  // Both redirects use the same port and path, so the host alone decides which one is followed.
  std::string port = std::to_string(server_->port());
  server_->add_file("to-allowed.bin", {{"size", 3000}, {"redirect_to", "http://localhost:" + port + "/files/target.bin"}});
  server_->add_file("to-other.bin", {{"size", 3000}, {"redirect_to", "http://127.0.0.2:" + port + "/files/target.bin"}});

  fs::path ok = add_task("to-allowed.bin");
  run("to-allowed.bin");
  EXPECT_EQ(task("to-allowed.bin").status, DownloadStatus::Completed);
  // The local file keeps the task's name, but its content is that of the redirect's target.
  EXPECT_EQ(sha256_file(ok), server_->sha256("target.bin"));

  server_->clear_log();
  fs::path refused = add_task("to-other.bin");
  run("to-other.bin");
  EXPECT_EQ(task("to-other.bin").status, DownloadStatus::Failed);
  EXPECT_EQ(task("to-other.bin").error_message.value_or(""), "下载地址不在允许的 Hub 镜像域名内，已中止（防 SSRF）");
  // The redirect is refused before its target is contacted, and no local file is created for it.
  EXPECT_TRUE(server_->requests_for("target.bin").empty());
  EXPECT_FALSE(fs::exists(refused));
}

TEST_F(SingleTransfer, RefusedUrlMakesNoRequest) {
  add_task("x.bin", "http://127.0.0.2:" + std::to_string(server_->port()) + "/files/x.bin");
  run("x.bin");
  EXPECT_EQ(task("x.bin").error_message.value_or(""), "下载地址不在允许的 Hub 镜像域名内，已中止（防 SSRF）");
  // The whole log is checked and not just gets(), so a size probe would fail the test as well.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SingleTransfer, AFileLockedByAnotherWriterIsLeftAlone) {
  server_->add_file("locked.bin", {{"size", 3000}});
  fs::path path = add_task("locked.bin");
  // The lock file lies beside the target, and no download has created the folder yet.
  fs::create_directories(path.parent_path());
  // A second lock object in the same process is enough to count as another writer.
  PartialFileLock other;
  auto taken = other.try_lock(path);
  // Two things are checked: the attempt met no error, and it obtained the lock.
  ASSERT_TRUE(taken.ok() && *taken);
  run("locked.bin");
  EXPECT_EQ(task("locked.bin").status, DownloadStatus::Failed);
  EXPECT_NE(task("locked.bin").error_message.value_or("").find("另一个下载正在写入此文件"), std::string::npos);
  // The lock is tried before the server is contacted, so a refused download sends nothing, not
  // even a probe.
  EXPECT_TRUE(server_->requests_for("locked.bin").empty());
  other.unlock();
  // The refusal leaves nothing behind that blocks the task: the same one completes once the lock
  // is free.
  run("locked.bin");
  EXPECT_EQ(task("locked.bin").status, DownloadStatus::Completed);
}

TEST_F(SingleTransfer, ALockFileThatCannotBeCreatedSaysWhy) {
  server_->add_file("blocked.bin", {{"size", 3000}});
  fs::path path = add_task("blocked.bin");
  // A folder where the lock file belongs: opening it for writing fails even for root.
  fs::path lock_path = path.parent_path() / ".blocked.bin.norvix-lock";
  // This creates the models folder as well, so the lock file's own path is the only obstacle.
  fs::create_directories(lock_path);
  run("blocked.bin");
  EXPECT_EQ(task("blocked.bin").status, DownloadStatus::Failed);
  EXPECT_EQ(task("blocked.bin").error_message.value_or(""), "无法创建下载锁文件: " + lock_path.string() + ": Is a directory");
  EXPECT_TRUE(server_->requests_for("blocked.bin").empty());
}

TEST_F(SingleTransfer, AFileThatCannotBeOpenedNamesItsPath) {
  server_->add_file("taken.bin", {{"size", 3000}});
  fs::path path = add_task("taken.bin");
  // The lock file beside it can still be created, so the run gets as far as opening the file
  // itself.
  fs::create_directories(path);  // a folder where the file belongs
  run("taken.bin");
  EXPECT_EQ(task("taken.bin").status, DownloadStatus::Failed);
  EXPECT_EQ(task("taken.bin").error_message.value_or(""), "打开文件失败: " + path.string() + ": Is a directory");
}

TEST_F(SingleTransfer, MissingTaskEndsSilently) {
  // No task was registered under this name. The run must return without sending a request or
  // adding a task of its own.
  run("never-added.bin");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(state_.find_task("dl-never-added.bin").has_value());
}

}  // namespace
}  // namespace norvix
