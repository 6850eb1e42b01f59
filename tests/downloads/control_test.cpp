/*
 * Drives the download controls against a local file server: start, pause, resume, cancel, listing,
 * cleanup and shutdown. Starting a task hands the transfer to the background, so tests wait for
 * idle before they read the final status, and skip that wait where the call itself must have done
 * the work. Listing is not a plain read: it compares stopped and finished tasks with the bytes on
 * disk, changes their status, and queues size probes whose answers count at a later listing.
 * Server switches such as stall, hold and forced status keep a transfer or probe at a known point.
 */
#include "downloads/control.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "download_test_util.h"
#include "downloads/manifest.h"
#include "support/download_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using test::DownloadFixture;
using test::eventually;
using test::sha256_file;
using test::TempDir;

// Each test works on the fixture's state and temporary folder, with task files placed under "lib".
class DownloadControl : public test::WithFileServer {
 protected:

  // Registers a task and returns a reference to the copy in tasks_, not to the one in the state. A
  // test that edits the returned task must call add_task again for the edit to count. The file
  // itself is not created. A total of 0 stands for an unknown size.
  DownloadTask& add(const std::string& id, const std::string& name, DownloadStatus status = DownloadStatus::Pending,
                    std::uint64_t total = 0, std::uint64_t created_at = 1) {
    DownloadTask t = test::single_task(id, server_->url(name), (tmp_ / "lib" / name).string());
    t.status = status;
    t.total_bytes = total;
    t.created_at = created_at;
    state_.add_task(t);
    tasks_[id] = t;
    return tasks_[id];
  }
  fs::path path_of(const std::string& name) { return tmp_ / "lib" / name; }
  DownloadTask task(const std::string& id) { return state_.find_task(id).value(); }
  // Waits for background size probes as well as transfers. The result must be asserted, since the
  // wait gives up after 60 seconds.
  bool idle() { return state_.wait_idle(std::chrono::seconds(60)); }
  std::vector<std::string> queue_ids() {
    std::vector<std::string> ids;
    for (const auto& t : get_download_queue(state_)) ids.push_back(t.id);
    return ids;
  }

  // Copies as they were when added; use task() to see the current status.
  std::map<std::string, DownloadTask> tasks_;
};

TEST_F(DownloadControl, StartRunsTheTransferAndLeavesTheInFlightSet) {
  auto missing = start_download(state_, "dl-none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), AppError::not_found("任务不存在: dl-none"));

  server_->add_file("c1.bin", {{"size", 120000}});
  add("dl-c1", "c1.bin");
  ASSERT_TRUE(start_download(state_, "dl-c1").ok());
  // Read before the wait for idle: the start time is set by the call, not by the end of the
  // transfer.
  EXPECT_TRUE(task("dl-c1").started_at.has_value());
  ASSERT_TRUE(idle());
  EXPECT_EQ(task("dl-c1").status, DownloadStatus::Completed);
  EXPECT_EQ(sha256_file(path_of("c1.bin")), server_->sha256("c1.bin"));
  // The in-flight set holds the ids with a running transfer, so it must be empty once the work is
  // done.
  EXPECT_TRUE(state_.with_in_flight_write([](std::set<std::string>& s) { return s.empty(); }));

  // A Completed task is not started again.
  server_->clear_log();
  // The call still succeeds for a finished task; the empty request log is what shows that nothing
  // ran.
  ASSERT_TRUE(start_download(state_, "dl-c1").ok());
  ASSERT_TRUE(idle());
  EXPECT_TRUE(server_->requests_for("c1.bin").empty());
}

TEST_F(DownloadControl, DuplicateStartSpawnsNoSecondTransfer) {
  state_ = DownloadManagerState(DownloadClientConfig{});
  // The stall after 20000 of 300000 bytes keeps the first transfer in flight while the second
  // start and the resume are tried.
  server_->add_file("c2.bin", {{"size", 300000}, {"stall_after", 20000}});
  add("dl-c2", "c2.bin");
  ASSERT_TRUE(start_download(state_, "dl-c2").ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(path_of("c2.bin")) && fs::file_size(path_of("c2.bin")) >= 20000; }));
  ASSERT_TRUE(start_download(state_, "dl-c2").ok());
  EXPECT_TRUE(resume_download(state_, "dl-c2").ok());  // Downloading: nothing to do
  cancel_download(state_, "dl-c2");
  ASSERT_TRUE(idle());
  std::size_t gets = 0;
  // Counts GET requests alone, because a size query by HEAD would also be in the log. A second
  // transfer would show up as a second GET.
  for (const auto& r : server_->requests_for("c2.bin")) gets += r.method == "GET" ? 1 : 0;
  EXPECT_EQ(gets, 1u);
  EXPECT_FALSE(state_.find_task("dl-c2").has_value());
  // Cancelling drops the task but leaves its partial file for a later download.
  EXPECT_TRUE(fs::exists(path_of("c2.bin")));
}

// A cancelled task's transfer lets go of the partial file before the cancel
// answers: a new task for the same file, started at once, takes it over and
// continues from the bytes on disk instead of failing on the file's lock.
TEST_F(DownloadControl, ANewTaskRightAfterACancelContinuesTheSameFile) {
  // Without a short idle time-out only the stop check ends the stalled transfer.
  state_ = DownloadManagerState(DownloadClientConfig{});
  // The stall applies to one request, so the second task can fetch the remaining 260000 bytes
  // without stopping at the same point.
  server_->add_file("c5.bin", {{"size", 300000}, {"stall_after", 40000}, {"stall_after_times", 1}});
  add("dl-c5", "c5.bin");
  ASSERT_TRUE(start_download(state_, "dl-c5").ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(path_of("c5.bin")) && fs::file_size(path_of("c5.bin")) >= 40000; }));
  cancel_download(state_, "dl-c5");
  // There is deliberately no wait for idle before this check: the cancel must itself have waited
  // for the transfer to end.
  EXPECT_TRUE(state_.with_in_flight_write([](std::set<std::string>& s) { return s.empty(); }));

  server_->clear_log();
  add("dl-c5-again", "c5.bin");
  ASSERT_TRUE(start_download(state_, "dl-c5-again").ok());
  ASSERT_TRUE(idle());
  EXPECT_EQ(task("dl-c5-again").status, DownloadStatus::Completed) << task("dl-c5-again").error_message.value_or("");
  EXPECT_EQ(sha256_file(path_of("c5.bin")), server_->sha256("c5.bin"));
  // One request from byte 40000 is enough to show the resume. A finished file with the right hash
  // alone could also come from a full new download.
  bool ranged = false;
  for (const auto& r : server_->requests_for("c5.bin")) ranged = ranged || r.range == "bytes=40000-";
  EXPECT_TRUE(ranged);
}

TEST_F(DownloadControl, ResumeRightAfterPauseIsNotLost) {
  // The limited rate leaves time to pause while bytes are still arriving.
  server_->add_file("c3.bin", {{"size", 400000}, {"rate", 400000}});
  add("dl-c3", "c3.bin");
  ASSERT_TRUE(start_download(state_, "dl-c3").ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(path_of("c3.bin")) && fs::file_size(path_of("c3.bin")) > 0; }));
  pause_download(state_, "dl-c3");
  // No wait between the two calls, so the paused transfer may still be winding down when the
  // resume comes. The resume must still lead to a finished file.
  ASSERT_TRUE(resume_download(state_, "dl-c3").ok());
  ASSERT_TRUE(idle());
  EXPECT_EQ(task("dl-c3").status, DownloadStatus::Completed) << task("dl-c3").error_message.value_or("");
  EXPECT_EQ(sha256_file(path_of("c3.bin")), server_->sha256("c3.bin"));
}

TEST_F(DownloadControl, StartFindsBytesCompleteOnlyAtTheExactSize) {
  // The server refuses this file with 403, so a Completed status can come only from the 5000 bytes
  // already on disk.
  server_->add_file("c4.bin", {{"size", 5000}, {"force_status", 403}});
  add("dl-exact", "c4.bin", DownloadStatus::Failed, 5000);
  test::write_file(path_of("c4.bin"), std::string(5000, 'x'));
  ASSERT_TRUE(write_download_manifest(path_of("c4.bin").parent_path(), {{"c4.bin", 0}}).ok());
  ASSERT_TRUE(start_download(state_, "dl-exact").ok());
  // Checked without waiting for idle: the start itself finds the file complete, marks the task and
  // seals the manifest.
  EXPECT_EQ(task("dl-exact").status, DownloadStatus::Completed);
  EXPECT_TRUE(parse_download_manifest(test::read_file(download_manifest_path(path_of("c4.bin").parent_path())))
                  ->completed);

  // 100 bytes short of a known size is not complete: a transfer runs (and here fails).
  add("dl-short", "c4.bin", DownloadStatus::Failed, 5100);
  ASSERT_TRUE(start_download(state_, "dl-short").ok());
  ASSERT_TRUE(idle());
  EXPECT_EQ(task("dl-short").status, DownloadStatus::Failed);
  // The 403 in the message proves that the server was really asked.
  EXPECT_NE(task("dl-short").error_message.value_or("").find("403"), std::string::npos);
}

TEST_F(DownloadControl, AMissingFileIsNeverCompleteOnARecordedCount) {
  server_->add_file("c5.bin", {{"size", 5000}, {"force_status", 403}});
  DownloadTask& t = add("dl-stale", "c5.bin", DownloadStatus::Paused, 5000);
  t.downloaded_bytes = 5000;  // recorded earlier; the file is gone since
  // Puts the edited copy into the state; without this the recorded count would stay 0 there and
  // the test would prove nothing.
  state_.add_task(t);
  // The count equals the total, 5000 of 5000, yet the listing must look at the disk and leave the
  // task Paused.
  for (const auto& listed : get_download_tasks(state_)) EXPECT_EQ(listed.status, DownloadStatus::Paused);
  ASSERT_TRUE(start_download(state_, "dl-stale").ok());
  ASSERT_TRUE(idle());
  EXPECT_EQ(task("dl-stale").status, DownloadStatus::Failed);  // a transfer ran instead
}

TEST_F(DownloadControl, AOneFileBundleRunsAsASingleFile) {
  server_->add_file("one.bin", {{"size", 2000}});
  DownloadTask& t = add("dl-one", "one.bin");
  // The task's own path is the file, the same as the entry's path, and not a folder as for a
  // bundle of several files.
  t.bundle_files = std::vector<DownloadBundleFile>{{server_->url("one.bin"), path_of("one.bin").string(), 2000}};
  state_.add_task(t);
  ASSERT_TRUE(start_download(state_, "dl-one").ok());
  ASSERT_TRUE(idle());
  EXPECT_EQ(task("dl-one").status, DownloadStatus::Completed);
  EXPECT_EQ(sha256_file(path_of("one.bin")), server_->sha256("one.bin"));
}

TEST_F(DownloadControl, PauseResumeCancelOnIdleTasks) {
  add("dl-paused", "x.bin", DownloadStatus::Paused);
  add("dl-pending", "y.bin", DownloadStatus::Pending);
  add("dl-done", "z.bin", DownloadStatus::Completed, 0);
  // The listing at the end drops a Completed task whose file is gone, so the file must exist for
  // dl-done to stay listed.
  test::write_file(path_of("z.bin"), "done");
  pause_download(state_, "dl-paused");
  // Pausing acts on a running download: a Pending task stays Pending, and an unknown id is ignored
  // without an error.
  pause_download(state_, "dl-pending");
  pause_download(state_, "dl-none");
  EXPECT_EQ(task("dl-paused").status, DownloadStatus::Paused);
  EXPECT_EQ(task("dl-pending").status, DownloadStatus::Pending);
  auto missing = resume_download(state_, "dl-none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "任务不存在: dl-none");

  cancel_download(state_, "dl-done");  // a Completed task stays, out of the queue
  cancel_download(state_, "dl-pending");
  EXPECT_TRUE(state_.find_task("dl-done").has_value());
  EXPECT_FALSE(state_.find_task("dl-pending").has_value());
  // The queue leaves out the finished task, while the full listing below still shows it.
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{"dl-paused"}));
  bool listed = false;
  for (const auto& t : get_download_tasks(state_)) listed |= t.id == "dl-done";
  EXPECT_TRUE(listed);
}

TEST_F(DownloadControl, CleanupProgressAndOrdering) {
  add("dl-a", "a.bin", DownloadStatus::Completed, 0, 10);
  add("dl-b", "b.bin", DownloadStatus::Completed, 0, 30);
  add("dl-p", "p.bin", DownloadStatus::Paused, 0, 20);
  add("dl-f", "f.bin", DownloadStatus::Failed, 0, 20);
  // Without these files the listing would remove both Completed tasks before their order could be
  // checked.
  test::write_file(path_of("a.bin"), "done");
  test::write_file(path_of("b.bin"), "done");
  std::vector<std::string> order;
  for (const auto& t : get_download_tasks(state_)) order.push_back(t.id);
  EXPECT_EQ(order, (std::vector<std::string>{"dl-b", "dl-f", "dl-p", "dl-a"}));  // newest first, map order on ties

  auto p = get_download_progress(state_, "dl-p");
  ASSERT_TRUE(p.has_value());
  // The total is 0 here, so progress must come out as 0 and not as the result of a division by
  // zero.
  EXPECT_EQ(p->progress, 0.0);
  EXPECT_FALSE(get_download_progress(state_, "dl-none").has_value());
  EXPECT_FALSE(get_download_task(state_, "dl-none").has_value());

  EXPECT_EQ(cleanup_completed_downloads(state_), 2u);
  // The queue keeps the order in which tasks were added, p before f, unlike the listing above,
  // which puts f first on equal times.
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{"dl-p", "dl-f"}));
}

TEST_F(DownloadControl, ListingHealsStoppedTasks) {
  server_->add_file("h-known.gguf", {{"size", 64}, {"gguf", true}});
  server_->add_file("h-unsized.gguf", {{"size", 64}, {"gguf", true}});
  // A task whose bytes are complete on disk and whose size the server confirms.
  add("dl-known", "h-known.gguf", DownloadStatus::Downloading, 64);
  add("dl-probed", "h-unsized.gguf", DownloadStatus::Paused, 0);
  // Without a reachable server no exact size is known: never marked complete.
  DownloadTask& offline = add("dl-offline", "h-offline.gguf", DownloadStatus::Downloading, 0);
  // Nothing is expected to answer at this address, so the size probe fails and the total stays
  // unknown.
  offline.url = "http://127.0.0.2:1/files/h-offline.gguf";
  state_.add_task(offline);
  // This task and the next both have 10 of 1000 bytes. The one marked Downloading has no transfer
  // behind it and becomes Failed; the Paused one is a normal state and stays.
  add("dl-short", "h-short.bin", DownloadStatus::Downloading, 1000);
  add("dl-paused", "h-paused.bin", DownloadStatus::Paused, 1000);
  add("dl-bad", "h-bad.gguf", DownloadStatus::Paused, 64);
  // 4 bytes of magic and 60 zero bytes make exactly the 64 bytes the tasks and the server give as
  // the size.
  std::string header = std::string("GGUF") + std::string(60, '\0');
  test::write_file(path_of("h-known.gguf"), header);
  test::write_file(path_of("h-unsized.gguf"), header);
  test::write_file(path_of("h-offline.gguf"), header);
  test::write_file(path_of("h-short.bin"), std::string(10, 'x'));
  test::write_file(path_of("h-paused.bin"), std::string(10, 'x'));
  // The right length with a wrong header: size alone does not make a GGUF file complete.
  test::write_file(path_of("h-bad.gguf"), std::string(64, 'x'));

  // The first listing settles what is known already and queues probes for the unknown sizes.
  get_download_tasks(state_);
  EXPECT_EQ(task("dl-known").status, DownloadStatus::Completed);
  // The size only the server knows is learned in the background, then counts.
  EXPECT_EQ(task("dl-probed").status, DownloadStatus::Paused);
  ASSERT_TRUE(idle());
  // The probe only stores the size; it takes another listing to compare it with the file and mark
  // the task Completed.
  get_download_tasks(state_);
  EXPECT_EQ(task("dl-probed").status, DownloadStatus::Completed);
  EXPECT_EQ(task("dl-probed").total_bytes, 64u);
  EXPECT_EQ(task("dl-offline").status, DownloadStatus::Failed);
  EXPECT_EQ(task("dl-offline").error_message.value_or(""), "下载已中断（未在传输中），请点击「继续下载」从断点续传。");
  EXPECT_EQ(task("dl-short").status, DownloadStatus::Failed);
  EXPECT_EQ(task("dl-paused").status, DownloadStatus::Paused);
  EXPECT_EQ(task("dl-bad").status, DownloadStatus::Failed);
  EXPECT_EQ(task("dl-bad").error_message.value_or(""),
            "本地已达 100% 但 GGUF 文件头无效（可能末尾未写完）。请点击「继续下载」或删除后重下。");
}

TEST_F(DownloadControl, ListingAnswersWhileTheSizeProbeWaitsOnTheServer) {
  state_ = DownloadManagerState(DownloadClientConfig{});  // no idle time-out while the probe is held
  server_->add_file("held.gguf", {{"size", 64}, {"gguf", true}, {"hold", true}});
  // A total of 0 with bytes on disk is what makes the listing queue a probe.
  add("dl-held", "held.gguf", DownloadStatus::Paused, 0);
  test::write_file(path_of("held.gguf"), std::string("GGUF") + std::string(60, '\0'));

  // The first listing queues one probe and answers; so does every listing
  // while that probe waits for the server.
  get_download_tasks(state_);
  // Waits until the probe has reached the server, so that the listings below really run while it
  // is pending.
  ASSERT_TRUE(eventually([&] { return server_->held() == std::vector<std::string>{"HEAD /files/held.gguf"}; }));
  for (int i = 0; i < 3; ++i) {
    for (const auto& t : get_download_tasks(state_)) EXPECT_EQ(t.status, DownloadStatus::Paused);
  }
  // Still a single held request after three more listings: a pending probe is not queued again.
  EXPECT_EQ(server_->held(), std::vector<std::string>{"HEAD /files/held.gguf"});

  server_->patch_file("held.gguf", {{"hold", false}});
  ASSERT_TRUE(idle());
  get_download_tasks(state_);
  EXPECT_EQ(task("dl-held").status, DownloadStatus::Completed);
  EXPECT_EQ(task("dl-held").total_bytes, 64u);
  // Probed once: later listings ask no more.
  get_download_tasks(state_);
  // Covers every listing in this test: the size came from one HEAD, and no file body was
  // requested.
  ASSERT_EQ(server_->requests_for("held.gguf").size(), 1u);
  EXPECT_EQ(server_->requests_for("held.gguf")[0].method, "HEAD");
}

TEST_F(DownloadControl, ShutdownAbortsAProbeTheServerHolds) {
  state_ = DownloadManagerState(DownloadClientConfig{});
  server_->add_file("stuck.bin", {{"size", 5000}, {"hold", true}});
  add("dl-stuck", "stuck.bin", DownloadStatus::Paused, 0);
  test::write_file(path_of("stuck.bin"), std::string(100, 'x'));
  get_download_tasks(state_);
  ASSERT_TRUE(eventually([&] { return server_->held() == std::vector<std::string>{"HEAD /files/stuck.bin"}; }));
  // The server still holds the request at this point, so shutdown has to abort the probe instead
  // of waiting for its answer.
  state_.shutdown();
  // Ended without an answer and without trying the ranged probe.
  EXPECT_EQ(server_->held(), std::vector<std::string>{"HEAD /files/stuck.bin"});
  EXPECT_TRUE(server_->requests_for("stuck.bin").empty());
  server_->patch_file("stuck.bin", {{"hold", false}});
}

TEST_F(DownloadControl, ListingRechecksCompletedTasks) {
  server_->add_file("v-ok.bin", {{"size", 30}});
  add("dl-gone", "v-gone.bin", DownloadStatus::Completed, 500);   // file deleted by the user
  add("dl-cut", "v-cut.bin", DownloadStatus::Completed, 500);     // file cut short
  add("dl-long", "v-long.bin", DownloadStatus::Completed, 500);   // file longer than its size
  add("dl-ok", "v-ok.bin", DownloadStatus::Completed, 0);         // size learned from the server
  // Puts two finished tasks into the queue by hand, to show that removing dl-gone clears its queue
  // entry too while dl-ok keeps its own.
  state_.with_queue_write([](std::vector<std::string>& queue) { queue = {"dl-gone", "dl-ok"}; });
  test::write_file(path_of("v-cut.bin"), std::string(100, 'x'));
  // One byte over the total: a finished file must match its size exactly, so too long fails just
  // as too short does.
  test::write_file(path_of("v-long.bin"), std::string(501, 'x'));
  test::write_file(path_of("v-ok.bin"), std::string(30, 'x'));
  get_download_tasks(state_);
  ASSERT_TRUE(idle());  // the background probe of v-ok.bin
  // The second listing compares v-ok.bin with the size the probe has learned, 30 bytes.
  get_download_tasks(state_);
  // A finished download whose file is gone is no failed download to resume.
  EXPECT_FALSE(state_.find_task("dl-gone").has_value());
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{"dl-ok"}));
  EXPECT_EQ(task("dl-cut").status, DownloadStatus::Failed);
  EXPECT_EQ(task("dl-cut").error_message.value_or(""), "文件未下完（100 / 500 字节），请点击「继续下载」续传");
  EXPECT_EQ(task("dl-long").status, DownloadStatus::Failed);
  EXPECT_EQ(task("dl-ok").status, DownloadStatus::Completed);
  EXPECT_EQ(task("dl-ok").total_bytes, 30u);

  // A bundle whose files sum to the total but one of them is short.
  DownloadTask b = test::single_task("dl-bundle", server_->url("x"), (tmp_ / "lib").string());
  b.status = DownloadStatus::Completed;
  b.total_bytes = 20;
  b.bundle_files = std::vector<DownloadBundleFile>{{"u", path_of("b1").string(), 10}, {"u", path_of("b2").string(), 10}};
  state_.add_task(b);
  // The files hold 5 and 15 bytes for expected sizes of 10 and 10. Their sum is 20, the same as
  // the total, so a check of the sum alone would pass.
  test::write_file(path_of("b1"), std::string(5, 'x'));
  test::write_file(path_of("b2"), std::string(15, 'x'));
  get_download_tasks(state_);
  EXPECT_EQ(task("dl-bundle").status, DownloadStatus::Failed);
  // Extra bytes in one file do not make up for another: 5 from b1 plus b2 capped at 10 gives 15 of
  // 20.
  EXPECT_EQ(task("dl-bundle").error_message.value_or(""), "文件未下完（15 / 20 字节），请点击「继续下载」续传");

  // Every file of a finished bundle deleted: gone from the list.
  DownloadTask whole = b;
  whole.id = "dl-bundle-gone";
  whole.status = DownloadStatus::Completed;
  // Neither path is ever written, so the whole bundle counts as gone, unlike the one above, where
  // files remain and the task is kept as Failed.
  whole.bundle_files = std::vector<DownloadBundleFile>{{"u", path_of("g1").string(), 10}, {"u", path_of("g2").string(), 10}};
  state_.add_task(whole);
  get_download_tasks(state_);
  EXPECT_FALSE(state_.find_task("dl-bundle-gone").has_value());

  // A file that cannot be looked at (here a folder that is a loop of links:
  // ELOOP, as EACCES or EIO would be) is not known to be gone: the task stays.
  fs::create_directory_symlink(tmp_ / "loop-b", tmp_ / "loop-a");
  // The two links point at each other, so looking up anything below them fails with an error other
  // than "not found".
  fs::create_directory_symlink(tmp_ / "loop-a", tmp_ / "loop-b");
  DownloadTask unseen = test::single_task("dl-unseen", server_->url("x"), (tmp_ / "loop-a" / "f.bin").string());
  unseen.status = DownloadStatus::Completed;
  unseen.total_bytes = unseen.downloaded_bytes = 10;
  state_.add_task(unseen);
  get_download_tasks(state_);
  // Only its presence is checked. Dropping the task on such an error would lose a download whose
  // file may well be there.
  EXPECT_TRUE(state_.find_task("dl-unseen").has_value());
}

}  // namespace
}  // namespace norvix
