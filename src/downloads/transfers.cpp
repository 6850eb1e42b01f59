/*
 * Drives fetch_file for one task and writes what it reports back into the task table. During a
 * fetch an observer stores the counters through update_task and answers check(), so that a pause,
 * a removal or a shut-down can end the transfer. A single file then goes through an exact size
 * check and finish_download_check. A bundle first probes its missing sizes, fetches its files in
 * list order with one shared rate, and ends in complete_bundle, which checks the whole set before
 * it sets Completed.
 */
#include "downloads/transfers.h"

#include "base/text.h"
#include "downloads/download_log.h"
#include "downloads/file_fetch.h"
#include "downloads/integrity.h"
#include "downloads/manifest.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using std::to_string;

constexpr FetchTexts kSingleTexts{
    false,
    "下载地址不在允许的 Hub 镜像域名内，已中止（防 SSRF）",
    "HTTP 416：断点与服务器不一致。若反复出现，请删除本仓库目录下未下完的 .gguf 后重新下载。",
    "HTTP 404：续传时镜像/CDN 返回异常（国内源常见）。可删除未下完文件后重下，或在设置中更换镜像源。",
};
constexpr FetchTexts kBundleTexts{
    true,
    "下载地址不在允许的 Hub 镜像域名内（防 SSRF）",
    "HTTP 416：断点与服务器不一致",
    "HTTP 404：续传时镜像/CDN 返回异常（国内源常见），已重试仍失败；可换镜像源或删除该分片后重下",
};

std::optional<std::uint64_t> eta_of(std::uint64_t total, std::uint64_t done, double speed) {
  // No speed means no estimate, and the test also keeps zero out of the division below.
  if (speed <= 0) return std::nullopt;
  // The counter can pass the total; clamping to 0 keeps the unsigned subtraction from wrapping.
  // With total 1000, done 400 and speed 250, 600 bytes are left and the estimate is 2.4, cut to 2
  // seconds.
  std::uint64_t left = total > done ? total - done : 0;
  return static_cast<std::uint64_t>(static_cast<double>(left) / speed);
}

// Pause, removal and shut-down as one answer for the fetch loop.
TaskCheck check_task(const DownloadManagerState& state, const std::string& id) {
  // Shut-down is reported as Gone, the same answer as for a task no longer in the table, so
  // callers leave the record alone in both cases.
  if (state.stopping()) return TaskCheck::Gone;
  auto status = state.task_status(id);
  if (!status) return TaskCheck::Gone;
  return *status == DownloadStatus::Paused ? TaskCheck::Paused : TaskCheck::Go;
}

// Writes the counters of one file straight into its task, since file and task are the same size
// here. It keeps a reference to the state, which must outlive it.
class SingleObserver : public FetchObserver {
 public:
  SingleObserver(DownloadManagerState& s, std::string id) : s_(s), id_(std::move(id)) {}
  TaskCheck check() override { return check_task(s_, id_); }
  void on_local(std::uint64_t local) override {
    s_.update_task(id_, [&](DownloadTask& t) { t.downloaded_bytes = local; });
  }
  // The file starts again from byte 0, so the count falls back to 0. The total is replaced only
  // when a remote size is known; a 0 would erase a usable one.
  void on_restart(std::uint64_t remote) override {
    s_.update_task(id_, [&](DownloadTask& t) {
      t.downloaded_bytes = 0;
      if (remote > 0) t.total_bytes = remote;
    });
  }
  void on_body_start(std::uint64_t expected) override {
    if (expected > 0) s_.update_task(id_, [&](DownloadTask& t) { t.total_bytes = expected; });
  }
  void on_progress(std::uint64_t counter, double speed, std::uint64_t expected) override {
    s_.update_task(id_, [&](DownloadTask& t) {
      t.downloaded_bytes = counter;
      t.speed_bytes_per_sec = speed;
      t.eta_seconds = eta_of(expected, counter, speed);
    });
  }
  void on_body_end(std::uint64_t counter) override {
    s_.update_task(id_, [&](DownloadTask& t) { t.downloaded_bytes = counter; });
  }

 private:
  DownloadManagerState& s_;
  std::string id_;
};

// A bundle's speed over the whole task: files that each arrive within one
// file's progress window (config, tokenizer, small shards) still move it.
using TaskRate = TransferRate;

// Shifts the counters of one file to the scale of the whole bundle: earlier_ holds the bytes of
// the files before it. If those hold 300 and 200 bytes and this file has reached 50, the task
// shows 550. A new observer is made for each file, while rate_ refers to the one meter of the
// whole run and must outlive it.
class BundleObserver : public FetchObserver {
 public:
  BundleObserver(DownloadManagerState& s, std::string id, std::uint64_t earlier, std::uint64_t total, TaskRate& rate)
      : s_(s), id_(std::move(id)), earlier_(earlier), total_(total), rate_(rate) {}
  TaskCheck check() override { return check_task(s_, id_); }
  void on_local(std::uint64_t local) override {
    // The bytes already on disk are shown to the meter before its speed is read, so this position
    // is part of the reading.
    rate_.see(earlier_ + local, TransferRate::Clock::now());
    const double speed = rate_.speed();
    s_.update_task(id_, [&](DownloadTask& t) {
      if (total_ > 0) t.total_bytes = total_;
      t.downloaded_bytes = earlier_ + local;
      t.speed_bytes_per_sec = speed;
    });
  }
  // A restart concerns one file, and its remote size must not replace the bundle's total. The next
  // callback that carries a counter sets downloaded_bytes again.
  void on_restart(std::uint64_t) override {}
  void on_body_start(std::uint64_t) override {
    if (total_ > 0) s_.update_task(id_, [&](DownloadTask& t) { t.total_bytes = total_; });
  }
  // The speed and size passed in describe this file alone and are ignored; the estimate needs the
  // bundle's rate and total.
  void on_progress(std::uint64_t counter, double, std::uint64_t) override {
    std::uint64_t overall = earlier_ + counter;
    rate_.see(overall, TransferRate::Clock::now());
    const double speed = rate_.speed();
    s_.update_task(id_, [&](DownloadTask& t) {
      if (total_ > 0) t.total_bytes = total_;
      t.downloaded_bytes = overall;
      t.speed_bytes_per_sec = speed;
      // Without a bundle total the remaining bytes are unknown, so the estimate is left absent.
      t.eta_seconds = total_ > 0 ? eta_of(total_, overall, speed) : std::nullopt;
    });
  }
  void on_body_end(std::uint64_t counter) override {
    rate_.see(earlier_ + counter, TransferRate::Clock::now());
    const double speed = rate_.speed();
    s_.update_task(id_, [&](DownloadTask& t) {
      t.downloaded_bytes = earlier_ + counter;
      t.speed_bytes_per_sec = speed;
    });
  }

 private:
  DownloadManagerState& s_;
  std::string id_;
  std::uint64_t earlier_, total_;
  TaskRate& rate_;
};

// Step after the body of a single file ended: exact size check, then completion.
void finish_single_body(DownloadManagerState& state, const std::string& id, const fs::path& path,
                        const std::string& url, std::uint64_t expected) {
  // The size on disk decides, not the transfer's own counter.
  std::uint64_t local = file_size_or_zero(path);
  // The fetch learned no size, so the server is asked once more before judging. An empty file is
  // not worth the query.
  if (expected == 0 && local > 0) {
    DownloadHttpClient client(state.client_config());
    RemoteSize r = probe_remote_size(client, url);
    if (r.found) {
      expected = r.size;
      state.update_task(id, [&](DownloadTask& t) { t.total_bytes = r.size; });
    }
  }
  if (is_download_complete(local, expected).complete) {
    // Counters are settled on the real size before finish_download_check runs, so the record shows
    // no leftover speed or estimate.
    state.update_task(id, [&](DownloadTask& t) {
      t.downloaded_bytes = local;
      t.total_bytes = local;
      t.speed_bytes_per_sec = 0;
      t.eta_seconds = 0;
    });
    finish_download_check(state, id, path, local, local);
    return;
  }
  state.update_task(id, [&](DownloadTask& t) {
    t.downloaded_bytes = local;
    if (expected > 0) t.total_bytes = expected;
  });
  // Both counters are stored above, so a resumed task shows true figures. An unknown expected size
  // is printed as 1, which avoids a total of 0 in the message.
  mark_download_failed(state, id,
                       "下载未完成（本地 " + to_string(local) + " / 预期 " + to_string(expected > 0 ? expected : 1) +
                           " 字节），可点「继续下载」续传");
}

bool make_parent(DownloadManagerState& state, const std::string& id, const fs::path& path, bool log) {
  fs::path parent = path.parent_path();
  // A bare file name has no folder to create.
  if (parent.empty()) return true;
  std::error_code ec;
  fs::create_directories(parent, ec);
  // The error code is tested instead of the return value, because create_directories also returns
  // false when the folder already exists.
  if (!ec) return true;
  if (log) download_log(DownloadLogLevel::Error, "Failed to create directory: " + ec.message());
  mark_download_failed(state, id, "创建目录失败: " + ec.message());
  return false;
}

}  // namespace

void run_single_file_download(DownloadManagerState& state, const std::string& id, bool retry_allowed) {
  auto task = state.find_task(id);
  if (!task) {
    download_log(DownloadLogLevel::Error, "Task not found: " + id);
    return;
  }
  const std::string url = task->url;
  const fs::path path = task->local_path;
  download_log(DownloadLogLevel::Info, "Starting download: " + url + " -> " + task->local_path);
  // Checked before the client and the folder are made, so a refused address leaves nothing behind
  // on disk.
  if (!state.client_config().allow_list.allows(url)) {
    mark_download_failed(state, id, std::string(kSingleTexts.not_allowed));
    return;
  }
  DownloadHttpClient client(state.client_config());
  if (!make_parent(state, id, path, true)) return;

  SingleObserver observer(state, id);
  // The 0 is the expected size: a single file starts without one, while a bundle passes the size
  // it knows.
  FetchFileEnd end = fetch_file(client, FetchRequest{id, url, path, 0, retry_allowed}, observer, kSingleTexts);
  switch (end.result) {
    case FetchResult::Paused:
    case FetchResult::Gone:
      // The record is left as it is, so a Paused status set elsewhere is not overwritten by a
      // failure.
      return;
    case FetchResult::Failed:
      mark_download_failed(state, id, end.error);
      return;
    // No body was received, so the sizes fetch_file found go directly to the final check, without
    // finish_single_body.
    case FetchResult::AlreadyDone:
      finish_download_check(state, id, path, end.local, end.expected);
      return;
    case FetchResult::BodyDone:
      finish_single_body(state, id, path, url, end.expected);
      return;
  }
}

namespace {

// Fills in the sizes the task does not know yet; false when the task was
// paused or removed meanwhile.
bool probe_missing_sizes(DownloadManagerState& state, const std::string& id, DownloadHttpClient& client,
                         std::vector<DownloadBundleFile>& files) {
  for (auto& f : files) {
    // Sizes recorded by an earlier run are kept, which spares a query for each. A recorded 0 is
    // asked for again.
    if (f.expected_bytes && *f.expected_bytes > 0) continue;
    // Asked before each query, so a pause takes effect between files even while no transfer is
    // running.
    if (check_task(state, id) != TaskCheck::Go) return false;
    RemoteSize r = probe_remote_size(client, f.url);
    // A failed query leaves the size absent, while a found size of 0 stays present.
    // run_bundle_download relies on this difference when it decides whether the total is known.
    f.expected_bytes = r.found ? std::optional<std::uint64_t>(r.size) : std::nullopt;
  }
  return true;
}

// Failed means the step has already recorded its message in the task; Stopped means it left the
// record alone. The caller ends the run for both.
enum class StepEnd { Done, Stopped, Failed };

// Downloads file i of the bundle (resuming it) and checks it on its own.
StepEnd bundle_file_step(DownloadManagerState& state, const std::string& id, DownloadHttpClient& client,
                         const std::vector<DownloadBundleFile>& files, std::size_t i, std::uint64_t total,
                         TaskRate& rate) {
  const auto& f = files[i];
  fs::path path = f.local_path;
  std::uint64_t expected = f.expected_bytes.value_or(0);
  std::uint64_t earlier = 0;
  // Measured on disk, so files that were skipped as complete are counted like those fetched in
  // this run.
  for (std::size_t j = 0; j < i; ++j) earlier += file_size_or_zero(files[j].local_path);
  BundleObserver observer(state, id, earlier, total, rate);
  FetchFileEnd end = fetch_file(client, FetchRequest{id, f.url, path, expected, true}, observer, kBundleTexts);
  if (end.result == FetchResult::Paused || end.result == FetchResult::Gone) return StepEnd::Stopped;
  if (end.result == FetchResult::Failed) {
    mark_download_failed(state, id, end.error);
    return StepEnd::Failed;
  }
  std::uint64_t local = file_size_or_zero(path);
  if (end.result == FetchResult::BodyDone) {
    std::uint64_t file_expected = end.expected;
    if (file_expected == 0 && local > 0) {
      RemoteSize r = probe_remote_size(client, f.url);
      if (r.found) file_expected = r.size;
    }
    // The size recorded for the bundle wins over the one learned during the fetch. If the record
    // has none, the fetch reports 0 and the probe finds 500, a file of 480 bytes fails as 480 /
    // 500. If no source knows a size, reach stays 0 and the comparison is skipped.
    std::uint64_t reach = expected > 0 ? expected : file_expected;
    if (reach > 0 && local != reach) {
      mark_download_failed(state, id, "分文件未完成（" + to_string(local) + " / " + to_string(reach) + " 字节），可继续下载续传");
      return StepEnd::Failed;
    }
  }
  // Also applies when fetch_file found the file already complete. Files under 32 bytes are not
  // tested.
  if (is_gguf_path(path) && local >= 32 && !check_gguf_magic(path)) {
    mark_download_failed(state, id, "GGUF 文件头无效");
    return StepEnd::Failed;
  }
  return StepEnd::Done;
}

// The checks over all files once each is done, then completion and the seal.
void complete_bundle(DownloadManagerState& state, const std::string& id, const std::vector<DownloadBundleFile>& files) {
  std::uint64_t sum = sum_file_sizes(files);
  auto task = state.find_task(id);
  // The task may have been removed while the last file was being checked.
  if (!task) return;
  // The sum alone is not enough: two files of 100 expected bytes with 150 and 50 on disk add up to
  // the right 200, yet both are wrong.
  bool each_exact = true;
  for (const auto& f : files) {
    if (f.expected_bytes && *f.expected_bytes > 0 && file_size_or_zero(f.local_path) != *f.expected_bytes) {
      each_exact = false;
    }
  }
  if ((task->total_bytes > 0 && sum < task->total_bytes) || !each_exact) {
    mark_download_failed(state, id,
                         "多文件未全部下完（本地合计 " + to_string(sum) + " / 预期 " + to_string(task->total_bytes) +
                             " 字节），可点「继续下载」续传");
    return;
  }
  // Files that run_bundle_download skipped as complete never went through the header test in
  // bundle_file_step, so the whole set is tested here.
  for (const auto& f : files) {
    if (is_gguf_path(f.local_path) && file_size_or_zero(f.local_path) >= 32 && !check_gguf_magic(f.local_path)) {
      mark_download_failed(state, id, "多文件任务中 GGUF 头无效（可能损坏），请继续下载或删除后重试");
      return;
    }
  }
  state.update_task(id, [&](DownloadTask& t) {
    t.status = DownloadStatus::Completed;
    t.completed_at = static_cast<std::uint64_t>(now_secs());
    t.downloaded_bytes = sum;
    // A total that stayed unknown becomes the size on disk, so progress_payload reports 100
    // percent instead of 0.
    if (t.total_bytes == 0) t.total_bytes = sum;
    t.speed_bytes_per_sec = 0;
    t.eta_seconds = 0;
    t.error_message.reset();
  });
  // The first file's folder is taken as the bundle's. front() is valid because run_bundle_download
  // accepts no list shorter than two.
  fs::path dir = fs::path(files.front().local_path).parent_path();
  if (dir.empty()) dir = ".";
  // Sealing comes after completion, and a failure here is only logged; the task stays Completed.
  if (auto sealed = seal_download_manifest(dir, delivered_files(*task, dir)); !sealed) {
    download_log(DownloadLogLevel::Warn, "seal_download_manifest (bundle): " + sealed.error());
  }
  download_log(DownloadLogLevel::Info, "Bundle download completed: " + id + " (" + to_string(sum) + " bytes)");
}

}  // namespace

void run_bundle_download(DownloadManagerState& state, const std::string& id) {
  auto task = state.find_task(id);
  if (!task) {
    download_log(DownloadLogLevel::Error, "Task not found: " + id);
    return;
  }
  if (!task->bundle_files || task->bundle_files->size() < 2) {
    download_log(DownloadLogLevel::Error, "bundle inner: invalid bundle_files");
    return;
  }
  // A working copy: probing fills in sizes here without holding the table, and the result is
  // stored in one update below.
  std::vector<DownloadBundleFile> files = *task->bundle_files;
  DownloadHttpClient client(state.client_config());
  if (!probe_missing_sizes(state, id, client, files)) return;
  // The total is known only when every file's size is: a file whose size
  // query failed makes it unknown (0), never a smaller total that the bytes
  // on disk would nearly reach.
  std::uint64_t known_total = 0;
  bool every_size_known = true;
  for (const auto& f : files) {
    known_total += f.expected_bytes.value_or(0);
    if (!f.expected_bytes) every_size_known = false;
  }
  // For sizes 100, unknown and 300 the loop reaches 400, which is dropped for 0.
  if (!every_size_known) known_total = 0;
  std::uint64_t on_disk = sum_file_sizes(files);
  std::uint64_t total = known_total;
  // Storing the list with its sizes lets a resumed run skip those queries.
  state.update_task(id, [&](DownloadTask& t) {
    t.total_bytes = known_total;
    t.bundle_files = files;
    t.downloaded_bytes = on_disk;
    if (t.total_bytes > 0) total = t.total_bytes;
  });

  // Declared outside the loop so that the speed carries over from file to file.
  TaskRate rate;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Needed besides the observer's check, because files that are already complete are skipped
    // without a fetch.
    if (check_task(state, id) != TaskCheck::Go) return;
    if (!make_parent(state, id, files[i].local_path, false)) return;
    std::uint64_t expected = files[i].expected_bytes.value_or(0);
    // Only an exact match is skipped. A longer, shorter or unknown size goes through
    // bundle_file_step.
    if (expected > 0 && file_size_or_zero(files[i].local_path) == expected) {
      std::uint64_t sum = sum_file_sizes(files);
      state.update_task(id, [&](DownloadTask& t) { t.downloaded_bytes = sum; });
      continue;
    }
    // The first file that fails or is stopped ends the run; later files are not tried, and
    // complete files are skipped on the next run.
    if (bundle_file_step(state, id, client, files, i, total, rate) != StepEnd::Done) return;
  }
  complete_bundle(state, id, files);
}

}  // namespace norvix
