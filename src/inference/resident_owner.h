// What the resident worker is wanted for, and the thread that lets unwanted
// workers go.
//
// The wanted set: the files of the models the engine manager holds loaded,
// and the files of requests admitted for the worker (a `ResidentWant`, held
// while the request waits for the slot, starts the worker and uses it).
// Files that were loaded and then unloaded are no longer wanted until they
// are loaded again: a worker holding them, or being started with them, is let
// go, and every request for them ends with kModelNoLongerLoaded, whether it
// was admitted before the unload or reaches the worker only after it (one
// that learned of the model before the unload). Files never loaded through
// the engine manager (VESMAR_MODEL_PATH, the command line) stay wanted. Only an
// unload makes files unwanted: a load rolled back after a failed check unloads
// nothing.
//
// Who uses the one worker next is the slot's order (first come, first
// served): each request is served in its turn by a worker holding its own
// model (resident_worker.h, acquire_worker_for). A settings change marks the
// worker started before it as unwanted too.
//
// The owner's thread does the slow part of letting a worker go (its shutdown
// line and the wait for its exit, up to a few seconds): no caller's thread,
// and no connection's, waits for it. The thread is stopped, after its queue, before the program's statics go.
//
// Safe from any thread; nothing here waits for the worker's slot.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace norvix {

// The answer of a request whose model was unloaded under it: it starts nothing
// (no worker, no per-request child) and is never a failure of the worker.
inline constexpr const char* kModelNoLongerLoaded =
    "model_not_loaded|模型已被卸载，不再加载；请重新加载后再试 / the model was unloaded and is no longer loaded; "
    "load it again to use it";

// A request's claim on the worker for its model's files, from its admission to
// its end. Move-only.
class ResidentWant {
 public:
  explicit ResidentWant(std::string_view canonical_path);
  ~ResidentWant();
  ResidentWant(const ResidentWant&) = delete;
  ResidentWant& operator=(const ResidentWant&) = delete;

  // True once the files were unloaded (and not loaded again since this
  // request was admitted).
  bool unloaded() const;
  // The flag behind unloaded(), for a wait that watches it.
  const std::atomic<bool>* unloaded_flag() const;
  const std::string& path() const;

  struct Record;

 private:
  std::shared_ptr<Record> record_;
};

// The engine manager's changes of the wanted set. Quick; never wait.
void note_files_loaded(const std::string& canonical_path);
// The requests admitted for these files until now are told they were unloaded.
void note_files_unloaded(const std::string& canonical_path);

// True when these files were unloaded and not loaded again since.
bool files_unwanted(const std::string& canonical_path);
// True while a request admitted for these files holds its claim.
bool files_claimed(const std::string& canonical_path);

// Runs `job` on the owner's thread, after the jobs posted before it. After
// the thread stopped (the program exits) the job runs on the caller's thread.
void post_to_resident_owner(std::function<void()> job);
// Waits (at most `wait`) until every job posted has run, those posted by jobs
// included; true when so.
bool resident_owner_idle(std::chrono::milliseconds wait);

}  // namespace norvix
