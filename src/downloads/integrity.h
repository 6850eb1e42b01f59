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
#include <map>
#include <optional>
#include <string>

#include "downloads/manager_state.h"
#include "downloads/manifest.h"

namespace norvix {

// The task's files named relative to `dir`, at their sizes on disk: what a
// completed task vouches for when it seals the manifest of its folder.
std::vector<ManifestArtifact> delivered_files(const DownloadTask& task, const std::filesystem::path& dir);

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

// The sizes the background prober has learned for (task id, URL) pairs, by
// task id. A pair it has no size for yet (its probe is queued now) or found
// none for is left out. No network I/O.
std::map<std::string, std::uint64_t> learned_sizes(DownloadManagerState& state,
                                                   const std::vector<std::pair<std::string, std::string>>& id_urls);

// Verifies each task of `ids` that still exists under the write lock; a
// Completed task that needs the server's size uses the one the background
// prober learned (none yet: left alone). Returns how many tasks were demoted.
std::size_t verify_tasks_integrity(DownloadManagerState& state, const std::vector<std::string>& ids);

}  // namespace norvix
