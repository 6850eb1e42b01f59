// DownloadManagerState: the download tasks of this process. Three tables, each
// behind its own lock: `tasks` (id -> DownloadTask), `queue` (ids in queue
// order) and `in_flight` (ids whose transfer runs). Copies of the handle share
// the tables. Also owns the transfer threads started for the tasks and the
// background prober that learns remote sizes for the task listing.
//
// Any thread may use it. Rules: hold at most one table lock at a time, except
// tasks-then-in_flight (never the other way round), and never across network
// I/O. The with_* helpers run the callback under the lock; keep them short.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "downloads/http_client.h"
#include "downloads/task.h"

namespace norvix {

using DownloadTaskMap = std::map<std::string, DownloadTask>;

namespace detail {
struct DownloadTables {
  DownloadClientConfig config;
  mutable std::shared_mutex tasks_mu;
  DownloadTaskMap tasks;
  mutable std::shared_mutex queue_mu;
  std::vector<std::string> queue;
  mutable std::shared_mutex in_flight_mu;
  std::set<std::string> in_flight;

  mutable std::mutex threads_mu;
  mutable std::condition_variable threads_cv;
  int running = 0;
  std::uint64_t ended = 0;  // spawned threads that have returned
  std::atomic<bool> stopping{false};

  // Remote sizes learned by the background prober, by URL (0: none found),
  // and the URLs waiting for it. A URL is probed once.
  std::mutex probes_mu;
  std::map<std::string, std::uint64_t> remote_sizes;
  std::deque<std::string> probe_queue;
  std::set<std::string> probe_queued;
  bool prober_running = false;
};
}  // namespace detail

class DownloadManagerState {
 public:
  explicit DownloadManagerState(DownloadClientConfig config = {});

  // Client settings every transfer and probe of this state uses.
  const DownloadClientConfig& client_config() const;

  template <class F>
  auto with_tasks_read(F&& fn) const {
    std::shared_lock lock(s_->tasks_mu);
    return fn(static_cast<const DownloadTaskMap&>(s_->tasks));
  }
  template <class F>
  auto with_tasks_write(F&& fn) {
    std::unique_lock lock(s_->tasks_mu);
    return fn(s_->tasks);
  }
  template <class F>
  auto with_queue_read(F&& fn) const {
    std::shared_lock lock(s_->queue_mu);
    return fn(static_cast<const std::vector<std::string>&>(s_->queue));
  }
  template <class F>
  auto with_queue_write(F&& fn) {
    std::unique_lock lock(s_->queue_mu);
    return fn(s_->queue);
  }
  template <class F>
  auto with_in_flight_write(F&& fn) {
    std::unique_lock lock(s_->in_flight_mu);
    return fn(s_->in_flight);
  }
  // The one permitted pair: the task map, then the in-flight set.
  template <class F>
  auto with_tasks_and_in_flight(F&& fn) {
    std::unique_lock tasks(s_->tasks_mu);
    std::unique_lock in_flight(s_->in_flight_mu);
    return fn(s_->tasks, s_->in_flight);
  }

  // A copy of one task, or nullopt.
  std::optional<DownloadTask> find_task(const std::string& id) const;
  std::optional<DownloadStatus> task_status(const std::string& id) const;
  // Runs fn on the task under the write lock; false when there is no such task.
  bool update_task(const std::string& id, const std::function<void(DownloadTask&)>& fn);
  // Inserts (or replaces) a task and appends its id to the queue unless listed.
  void add_task(DownloadTask task);

  // The server size of `url` as learned by a background probe, without any
  // network I/O here: nullopt until that probe has finished (the first ask
  // queues it), then the size, 0 when none was found. Each URL is probed once,
  // one at a time, on a thread this state owns; shutdown() aborts it.
  std::optional<std::uint64_t> learned_remote_size(const std::string& url);

  // Runs fn on a thread of its own, counted until it returns.
  void spawn(std::function<void()> fn);
  // True once shutdown() was called: transfers stop at their next check.
  bool stopping() const;
  // Stops every transfer at its next check and waits for the threads to end.
  void shutdown();
  // Waits until no spawned thread runs; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  // How many spawned threads have returned so far; wait_thread_end waits until
  // that count passes `seen` (a transfer ended) or the time-out elapses.
  std::uint64_t threads_ended() const;
  void wait_thread_end(std::uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  void run_probes();

  std::shared_ptr<detail::DownloadTables> s_;
};

DownloadManagerState new_download_manager_state(DownloadClientConfig config = {});

// Failed with `message` when the task still exists; other fields untouched.
void mark_download_failed(DownloadManagerState& state, const std::string& id, std::string message);

}  // namespace norvix
