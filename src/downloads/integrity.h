// Completion and re-check of download tasks: the last step of a single-file
// transfer, and the check of a task that claims to be complete.
//
// finish_download_check takes the task table's locks itself (one at a time).
// verify_download_integrity works on a task its caller holds under the task
// table's write lock; it reads files but makes no network request: the caller
// probes the remote size beforehand, outside the lock, when
// needs_remote_size() says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "downloads/manager_state.h"

namespace norvix {

// True when the transfer is over (completed, or failed for good), false when
// it must go on downloading.
bool finish_download_check(DownloadManagerState& state, const std::string& task_id,
                           const std::filesystem::path& path, std::uint64_t present, std::uint64_t expected);

// A Completed single-file task without a known total: its check needs the
// server's size.
bool needs_remote_size(const DownloadTask& task);

// Demotes a Completed task whose files are short, longer than their known
// size, or carry a bad GGUF header. `remote` is the probed server size for a
// task that needs_remote_size (nullopt: not found). True when it demoted.
bool verify_download_integrity(DownloadTask& task, std::optional<std::uint64_t> remote);

// Probes (outside any lock) the server size of every Completed task of `ids`
// that needs one, then verifies each task that still exists under the write
// lock. Returns how many tasks were demoted.
std::size_t verify_tasks_integrity(DownloadManagerState& state, const std::vector<std::string>& ids);

}  // namespace norvix
