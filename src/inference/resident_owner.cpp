#include "inference/resident_owner.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"

namespace norvix {

struct ResidentWant::Record {
  std::string path;
  std::atomic<bool> unloaded{false};
};

namespace {

struct WantedSet {
  std::mutex mu;
  std::set<std::string> gone;  // loaded once, unloaded since, not loaded again
  std::set<ResidentWant::Record*> wants;
};

WantedSet& wanted() {
  static WantedSet* w = new WantedSet();  // never destroyed: the owner's thread may read it at exit
  return *w;
}

// One thread, started on first use, running the posted jobs in order.
class OwnerThread {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard l(mu_);
      if (!stopped_) {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        jobs_.push_back(std::move(job));
        ++posted_;
        cv_.notify_all();
        return;
      }
    }
    run_one(job);
  }

  bool idle(std::chrono::milliseconds wait) {
    std::unique_lock l(mu_);
    // A job that posts another counts as done only after posting it.
    return done_cv_.wait_for(l, wait, [&] { return done_ == posted_; });
  }

  // Runs what is queued, then ends the thread.
  void stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void run_one(const std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      NVX_LOG_WARN("tarvel::inference::mlx_resident_worker", std::string("mlx resident worker: owner job failed: ") + e.what());
    }
  }

  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stopped_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      run_one(job);
      l.lock();
      ++done_;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

OwnerThread& owner_thread() {
  static OwnerThread* t = [] {
    auto* created = new OwnerThread();
    // Its last jobs (workers' exits) end before the program's statics go.
    std::atexit([] { owner_thread().stop(); });
    return created;
  }();
  return *t;
}

}  // namespace

ResidentWant::ResidentWant(std::string_view canonical_path) : record_(std::make_shared<Record>()) {
  record_->path = std::string(canonical_path);
  auto& w = wanted();
  std::lock_guard l(w.mu);
  // A request that learned of the model before its unload may come only now.
  if (w.gone.contains(record_->path)) record_->unloaded.store(true);
  w.wants.insert(record_.get());
}

ResidentWant::~ResidentWant() {
  auto& w = wanted();
  std::lock_guard l(w.mu);
  w.wants.erase(record_.get());
}

bool ResidentWant::unloaded() const { return record_->unloaded.load(); }
const std::atomic<bool>* ResidentWant::unloaded_flag() const { return &record_->unloaded; }
const std::string& ResidentWant::path() const { return record_->path; }

void note_files_loaded(const std::string& canonical_path) {
  auto& w = wanted();
  std::lock_guard l(w.mu);
  w.gone.erase(canonical_path);
}

void note_files_unloaded(const std::string& canonical_path) {
  auto& w = wanted();
  std::lock_guard l(w.mu);
  w.gone.insert(canonical_path);
  for (auto* want : w.wants) {
    if (want->path == canonical_path) want->unloaded.store(true);
  }
}

bool files_unwanted(const std::string& canonical_path) {
  auto& w = wanted();
  std::lock_guard l(w.mu);
  return w.gone.contains(canonical_path);
}

bool files_claimed(const std::string& canonical_path) {
  auto& w = wanted();
  std::lock_guard l(w.mu);
  return std::ranges::any_of(w.wants, [&](const ResidentWant::Record* r) { return r->path == canonical_path; });
}

void post_to_resident_owner(std::function<void()> job) { owner_thread().post(std::move(job)); }

bool resident_owner_idle(std::chrono::milliseconds wait) { return owner_thread().idle(wait); }

}  // namespace norvix
