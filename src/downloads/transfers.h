// The two transfers a started download runs: one resumable file, or a bundle
// of files downloaded one after another. Each records its outcome in the task
// (progress, then Completed or Failed; nothing when paused or removed).
//
// Both block until the transfer ends; the download monitor runs them on a
// thread of their own. They hold no table lock across network I/O or writes.
#pragma once

#include <string>

#include "downloads/manager_state.h"

namespace norvix {

void run_single_file_download(DownloadManagerState& state, const std::string& task_id, bool retry_allowed = true);

void run_bundle_download(DownloadManagerState& state, const std::string& task_id);

}  // namespace norvix
