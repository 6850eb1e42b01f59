/*
 * Settles when a downloaded file counts as complete and demotes tasks whose files no longer bear
 * that out. At the end of a transfer, finish_download_check compares sizes, looks at the GGUF
 * header, marks the task Completed and then seals the folder's manifest. Later re-checks enter
 * through verify_tasks_integrity, which gathers learned server sizes first and then judges the
 * tasks under the write lock, bundles file by file and single files by their total. Size failures
 * write the bytes found on disk back into the task, so its progress matches what is there.
 */
#include "downloads/integrity.h"

#include "base/text.h"
#include "downloads/download_log.h"
#include "downloads/manifest.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using std::to_string;

void warn(const std::string& m) { download_log(DownloadLogLevel::Warn, m); }

// The disk figure is written after demote_task, so it stands whatever demote_task leaves in that
// field.
void demote_with(DownloadTask& t, std::uint64_t downloaded, std::string message) {
  demote_task(t, std::move(message));
  t.downloaded_bytes = downloaded;
}

// Sizes come first, headers second; true means the task was demoted. The sum alone is not enough:
// with files expected at 100 and 50 bytes but found at 120 and 30, the sum still equals the total
// of 150, and only the per-file comparison notices.
bool verify_bundle(DownloadTask& t) {
  const auto& files = *t.bundle_files;
  std::uint64_t sum = sum_file_sizes(files);
  bool short_file = false;
  for (const auto& f : files) {
    // An absent or zero expected size means unknown; such a file counts only through the sum.
    if (f.expected_bytes && *f.expected_bytes > 0 && file_size_or_zero(f.local_path) != *f.expected_bytes) {
      short_file = true;
    }
  }
  if (sum < t.total_bytes || short_file) {
    warn("bundle 校验：磁盘合计 " + to_string(sum) + " < 预期 " + to_string(t.total_bytes) + " task=" + t.id);
    demote_with(t, sum,
                "多文件模型未下完（" + to_string(sum) + " / " + to_string(t.total_bytes) + " 字节），请点击「继续下载」续传");
    return true;
  }
  for (const auto& f : files) {
    // Files under 32 bytes are passed over, the same threshold finish_download_check uses before
    // reading the header.
    if (!is_gguf_path(f.local_path) || file_size_or_zero(f.local_path) < 32) continue;
    if (!check_gguf_magic(f.local_path)) {
      warn("bundle 内 GGUF 魔数失败 task=" + t.id + " path=" + f.local_path);
      demote_task(t, "多文件任务中某个 GGUF 头无效（可能损坏）。请继续下载或删除后重试。");
      return true;
    }
  }
  return false;
}

// Returns true so that callers can hand the result straight on as "demoted". Storing `expected`
// matters when the size came from the server: a task with total 0, 700 bytes on disk and a remote
// size of 1000 ends with 700 of 1000, and later checks have a known total.
bool size_failure(DownloadTask& t, std::uint64_t disk, std::uint64_t expected) {
  warn("下载校验失败 task=" + t.id + " path=" + t.local_path + " disk=" + to_string(disk) +
       " expected=" + to_string(expected));
  demote_with(t, disk,
              "完整性校验未通过：本地 " + to_string(disk) + " / 预期 " + to_string(expected) +
                  " 字节。请点击「继续下载」从断点续传。");
  t.total_bytes = expected;
  return true;
}

}  // namespace

std::vector<ManifestArtifact> delivered_files(const DownloadTask& t, const fs::path& dir) {
  std::vector<fs::path> paths;
  if (is_bundle_task(t)) {
    for (const auto& f : *t.bundle_files) paths.emplace_back(f.local_path);
  } else {
    paths.emplace_back(t.local_path);
  }
  std::vector<ManifestArtifact> out;
  // The relative name is worked out from the text of the paths alone, so `dir` and the task's
  // paths must both be absolute or both relative; otherwise the name comes out empty. Forward
  // slashes match the form of manifest names.
  for (const auto& p : paths) out.push_back({p.lexically_relative(dir).generic_string(), file_size_or_zero(p)});
  return out;
}

bool finish_download_check(DownloadManagerState& state, const std::string& id, const fs::path& path,
                           std::uint64_t present, std::uint64_t expected) {
  // Exact: a file longer than its known size is as wrong as a short one.
  if (expected > 0 && present != expected) return false;
  // Without an expected size, the larger of the task's recorded total and the bytes present
  // becomes the total: a recorded 0 with 500 present gives 500.
  std::uint64_t final_size = expected;
  if (final_size == 0) {
    auto t = state.find_task(id);
    final_size = std::max<std::uint64_t>(t ? t->total_bytes : 0, present);
  }
  // Tested before the task is marked Completed, so readers of the table don't see a bad file as
  // done. True ends the transfer, since fetching more bytes cannot mend the header.
  if (is_gguf_path(path) && present >= 32 && !check_gguf_magic(path)) {
    mark_download_failed(state, id, "文件头不是有效 GGUF（可能损坏）。请删除后重新下载或换镜像。");
    return true;
  }
  // One update under the write lock, so a reader sees the new status together with its sizes.
  bool exists = state.update_task(id, [&](DownloadTask& t) {
    t.status = DownloadStatus::Completed;
    t.completed_at = static_cast<std::uint64_t>(now_secs());
    t.total_bytes = final_size != 0 ? final_size : std::max(t.total_bytes, present);
    t.downloaded_bytes = present;
    t.speed_bytes_per_sec = 0;
    t.eta_seconds = 0;
    t.error_message.reset();
  });
  // The task was removed meanwhile: the transfer is over, and nothing is sealed on its behalf.
  if (!exists) return true;
  // Sealing is a file write; it runs after the table lock is released. A second
  // seal of the same folder writes the same content.
  fs::path dir = fs::is_directory(path) ? path : path.parent_path();
  // A bare file name has an empty parent path, which stands for the current directory.
  if (dir.empty()) dir = ".";
  auto sealed = seal_download_manifest(dir, {{path.filename().string(), present}});
  // A failed seal is only logged; the task stays Completed.
  if (!sealed) warn("seal_download_manifest: " + sealed.error());
  download_log(DownloadLogLevel::Info,
               "Download completed (size check): " + id + " (" + to_string(present) + " bytes)");
  return true;
}

bool needs_remote_size(const DownloadTask& t) {
  return t.status == DownloadStatus::Completed && !is_bundle_task(t) && t.total_bytes == 0;
}

// Judges by the task's own total when it has one and uses `remote` only when that total is 0.
bool verify_download_integrity(DownloadTask& t, std::optional<std::uint64_t> remote) {
  if (t.status != DownloadStatus::Completed) return false;
  if (is_bundle_task(t)) return verify_bundle(t);
  std::uint64_t disk = file_size_or_zero(t.local_path);
  if (t.total_bytes > 0) {
    // Exact: a file longer than its known size is as wrong as a short one.
    if (disk != t.total_bytes) return size_failure(t, disk, t.total_bytes);
    if (is_gguf_path(t.local_path) && !check_gguf_magic(t.local_path)) {
      warn("GGUF 魔数校验失败 task=" + t.id + " path=" + t.local_path + " disk=" + to_string(disk));
      demote_with(t, disk,
                  "完整性校验：文件头不是有效 GGUF（可能损坏或未下完）。请点击「继续下载」续传或删除后重下。");
      return true;
    }
    return false;
  }
  // With no size to compare against, the task keeps its Completed status.
  if (!remote || *remote == 0) return false;
  if (disk == *remote) {
    // Adopting the server's size means needs_remote_size no longer picks this task.
    t.total_bytes = *remote;
    return false;
  }
  return size_failure(t, disk, *remote);
}

std::map<std::string, std::uint64_t> learned_sizes(DownloadManagerState& state,
                                                   const std::vector<std::pair<std::string, std::string>>& id_urls) {
  std::map<std::string, std::uint64_t> learned;
  for (const auto& [id, url] : id_urls) {
    // Asking also queues a probe for a URL not seen before, so a later call may find its size. A
    // stored 0 (none found) is dropped like a missing answer.
    if (auto size = state.learned_remote_size(url); size && *size > 0) learned[id] = *size;
  }
  return learned;
}

std::size_t verify_tasks_integrity(DownloadManagerState& state, const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::string>> wanted;  // id, url
  state.with_tasks_read([&](const DownloadTaskMap& tasks) {
    for (const auto& id : ids) {
      auto it = tasks.find(id);
      if (it != tasks.end() && needs_remote_size(it->second)) wanted.emplace_back(id, it->second.url);
    }
  });
  // Runs between the two table locks, because it takes the prober's lock and may start a thread.
  // Tasks can change or vanish meanwhile, so the write pass looks up each id again and
  // verify_download_integrity re-tests status and total.
  std::map<std::string, std::uint64_t> learned = learned_sizes(state, wanted);
  return state.with_tasks_write([&](DownloadTaskMap& tasks) {
    std::size_t demoted = 0;
    for (const auto& id : ids) {
      auto it = tasks.find(id);
      if (it == tasks.end()) continue;
      std::optional<std::uint64_t> remote;
      if (auto p = learned.find(id); p != learned.end()) remote = p->second;
      if (verify_download_integrity(it->second, remote)) ++demoted;
    }
    return demoted;
  });
}

}  // namespace norvix
