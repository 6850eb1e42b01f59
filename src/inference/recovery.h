// Recovery of the resident worker: the background watchdog that pings it and
// replaces it when it stops answering, the soft recovery (shut the worker
// down; the next request starts a fresh one), the two time-stamp cells and
// the recovery status. The hard recovery, which also unloads every model,
// lives with the model commands (engine/inference_recovery_commands.h).
//
// Settings are read from the environment at each use. The cells are
// process-wide atomics; any thread may call these functions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace norvix {

// VESMAR_INFERENCE_WATCHDOG_INTERVAL_SECS parsed untrimmed: unset or
// unparsable gives 60, above 3600 gives 3600; 0 switches the watchdog off.
std::uint64_t watchdog_interval_secs();
// VESMAR_INFERENCE_RECOVERY_COOLDOWN_MS (untrimmed, not 0), at most 3600000;
// else the larger of the chat time-out in ms and the stream hard time-out,
// kept within 300000..3600000.
std::uint64_t recovery_cooldown_ms();

std::uint64_t last_soft_recovery_ms();
std::uint64_t last_hard_recovery_ms();
void mark_soft_recovery();
void mark_hard_recovery();
// (now − last soft recovery, at least 0) ≥ the cooldown.
bool soft_recovery_cooldown_elapsed();

// Shuts the resident worker down; a run by the watchdog (manual false) starts
// the cooldown. Answers the message for the user.
std::string recover_inference_soft(bool manual);

// What one watchdog tick did.
enum class WatchdogTick {
  Idle,             // resident worker switched off, none running, or stopped
  Alive,            // the ping succeeded
  Recovered,        // the ping failed: soft recovery, the worker is gone
  CooldownShutDown, // inside the cooldown, the ping's exchange broke: worker shut down
  CooldownKept,     // inside the cooldown, a complete not-ok reply: worker left running
};
// One tick: ping the worker in the slot and answer a failure. `stop` makes a
// tick waiting for the slot give up.
WatchdogTick inference_watchdog_tick(const std::shared_ptr<std::atomic<bool>>& stop = {});

// The watchdog task: a thread that ticks at once and then every interval
// until it is stopped. Stopping ends a wait for the slot at once; a ping in
// progress is bounded by the read time-out. The owner stops it (the
// destructor does as well).
class InferenceWatchdog {
 public:
  explicit InferenceWatchdog(std::uint64_t interval_secs);
  ~InferenceWatchdog();
  InferenceWatchdog(const InferenceWatchdog&) = delete;
  InferenceWatchdog& operator=(const InferenceWatchdog&) = delete;
  void stop();
  // Ticks finished so far.
  std::uint64_t ticks() const { return ticks_.load(); }

 private:
  void run(std::uint64_t interval_secs);

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> ticks_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
};

// Starts the watchdog with the current interval, or logs the disabled line and
// answers null when the interval is 0.
std::unique_ptr<InferenceWatchdog> spawn_inference_watchdog();

// The status payload of get_inference_recovery_status.
nlohmann::ordered_json inference_recovery_status();
// recover_inference_soft_user: the soft recovery as a user runs it (the
// cooldown is left alone); its message as a JSON string.
nlohmann::json recover_inference_soft_user();

}  // namespace norvix
