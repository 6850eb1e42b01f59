#include "downloads/control.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include "base/text.h"
#include "downloads/download_log.h"
#include "downloads/integrity.h"
#include "downloads/manifest.h"
#include "downloads/transfers.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

void info(const std::string& m) { download_log(DownloadLogLevel::Info, m); }

constexpr int kMaxReruns = 20;
// How long a cancel waits for the cancelled transfer to end.
constexpr std::chrono::seconds kCancelWait{15};

// The server size of a Completed single-file task without a total, probed
// before any lock is taken.
std::optional<std::uint64_t> probe_for_verify(DownloadManagerState& state, const std::string& id) {
  auto task = state.find_task(id);
  if (!task) return std::nullopt;
  DownloadTask t = *task;
  normalize_task_urls(t);
  if (!needs_remote_size(t)) return std::nullopt;
  DownloadHttpClient client(state.client_config());
  RemoteSize r = probe_remote_size(client, t.url);
  return r.found ? std::optional(r.size) : std::nullopt;
}

void mark_completed_now(DownloadTask& t) {
  t.status = DownloadStatus::Completed;
  t.speed_bytes_per_sec = 0;
  t.eta_seconds = 0;
  t.error_message.reset();
  t.completed_at = static_cast<std::uint64_t>(now_secs());
}

bool gguf_headers_ok(const DownloadTask& t) {
  if (is_bundle_task(t)) {
    for (const auto& f : *t.bundle_files) {
      if (is_gguf_path(f.local_path) && file_size_or_zero(f.local_path) >= 32 && !check_gguf_magic(f.local_path)) {
        return false;
      }
    }
    return true;
  }
  return !is_gguf_path(t.local_path) || check_gguf_magic(t.local_path);
}

// The manifest seal a task that just completed asks for, taken while the task
// is at hand and made after the table lock is released.
struct PendingSeal {
  std::string dir;
  std::vector<ManifestArtifact> delivered;
};

PendingSeal pending_seal(const DownloadTask& t) {
  std::string dir = task_dir_path(t);
  return {dir, delivered_files(t, dir)};
}

void seal_quietly(const PendingSeal& seal, bool log_failure) {
  auto sealed = seal_download_manifest(seal.dir, seal.delivered);
  if (!sealed && log_failure) download_log(DownloadLogLevel::Warn, "heal seal_download_manifest: " + sealed.error());
}

}  // namespace

void refresh_downloaded_bytes(DownloadTask& t) {
  if (is_bundle_task(t)) {
    t.downloaded_bytes = sum_file_sizes(*t.bundle_files);
    return;
  }
  std::error_code ec;
  auto size = fs::file_size(t.local_path, ec);
  if (!ec) t.downloaded_bytes = size;
}

Status<> start_download(DownloadManagerState& state, const std::string& id) {
  info("Starting download: " + id);
  std::optional<std::uint64_t> remote = probe_for_verify(state, id);

  enum class Next { Missing, Done, Sealed, Transfer };
  PendingSeal seal;
  Next next = state.with_tasks_write([&](DownloadTaskMap& tasks) {
    auto it = tasks.find(id);
    if (it == tasks.end()) return Next::Missing;
    DownloadTask& t = it->second;
    normalize_task_urls(t);
    if (t.status == DownloadStatus::Completed) verify_download_integrity(t, remote);
    if (t.status == DownloadStatus::Completed) return Next::Done;
    refresh_downloaded_bytes(t);
    bool complete = false;
    if (is_bundle_task(t)) {
      complete = bundle_files_exact(*t.bundle_files);
    } else if (std::uint64_t disk = file_size_or_zero(t.local_path);
               t.total_bytes > 0 && is_download_complete(disk, t.total_bytes).complete) {
      // Judged on the file itself: a missing file must not pass on a stale count.
      complete = true;
      t.total_bytes = t.downloaded_bytes = disk;
    }
    if (complete) {
      mark_completed_now(t);
      seal = pending_seal(t);
      return Next::Sealed;
    }
    t.error_message.reset();
    return Next::Transfer;
  });
  if (next == Next::Missing) return Err{AppError::not_found("任务不存在: " + id)};
  if (next == Next::Done) return {};
  if (next == Next::Sealed) {
    seal_quietly(seal, false);
    return {};
  }

  bool spawn = state.with_tasks_and_in_flight([&](DownloadTaskMap& tasks, std::set<std::string>& in_flight) {
    auto it = tasks.find(id);
    bool fresh = in_flight.insert(id).second;
    if (it != tasks.end()) {
      // Also for a duplicate start: a transfer that is stopping after a pause
      // sees Downloading and its monitor runs it again.
      it->second.status = DownloadStatus::Downloading;
      if (!it->second.started_at) it->second.started_at = static_cast<std::uint64_t>(now_secs());
    }
    return fresh;
  });
  if (!spawn) {
    info("Download already in flight, skip duplicate start: " + id);
    return {};
  }
  DownloadManagerState handle = state;
  state.spawn([handle, id]() mutable { run_download_task(handle, id); });
  return {};
}

void run_download_task(DownloadManagerState& state, const std::string& id) {
  for (int run = 0;; ++run) {
    bool bundle = state.with_tasks_read([&](const DownloadTaskMap& tasks) {
      auto it = tasks.find(id);
      return it != tasks.end() && it->second.bundle_files && it->second.bundle_files->size() > 1;
    });
    if (bundle) {
      run_bundle_download(state, id);
    } else {
      run_single_file_download(state, id, true);
    }
    bool again = state.with_tasks_and_in_flight([&](DownloadTaskMap& tasks, std::set<std::string>& in_flight) {
      auto it = tasks.find(id);
      bool resumed = it != tasks.end() && it->second.status == DownloadStatus::Downloading;
      if (resumed && !state.stopping() && run + 1 < kMaxReruns) return true;
      in_flight.erase(id);
      return false;
    });
    if (!again) return;
  }
}

void pause_download(DownloadManagerState& state, const std::string& id) {
  info("Pausing download: " + id);
  state.update_task(id, [](DownloadTask& t) {
    if (t.status == DownloadStatus::Downloading) t.status = DownloadStatus::Paused;
  });
}

Status<> resume_download(DownloadManagerState& state, const std::string& id) {
  info("Resume / continue download: " + id);
  std::optional<std::uint64_t> remote = probe_for_verify(state, id);
  state.update_task(id, [&](DownloadTask& t) {
    refresh_downloaded_bytes(t);
    demote_unverified_completed(t);
    if (t.status == DownloadStatus::Completed) verify_download_integrity(t, remote);
  });
  enum class Next { Missing, Start, Nothing };
  Next next = state.with_tasks_write([&](DownloadTaskMap& tasks) {
    auto it = tasks.find(id);
    if (it == tasks.end()) return Next::Missing;
    DownloadTask& t = it->second;
    if (t.status == DownloadStatus::Pending || t.status == DownloadStatus::Paused || t.status == DownloadStatus::Failed) {
      t.error_message.reset();
      t.speed_bytes_per_sec = 0;
      return Next::Start;
    }
    return Next::Nothing;
  });
  if (next == Next::Missing) return Err{AppError::not_found("任务不存在: " + id)};
  if (next == Next::Nothing) return {};
  return start_download(state, id);
}

void cancel_download(DownloadManagerState& state, const std::string& id) {
  info("Cancelling download (remove task): " + id);
  state.with_tasks_write([&](DownloadTaskMap& tasks) {
    auto it = tasks.find(id);
    if (it != tasks.end() && it->second.status != DownloadStatus::Completed) tasks.erase(it);
  });
  state.with_queue_write([&](std::vector<std::string>& queue) { std::erase(queue, id); });
  // The transfer sees the removal at its next check. Until it has returned it
  // holds the partial file's lock, so a download of the same file started
  // right after the cancel would be refused: answer once it has let go.
  const auto deadline = std::chrono::steady_clock::now() + kCancelWait;
  for (;;) {
    const std::uint64_t seen = state.threads_ended();
    if (!state.with_in_flight_write([&](std::set<std::string>& s) { return s.contains(id); })) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      download_log(DownloadLogLevel::Warn, "cancelled transfer still running: " + id);
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    state.wait_thread_end(seen, std::min(left + std::chrono::milliseconds(1), std::chrono::milliseconds(200)));
  }
}

std::optional<DownloadTask> get_download_task(const DownloadManagerState& state, const std::string& id) {
  return state.find_task(id);
}

std::optional<DownloadProgressPayload> get_download_progress(const DownloadManagerState& state,
                                                             const std::string& id) {
  auto t = state.find_task(id);
  if (!t) return std::nullopt;
  return progress_payload(*t);
}

std::vector<DownloadTask> get_download_queue(const DownloadManagerState& state) {
  auto ids = state.with_queue_read([](const std::vector<std::string>& q) { return q; });
  return state.with_tasks_read([&](const DownloadTaskMap& tasks) {
    std::vector<DownloadTask> out;
    for (const auto& id : ids) {
      if (auto it = tasks.find(id); it != tasks.end()) out.push_back(it->second);
    }
    return out;
  });
}

std::uint64_t cleanup_completed_downloads(DownloadManagerState& state) {
  std::vector<std::string> removed = state.with_tasks_write([](DownloadTaskMap& tasks) {
    std::vector<std::string> ids;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->second.status == DownloadStatus::Completed) {
        ids.push_back(it->first);
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    return ids;
  });
  state.with_queue_write([&](std::vector<std::string>& queue) {
    std::erase_if(queue, [&](const std::string& id) {
      return std::find(removed.begin(), removed.end(), id) != removed.end();
    });
  });
  return removed.size();
}

namespace {

// Server sizes of the stopped single-file tasks that know none, as far as the
// background prober has learned them (the first listing queues the probe): such
// a task may only count as complete against a known size. No network I/O here.
std::map<std::string, std::uint64_t> learned_stopped_sizes(DownloadManagerState& state) {
  std::vector<std::pair<std::string, std::string>> wanted;
  state.with_tasks_read([&](const DownloadTaskMap& tasks) {
    for (const auto& [id, t] : tasks) {
      bool stopped = t.status == DownloadStatus::Downloading || t.status == DownloadStatus::Paused;
      if (stopped && !is_bundle_task(t) && t.total_bytes == 0 && file_size_or_zero(t.local_path) > 0) {
        wanted.emplace_back(id, normalize_mirror_url(t.url));
      }
    }
  });
  return learned_sizes(state, wanted);
}

// Heals one task under the task map's lock. Returns the seal to make when the
// task became Completed.
std::optional<PendingSeal> heal_task(DownloadTask& t, bool in_flight, std::optional<std::uint64_t> probed) {
  normalize_task_urls(t);
  refresh_downloaded_bytes(t);
  bool stopped = (t.status == DownloadStatus::Downloading || t.status == DownloadStatus::Paused) && !in_flight;
  if (stopped) {
    std::uint64_t on_disk = is_bundle_task(t) ? t.downloaded_bytes : file_size_or_zero(t.local_path);
    bool complete = false;
    if (is_bundle_task(t)) {
      complete = bundle_files_exact(*t.bundle_files);
    } else {
      std::uint64_t known = t.total_bytes > 0 ? t.total_bytes : probed.value_or(0);
      complete = known > 0 && is_download_complete(on_disk, known).complete;
    }
    if (complete && gguf_headers_ok(t)) {
      mark_completed_now(t);
      t.total_bytes = t.downloaded_bytes = on_disk;
      return pending_seal(t);
    }
    if (complete) {
      demote_task(t, "本地已达 100% 但 GGUF 文件头无效（可能末尾未写完）。请点击「继续下载」或删除后重下。");
      return std::nullopt;
    }
  }
  if (t.status == DownloadStatus::Downloading && !in_flight) {
    t.status = DownloadStatus::Failed;
    t.speed_bytes_per_sec = 0;
    t.eta_seconds.reset();
    if (!t.error_message) t.error_message = "下载已中断（未在传输中），请点击「继续下载」从断点续传。";
  } else {
    demote_unverified_completed(t);
  }
  return std::nullopt;
}

// A finished download none of whose files is on disk any more: the user
// deleted it (the window's Delete, or by hand). It is no failed download to
// resume but no download at all.
bool deleted_since_completion(const DownloadTask& t) {
  if (t.status != DownloadStatus::Completed) return false;
  // Only a name the system says is not there was deleted; a file that cannot
  // be looked at (no permission, an I/O error, a volume not mounted) may
  // still be there.
  const auto on_disk = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  };
  if (!is_bundle_task(t)) return !on_disk(t.local_path);
  return std::none_of(t.bundle_files->begin(), t.bundle_files->end(),
                      [&](const DownloadBundleFile& f) { return on_disk(f.local_path); });
}

}  // namespace

std::vector<DownloadTask> get_download_tasks(DownloadManagerState& state) {
  std::map<std::string, std::uint64_t> probed = learned_stopped_sizes(state);

  // Heal under the task map's lock, judging "in flight" at the same moment.
  std::vector<PendingSeal> seals;
  std::vector<std::string> deleted;
  state.with_tasks_and_in_flight([&](DownloadTaskMap& tasks, std::set<std::string>& in_flight) {
    std::erase_if(tasks, [&](const auto& entry) {
      if (in_flight.contains(entry.first) || !deleted_since_completion(entry.second)) return false;
      deleted.push_back(entry.first);
      return true;
    });
    for (auto& [id, t] : tasks) {
      auto p = probed.find(id);
      auto seal = heal_task(t, in_flight.contains(id), p == probed.end() ? std::nullopt : std::optional(p->second));
      if (seal) seals.push_back(std::move(*seal));
    }
  });
  for (const auto& id : deleted) info("Finished download deleted from disk, task removed: " + id);
  state.with_queue_write([&](std::vector<std::string>& queue) {
    std::erase_if(queue, [&](const std::string& id) { return std::ranges::find(deleted, id) != deleted.end(); });
  });
  for (const auto& seal : seals) seal_quietly(seal, true);

  // Re-check every Completed task.
  std::vector<std::string> completed = state.with_tasks_read([](const DownloadTaskMap& tasks) {
    std::vector<std::string> ids;
    for (const auto& [id, t] : tasks) {
      if (t.status == DownloadStatus::Completed) ids.push_back(id);
    }
    return ids;
  });
  std::size_t demoted = verify_tasks_integrity(state, completed);
  if (demoted > 0) {
    info("get_download_tasks: " + std::to_string(demoted) + " 个任务显示已完成但校验未通过，已改为可「继续下载」");
  }

  std::vector<DownloadTask> out = state.with_tasks_read([](const DownloadTaskMap& tasks) {
    std::vector<DownloadTask> v;
    for (const auto& [id, t] : tasks) v.push_back(t);
    return v;
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const DownloadTask& a, const DownloadTask& b) { return a.created_at > b.created_at; });
  return out;
}

}  // namespace norvix
