// The download task record, its status values and the small operations on one
// task shared by the transfers and the download commands.
//
// Plain value types and functions. A task lives in the task table of
// DownloadManagerState; whoever changes one holds that table's write lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "endpoints/hub_endpoints.h"

namespace norvix {

enum class DownloadStatus { Pending, Downloading, Paused, Completed, Failed, Cancelled };

std::string_view download_status_name(DownloadStatus s);

struct DownloadBundleFile {
  std::string url;
  std::string local_path;
  std::optional<std::uint64_t> expected_bytes;
  bool operator==(const DownloadBundleFile&) const = default;
};

struct DownloadTask {
  std::string id;
  std::string model_id;
  std::string model_name;
  DownloadStatus status = DownloadStatus::Pending;
  std::string url;
  std::string local_path;
  std::uint64_t total_bytes = 0;  // 0: unknown
  std::uint64_t downloaded_bytes = 0;
  double speed_bytes_per_sec = 0;
  std::optional<std::uint64_t> eta_seconds;
  std::optional<std::string> error_message;
  std::uint64_t created_at = 0;  // Unix seconds
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> completed_at;
  std::optional<std::vector<DownloadBundleFile>> bundle_files;
};

// Record form: snake_case keys in declaration order; absent optionals are null,
// except that `bundle_files` (and a file's `expected_bytes`) is left out.
nlohmann::ordered_json to_json(const DownloadTask& task);
nlohmann::ordered_json to_json(const DownloadBundleFile& file);

// Answer of the progress command.
struct DownloadProgressPayload {
  std::string task_id;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double progress = 0;  // percent, not clamped
  double speed_bps = 0;
  DownloadStatus status = DownloadStatus::Pending;
};
DownloadProgressPayload progress_payload(const DownloadTask& task);
nlohmann::ordered_json to_json(const DownloadProgressPayload& p);

// Two or more bundle files make a bundle task; a list of one is a single file.
bool is_bundle_task(const DownloadTask& task);

// The folder of a task: the bundle folder, or the parent of the single file ("." when none).
std::string task_dir_path(const DownloadTask& task);

// Rewrites a URL under the university mirror's Hub prefix onto the default
// mirror of the endpoints (the process's setting unless given).
std::string normalize_mirror_url(std::string_view url,
                                 const HubEndpoints& endpoints = hub_endpoints_or_builtin());
void normalize_task_urls(DownloadTask& task);

// True when the text after the last "." is 1 to 24 ASCII letters or digits.
bool has_simple_extension(std::string_view file_name);

// Sum of the on-disk sizes of the files; a file that cannot be inspected counts 0.
std::uint64_t sum_file_sizes(const std::vector<DownloadBundleFile>& files);

// Size of a regular file, 0 when it cannot be inspected.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);

// Every file of a bundle has a known size and exactly that many bytes on disk.
bool bundle_files_exact(const std::vector<DownloadBundleFile>& files);

// Puts a task into Failed with the fields a demotion clears (completion time,
// speed, eta) and the given message.
void demote_task(DownloadTask& task, std::string message);

// A Completed task whose bytes on disk (bundle) or recorded bytes (single file)
// disagree with its known total becomes Failed and resumable.
void demote_unverified_completed(DownloadTask& task);

}  // namespace norvix
