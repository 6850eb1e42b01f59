// The resident worker: one long-lived Python child (mlx_ipc_worker.py) that
// keeps one model loaded between requests, speaking one JSON object per line
// each way. At most one exists per process; it lives in a process-wide slot.
//
// The slot is a fair (first come, first served) lock over the worker. Every
// exchange with the worker (ensure, ping, generate, stream, batch, shutdown)
// holds it for its whole duration, so traffic is one request at a time. A
// request takes its turn and its model's worker in one step
// (acquire_worker_for): whoever held the slot before, and for whatever model,
// it is served by a worker holding its own model, started (or replacing
// another model's) in its turn. A start first waits for the exits of workers
// already let go, so two workers never live at once. A
// worker whose exchange broke after its request line was written is shut
// down before the slot is released, so a late answer never reaches the next
// caller. All functions are blocking and safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "inference/kv_group_fit.h"
#include "inference/resident_owner.h"
#include "platform/process.h"

namespace norvix {

struct ResidentReserveInfo {
  std::uint64_t reserve_target_mb = 0;
  std::uint64_t reserve_allocated_mb = 0;
  std::optional<std::string> reserve_error;
  std::optional<std::string> reserve_error_code;  // the stable name of reserve_error
};

// The running worker; owned by the slot.
struct ResidentWorker {
  std::unique_ptr<ChildProcess> child;
  std::string model_path;  // canonical
  std::string load_profile;
  std::optional<std::string> reserve_error;
  std::optional<std::string> reserve_error_code;
  std::uint64_t reserve_target_mb = 0;
  std::uint64_t reserve_allocated_mb = 0;
  std::optional<KvGroupFit> kv_fit;  // the load reply's group-size change, if any
  std::uint64_t id = 0;  // identity: unique per spawned worker
  std::uint64_t settings = 0;  // the worker settings' generation it was started with
};

// What ends a caller's wait for the slot when the slot does not come first:
// the caller's own deadline (its wall clock) and its cancellation (a caller
// that went away, or the program's stop, looked at every kCancelCheck). Both
// are given by every caller; there is no default. A caller without a wall
// clock of its own (a chat whose route races its time-out) passes no
// deadline and has the cancellation set when its time-out passes. How long
// a worker may stay silent never bounds a wait: a healthy answer ahead in
// the queue may take far longer than that.
// When `waited_ms` is set, the time the wait took is added to it. `want`,
// when set, is the request's claim on its model's files: an unload of them
// ends the wait too (kModelNoLongerLoaded); ensure_for_path claims them
// itself when the caller did not.
struct SlotWait {
  SlotWait(std::optional<std::chrono::steady_clock::time_point> d, std::shared_ptr<std::atomic<bool>> c,
           std::shared_ptr<std::atomic<std::int64_t>> w = {})
      : deadline(d), cancelled(std::move(c)), waited_ms(std::move(w)) {}
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<std::atomic<std::int64_t>> waited_ms;
  std::shared_ptr<const ResidentWant> want;
};

// How long a desktop action (a model load's warm-up and test inference, a
// preheat's load and warm-up) waits in all for a worker busy with other
// requests: VESMAR_DESKTOP_WORKER_WAIT_SECS (default 30; clamped to 1..3600,
// so 0 is 1). The action's waits share it: each gets what the earlier ones
// left (SlotWait::waited_ms counts them).
std::chrono::seconds desktop_worker_wait();
// What is left of such an action's `bound` after the waits counted in
// `waited_ms` (the whole bound when nothing counts them); never negative.
std::chrono::milliseconds worker_wait_left(std::chrono::milliseconds bound,
                                           const std::shared_ptr<std::atomic<std::int64_t>>& waited_ms);
// What such an action answers when its wait ran out.
std::string worker_busy_text(std::chrono::seconds waited);

// Holds the slot for its lifetime. Exchanges reach the worker through it.
class ResidentSlotGuard {
 public:
  ~ResidentSlotGuard();
  ResidentSlotGuard(ResidentSlotGuard&&) noexcept;
  ResidentSlotGuard& operator=(ResidentSlotGuard&&) = delete;
  ResidentWorker* worker();
  // Takes the worker out and shuts it down (shutdown line, bounded wait,
  // SIGTERM, SIGKILL), while the slot is still held. A worker whose exchange
  // broke gets only a brief wait before SIGTERM: it may be busy generating.
  void shut_down_worker(std::string_view reason, bool broken = true);
  void put(std::unique_ptr<ResidentWorker> worker);
  std::unique_ptr<ResidentWorker> take();

 private:
  friend std::optional<ResidentSlotGuard> lock_resident_slot(const SlotWait&);
  ResidentSlotGuard() = default;
  bool owns_ = false;
};

// The slot, or nullopt when the wait ended first.
std::optional<ResidentSlotGuard> lock_resident_slot(const SlotWait& wait);
// At most `wait` (for callers with a bound of their own, such as the exit).
std::optional<ResidentSlotGuard> lock_resident_slot(std::chrono::milliseconds wait,
                                                    const std::shared_ptr<std::atomic<bool>>& cancelled = {});
// Why a wait ended without the slot: kModelNoLongerLoaded, kCallerGone or kCallerDeadlinePassed.
std::string slot_wait_error(const SlotWait& wait);
// How many callers are waiting for the slot (not counting its holder).
std::size_t resident_slot_waiters();
// True while an exchange holds the slot or a caller waits for it.
bool resident_slot_busy();

// Makes sure a live worker has the model loaded with the resolved profile (and
// the requested reserve); spawns or replaces it when needed, also when the
// worker in the slot does not answer its ping within a few seconds (it died,
// hangs or is stopped: such a worker is killed with SIGKILL). Its wait for
// the slot ends as `wait` says (slot_wait_error). A worker that
// ends while it sits in the slot is shut down and reaped as soon as the slot
// is free. When the model's files are unloaded while it waits or starts the
// worker, it answers kModelNoLongerLoaded and leaves no worker for them.
Result<ResidentReserveInfo, std::string> ensure_for_path(const std::string& model_path,
                                                         const std::optional<std::string>& load_profile,
                                                         std::optional<std::uint64_t> reserve_mb,
                                                         const SlotWait& wait);
Status<std::string> ensure_resident_worker(const std::string& model_path, const SlotWait& wait);

// The slot, held in the caller's turn with a worker that has the model
// loaded: the one in the slot when it holds the model and answers its ping,
// else one started now (another model's worker is replaced). Fails as
// ensure_for_path does; a failed start is already accounted. Unlike
// ensure_for_path, a ping that answers leaves the error streak as it is.
struct HeldWorker {
  ResidentSlotGuard guard;
  ResidentReserveInfo reserve;
};
Result<HeldWorker, std::string> acquire_worker_for(const std::string& model_path,
                                                   const std::optional<std::string>& load_profile,
                                                   std::optional<std::uint64_t> reserve_mb, const SlotWait& wait);

// One liveness ping of the worker in the slot, holding the slot for the
// exchange (waits for a generation in progress; gives up when `stop` is set).
// The ping waits a few seconds at most; a ping whose exchange broke kills the
// worker before the slot is released; a complete not-ok reply leaves it running.
struct ResidentPing {
  enum class Verdict { NoWorker, Alive, NotOk, Broken };
  Verdict verdict = Verdict::NoWorker;
  std::string error;  // NotOk and Broken: the failure text
};
ResidentPing ping_resident_worker(const std::shared_ptr<std::atomic<bool>>& stop = {});

// Takes the worker out of the slot (if any) and shuts it down; waits for the
// slot (the program's exit and the hard recovery).
void shutdown_resident_worker();
// The worker's settings changed: the worker started before the change leaves
// the slot as soon as its holder lets go (at once when the slot is free), on
// the owner's thread; one started after the change stays. Quick: never waits.
void resident_settings_changed();
// Waits (at most `wait`) until no worker let go by the owner is still exiting.
bool resident_exits_done(std::chrono::milliseconds wait);
// The engine manager's changes of the wanted set (see resident_owner.h).
// Quick: never wait for the slot nor for a process. After an unload the
// worker holding the files leaves the slot as soon as its holder lets go (a
// request it is serving ends first; a free slot is let go at once), a start
// of them is killed at once (never queued behind another worker's exit), the
// requests admitted for them end with kModelNoLongerLoaded, and the worker's
// exit is waited for on the owner's thread. Answers whether a worker held, or
// was being started with, them.
void resident_files_loaded(const std::string& canonical_path);
bool resident_files_unloaded(const std::string& canonical_path);
// A load of these files was rolled back (it failed its verification): this is
// no unload, and they stay wanted as before it. The worker holding them leaves
// the next time the slot is taken or let go (on the owner's thread at once
// when the slot is free) unless an admitted request claims them then, so a
// failed load leaves no model in memory, whoever holds the slot as it fails.
// Quick: never waits.
void resident_load_rolled_back(const std::string& canonical_path);
// Shuts the worker down only while the slot still holds the worker `id`.
void shutdown_resident_worker_if(std::uint64_t id);
// Writes the shutdown line, waits at most `wait` for the exit, then stops the
// process (SIGTERM, grace, SIGKILL).
void send_worker_shutdown_line(std::unique_ptr<ResidentWorker> worker,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// Failure accounting after a failed resident call. A protocol failure shuts
// the worker `worker_id` down (when it is still the one in the slot); two
// application errors in a row do the same. An exchange that already shut its
// worker down passes no id: nothing waits for the slot again. A caller that
// went away is no failure and is never accounted.
void record_resident_worker_failure(bool application_error, std::optional<std::uint64_t> worker_id = std::nullopt);
// The same accounting for a failed call's error text, except that a refusal
// of the request's own input (is_request_refusal) is no failure of the
// worker: it is neither counted nor added to the streak.
void account_resident_failure(std::string_view error, bool application_error,
                              std::optional<std::uint64_t> worker_id = std::nullopt);
void reset_worker_error_streak();
std::uint32_t resident_worker_error_streak();
std::uint64_t resident_worker_total_errors();

// Switches and lookups.
void set_resident_worker_switch(bool on);
bool resident_worker_enabled();
std::string resident_worker_script_path();
bool resident_worker_script_exists();
std::optional<std::string> load_profile_override();
std::string resident_load_profile(std::string_view model_path, const std::optional<std::string>& requested);
std::string canonical_model_path(std::string_view path);

// The id of the worker in the slot, if any (waits for the slot).
std::optional<std::uint64_t> resident_worker_id();
// The KV-cache group-size change of the worker in the slot when it has this
// model loaded (as the slot's holder last left it; does not wait for the slot).
std::optional<KvGroupFit> resident_worker_kv_fit(const std::string& model_path);
// The process id of the worker in the slot, if any (waits for the slot).
std::optional<int> resident_worker_pid();

}  // namespace norvix
