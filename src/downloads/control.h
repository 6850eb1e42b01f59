// Download control: start, pause, resume, cancel, list (with healing), inspect
// and clean up tasks, and the monitor that runs one started task's transfer.
// These are the bodies of the download commands the desktop bridge and the
// command line call.
//
// Every function blocks briefly (table locks, file sizes; start and resume
// make at most one size probe, outside the locks; cancel waits for the
// cancelled transfer to end); run them on the blocking pool. The listing answers from memory: remote sizes it lacks are probed once
// in the background. Transfers and probes run on threads the state owns; call
// state.shutdown() before the state goes away.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "downloads/manager_state.h"

namespace norvix {

// Starts (or restarts) the transfer of a task. NotFound "任务不存在: {}".
Status<> start_download(DownloadManagerState& state, const std::string& task_id);
void pause_download(DownloadManagerState& state, const std::string& task_id);
// Continues a Pending, Paused or Failed task. NotFound "任务不存在: {}".
Status<> resume_download(DownloadManagerState& state, const std::string& task_id);
// Removes a task that is not Completed; files stay on disk. Returns once the
// task's transfer, if one ran, has ended and let go of its files (waits at
// most 15 s for a transfer that does not see the removal).
void cancel_download(DownloadManagerState& state, const std::string& task_id);

// Every task, newest first, after healing the table: tasks left Downloading by
// a transfer that no longer runs, and tasks complete on disk, are put into a
// state the user can act on; a Completed task none of whose files is on disk
// any more (the user deleted them) leaves the table and the queue, since it is
// not downloaded rather than failed; the other Completed tasks are re-checked. Makes no network
// request: a size only the server knows counts once the background prober has
// learned it (see DownloadManagerState::learned_remote_size).
std::vector<DownloadTask> get_download_tasks(DownloadManagerState& state);
std::optional<DownloadTask> get_download_task(const DownloadManagerState& state, const std::string& task_id);
std::optional<DownloadProgressPayload> get_download_progress(const DownloadManagerState& state,
                                                             const std::string& task_id);
std::vector<DownloadTask> get_download_queue(const DownloadManagerState& state);
// Removes every Completed task; answers how many. Files stay on disk.
std::uint64_t cleanup_completed_downloads(DownloadManagerState& state);

// The monitor of one started task: runs its transfer, runs it again when the
// task was resumed while the old transfer was stopping, then leaves the
// in-flight set.
void run_download_task(DownloadManagerState& state, const std::string& task_id);

// Stores the task's bytes on disk in downloaded_bytes (a single file whose size
// cannot be read leaves it unchanged).
void refresh_downloaded_bytes(DownloadTask& task);

}  // namespace norvix
