/*
 * Turns a download task into its JSON record and progress answer, and judges its completeness by
 * the sizes of files on disk. Size checks go through file_size_or_zero, so a missing file looks
 * like an empty one to sum_file_sizes, bundle_files_exact and demote_unverified_completed.
 * is_bundle_task decides how local_path is read: as the folder of a bundle, or as the file of a
 * single download. The functions keep no state and take no lock; those that change a task write
 * straight into the caller's reference.
 */
#include "downloads/task.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/json_optional.h"
#include "base/text.h"
#include "endpoints/hub_hosts.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::pair<DownloadStatus, std::string_view>, 6> kStatusNames{{
    {DownloadStatus::Pending, "Pending"},
    {DownloadStatus::Downloading, "Downloading"},
    {DownloadStatus::Paused, "Paused"},
    {DownloadStatus::Completed, "Completed"},
    {DownloadStatus::Failed, "Failed"},
    {DownloadStatus::Cancelled, "Cancelled"},
}};

}  // namespace

std::string_view download_status_name(DownloadStatus s) {
  for (const auto& [status, name] : kStatusNames) {
    if (status == s) return name;
  }
  // Reached only for a value outside the table, so a new enumerator needs its own row or it is
  // reported as Pending.
  return "Pending";
}

nlohmann::ordered_json to_json(const DownloadBundleFile& file) {
  nlohmann::ordered_json j;
  j["url"] = file.url;
  j["local_path"] = file.local_path;
  if (file.expected_bytes) j["expected_bytes"] = *file.expected_bytes;
  return j;
}

nlohmann::ordered_json to_json(const DownloadTask& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["model_id"] = t.model_id;
  j["model_name"] = t.model_name;
  j["status"] = download_status_name(t.status);
  j["url"] = t.url;
  j["local_path"] = t.local_path;
  j["total_bytes"] = t.total_bytes;
  j["downloaded_bytes"] = t.downloaded_bytes;
  j["speed_bytes_per_sec"] = t.speed_bytes_per_sec;
  j["eta_seconds"] = json_or_null(t.eta_seconds);
  j["error_message"] = json_or_null(t.error_message);
  j["created_at"] = t.created_at;
  j["started_at"] = json_or_null(t.started_at);
  j["completed_at"] = json_or_null(t.completed_at);
  if (t.bundle_files) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& f : *t.bundle_files) files.push_back(to_json(f));
    j["bundle_files"] = std::move(files);
  }
  return j;
}

DownloadProgressPayload progress_payload(const DownloadTask& t) {
  DownloadProgressPayload p;
  p.task_id = t.id;
  p.downloaded_bytes = t.downloaded_bytes;
  p.total_bytes = t.total_bytes;
  // An unknown total (0) gives 0 percent instead of a division by zero. With 50 of 200 bytes the
  // result is 25.0; with 250 of 200 it is 125.0.
  p.progress = t.total_bytes > 0
                   ? static_cast<double>(t.downloaded_bytes) / static_cast<double>(t.total_bytes) * 100.0
                   : 0.0;
  p.speed_bps = t.speed_bytes_per_sec;
  p.status = t.status;
  return p;
}

nlohmann::ordered_json to_json(const DownloadProgressPayload& p) {
  nlohmann::ordered_json j;
  j["task_id"] = p.task_id;
  j["downloaded_bytes"] = p.downloaded_bytes;
  j["total_bytes"] = p.total_bytes;
  j["progress"] = p.progress;
  j["speed_bps"] = p.speed_bps;
  j["status"] = download_status_name(p.status);
  return j;
}

bool is_bundle_task(const DownloadTask& task) {
  return task.bundle_files && task.bundle_files->size() >= 2;
}

std::string task_dir_path(const DownloadTask& task) {
  if (is_bundle_task(task)) return task.local_path;
  // A local_path of "models/a.gguf" gives "models"; a bare "a.gguf" has an empty parent and gives
  // ".".
  fs::path parent = fs::path(task.local_path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string normalize_mirror_url(std::string_view url, const HubEndpoints& endpoints) {
  std::string_view t = trim(url);
  for (std::string_view prefix : {kUniversityMirrorPrefixHttps, kUniversityMirrorPrefixHttp}) {
    if (t.starts_with(prefix)) {
      // The text after the prefix is appended unchanged, so path and query survive. A URL that
      // matches neither prefix comes back trimmed but otherwise as it was.
      return endpoints.mirror + std::string(t.substr(prefix.size()));
    }
  }
  return std::string(t);
}

void normalize_task_urls(DownloadTask& task) {
  task.url = normalize_mirror_url(task.url);
  if (task.bundle_files) {
    for (auto& f : *task.bundle_files) f.url = normalize_mirror_url(f.url);
  }
}

bool has_simple_extension(std::string_view file_name) {
  std::string_view t = trim(file_name);
  std::size_t dot = t.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = t.substr(dot + 1);
  // "model.safetensors" passes with an 11-character extension, while "model." fails on the empty
  // one.
  if (ext.empty() || ext.size() > 24) return false;
  for (char c : ext) {
    // The cast matters: isalnum is undefined for a negative char, which a UTF-8 byte can be.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // On error file_size returns the largest unsigned value, which would wreck sums and comparisons,
  // so ec decides.
  return ec ? 0 : size;
}

std::uint64_t sum_file_sizes(const std::vector<DownloadBundleFile>& files) {
  std::uint64_t sum = 0;
  for (const auto& f : files) sum += file_size_or_zero(f.local_path);
  return sum;
}

bool bundle_files_exact(const std::vector<DownloadBundleFile>& files) {
  for (const auto& f : files) {
    // An unknown or zero size cannot prove a file complete, so it fails the whole bundle.
    if (!f.expected_bytes || *f.expected_bytes == 0) return false;
    if (file_size_or_zero(f.local_path) != *f.expected_bytes) return false;
  }
  // An empty list would pass the loop untested; it counts as not exact.
  return !files.empty();
}

void demote_task(DownloadTask& task, std::string message) {
  task.status = DownloadStatus::Failed;
  task.completed_at.reset();
  task.speed_bytes_per_sec = 0;
  task.eta_seconds.reset();
  task.error_message = std::move(message);
}

void demote_unverified_completed(DownloadTask& task) {
  // With an unknown total there is nothing to compare against, so the task stays Completed.
  if (task.status != DownloadStatus::Completed || task.total_bytes == 0) return;
  std::uint64_t present = 0;
  bool short_of_total = false;
  if (is_bundle_task(task)) {
    // Each file counts at most its known size, so one long file cannot hide a
    // short one in the sum.
    for (const auto& f : *task.bundle_files) {
      std::uint64_t size = file_size_or_zero(f.local_path);
      bool known = f.expected_bytes && *f.expected_bytes > 0;
      // A file of the wrong size, too long or too short, fails the task by itself. With expected
      // sizes 100 and 100 and 150 and 50 bytes on disk, present becomes 100 + 50 = 150 and the
      // message reads 150 / 200.
      if (known && size != *f.expected_bytes) short_of_total = true;
      present += known ? std::min(size, *f.expected_bytes) : size;
    }
    // A file without a known size is added in full, so only this comparison of the sum can reveal
    // that it is short.
    short_of_total = short_of_total || present < task.total_bytes;
  } else {
    present = task.downloaded_bytes;
    short_of_total = present != task.total_bytes;
  }
  if (!short_of_total) return;
  demote_task(task, "文件未下完（" + std::to_string(present) + " / " + std::to_string(task.total_bytes) +
                        " 字节），请点击「继续下载」续传");
}

}  // namespace norvix
