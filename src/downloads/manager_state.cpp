/*
 * Keeps the process's download tasks in tables that copies of the handle share, and runs the
 * threads that work on them. Task reads and changes go through the locked helpers, while size
 * lookups answer from a cache that one background prober fills from a queue. Threads are detached
 * but counted, and shutdown and the wait functions rely on that count. Setting the stop flag ends
 * probing and keeps new URLs out of the queue.
 */
#include "downloads/manager_state.h"

#include <algorithm>
#include <thread>

namespace norvix {

DownloadManagerState::DownloadManagerState(DownloadClientConfig config)
    : s_(std::make_shared<detail::DownloadTables>()) {
  s_->config = std::move(config);
}

DownloadManagerState new_download_manager_state(DownloadClientConfig config) {
  return DownloadManagerState(std::move(config));
}

// Read without a lock, since the config is written only in the constructor. The reference lives as
// long as some handle keeps the tables.
const DownloadClientConfig& DownloadManagerState::client_config() const { return s_->config; }

// The copy remains usable after the lock is released, but it is a snapshot that may already be out
// of date.
std::optional<DownloadTask> DownloadManagerState::find_task(const std::string& id) const {
  return with_tasks_read([&](const DownloadTaskMap& tasks) -> std::optional<DownloadTask> {
    auto it = tasks.find(id);
    if (it == tasks.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<DownloadStatus> DownloadManagerState::task_status(const std::string& id) const {
  return with_tasks_read([&](const DownloadTaskMap& tasks) -> std::optional<DownloadStatus> {
    auto it = tasks.find(id);
    if (it == tasks.end()) return std::nullopt;
    return it->second.status;
  });
}

// `fn` must not call back into anything that takes the task lock: std::shared_mutex is not
// recursive.
bool DownloadManagerState::update_task(const std::string& id, const std::function<void(DownloadTask&)>& fn) {
  return with_tasks_write([&](DownloadTaskMap& tasks) {
    auto it = tasks.find(id);
    if (it == tasks.end()) return false;
    fn(it->second);
    return true;
  });
}

void DownloadManagerState::add_task(DownloadTask task) {
  // Copied first, because the task is moved into the map before the queue needs its id.
  std::string id = task.id;
  with_tasks_write([&](DownloadTaskMap& tasks) { tasks[id] = std::move(task); });
  with_queue_write([&](std::vector<std::string>& queue) {
    // A replaced task keeps its place in the queue.
    if (std::find(queue.begin(), queue.end(), id) == queue.end()) queue.push_back(id);
  });
}

std::optional<std::uint64_t> DownloadManagerState::learned_remote_size(const std::string& url) {
  bool start = false;
  {
    std::lock_guard lock(s_->probes_mu);
    if (auto it = s_->remote_sizes.find(url); it != s_->remote_sizes.end()) return it->second;
    // The stop test comes first, so a URL turned away at shutdown is not marked as queued. A
    // failed insert means its probe is already waiting or running.
    if (stopping() || !s_->probe_queued.insert(url).second) return std::nullopt;
    s_->probe_queue.push_back(url);
    // Decided under the lock, so two callers cannot both start a prober.
    start = !s_->prober_running;
    s_->prober_running = true;
  }
  if (start) {
    // The thread works on its own copy of the handle, so the caller's object may go away while it
    // runs.
    DownloadManagerState handle = *this;
    spawn([handle]() mutable { handle.run_probes(); });
  }
  return std::nullopt;
}

void DownloadManagerState::run_probes() {
  DownloadHttpClient client(client_config());
  const std::function<bool()> keep_going = [this] { return !stopping(); };
  for (;;) {
    std::string url;
    {
      std::lock_guard lock(s_->probes_mu);
      // The empty test and the clearing of prober_running share one lock. A URL queued just
      // afterwards therefore sees false and starts a new prober instead of waiting unserved.
      if (s_->probe_queue.empty() || stopping()) {
        s_->prober_running = false;
        return;
      }
      url = std::move(s_->probe_queue.front());
      s_->probe_queue.pop_front();
    }
    // Probed without the lock, so callers of learned_remote_size do not wait on the network.
    RemoteSize r = probe_remote_size(client, url, keep_going);
    std::lock_guard lock(s_->probes_mu);
    // An aborted probe found nothing: it is not an answer to keep.
    if (!stopping()) s_->remote_sizes[url] = r.found ? r.size : 0;
  }
}

void DownloadManagerState::spawn(std::function<void()> fn) {
  {
    // Counted before the thread exists; counting inside it would let a waiter see 0 and return too
    // early.
    std::lock_guard lock(s_->threads_mu);
    ++s_->running;
  }
  // The thread keeps the tables alive; shutdown() and wait_idle() wait for it
  // through the counter, so it never outlives a caller that waits.
  std::thread([tables = s_, fn = std::move(fn)] {
    // An exception must not escape `fn`: leaving a std::thread that way terminates the process.
    fn();
    std::lock_guard lock(tables->threads_mu);
    --tables->running;
    ++tables->ended;
    tables->threads_cv.notify_all();
  }).detach();
}

bool DownloadManagerState::stopping() const { return s_->stopping.load(); }

// Must not be called from a spawned thread, which would wait for its own count to drop. The flag
// is set before the wait so that running work can notice it and end.
void DownloadManagerState::shutdown() {
  s_->stopping.store(true);
  std::unique_lock lock(s_->threads_mu);
  s_->threads_cv.wait(lock, [&] { return s_->running == 0; });
}

bool DownloadManagerState::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->threads_mu);
  return s_->threads_cv.wait_for(lock, timeout, [&] { return s_->running == 0; });
}

std::uint64_t DownloadManagerState::threads_ended() const {
  std::lock_guard lock(s_->threads_mu);
  return s_->ended;
}

// Take `seen` from threads_ended() before inspecting the tasks. If it was 3 and a thread ends
// during the inspection, the count is 4 and the wait returns at once. A time-out looks the same to
// the caller.
void DownloadManagerState::wait_thread_end(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->threads_mu);
  s_->threads_cv.wait_for(lock, timeout, [&] { return s_->ended != seen; });
}

// Moving the message inside the callback is fine because update_task runs it at most once.
void mark_download_failed(DownloadManagerState& state, const std::string& id, std::string message) {
  state.update_task(id, [&](DownloadTask& t) {
    t.status = DownloadStatus::Failed;
    t.error_message = std::move(message);
  });
}

}  // namespace norvix
