/*
 * Pings the resident worker from a background thread and shuts it down when the ping fails, at
 * most once per cooldown. Each tick turns the ping's verdict into an action; a recovery made by
 * the watchdog stamps the time that later ticks measure the cooldown from, while one run by a user
 * leaves that stamp alone. The thread shares its stop flag with the ping, so stopping also reaches
 * a tick in progress.
 */
#include "inference/recovery.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "inference/ipc_settings.h"
#include "inference/resident_worker.h"

namespace norvix {
namespace {

constexpr const char* kTarget = "inference_recovery";
constexpr std::uint64_t kDefaultIntervalSecs = 60;
constexpr std::uint64_t kMaxIntervalSecs = 3600;
constexpr std::uint64_t kMinDerivedCooldownMs = 300000;
constexpr std::uint64_t kMaxCooldownMs = 3600000;

// Wall-clock milliseconds; 0 means that no such recovery has been stamped in this process.
std::atomic<std::uint64_t> g_last_soft{0};
std::atomic<std::uint64_t> g_last_hard{0};

// The variable exactly as set (no trimming), parsed as an unsigned decimal.
std::optional<std::uint64_t> env_u64_untrimmed(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return parse_u64(v);
}

std::uint64_t wall_ms() {
  const auto ms = now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::uint64_t watchdog_interval_secs() {
  return std::min(env_u64_untrimmed("VESMAR_INFERENCE_WATCHDOG_INTERVAL_SECS").value_or(kDefaultIntervalSecs),
                  kMaxIntervalSecs);
}

std::uint64_t recovery_cooldown_ms() {
  // Zero counts as unset here, unlike the watchdog interval. A set value has no lower bound: 5000
  // stays 5000.
  if (auto set = env_u64_untrimmed("VESMAR_INFERENCE_RECOVERY_COOLDOWN_MS"); set && *set != 0)
    return std::min(*set, kMaxCooldownMs);
  const std::uint64_t secs = chat_timeout_secs();
  // Saturates, since a huge time-out times 1000 would wrap to a small number.
  const std::uint64_t chat_ms =
      secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : secs * 1000;
  // A chat time-out of 120 s and a stream limit of 180000 ms give 180000, which is raised to
  // 300000.
  return std::clamp(std::max(chat_ms, stream_hard_timeout_ms()), kMinDerivedCooldownMs, kMaxCooldownMs);
}

std::uint64_t last_soft_recovery_ms() { return g_last_soft.load(); }
std::uint64_t last_hard_recovery_ms() { return g_last_hard.load(); }
void mark_soft_recovery() { g_last_soft.store(wall_ms()); }
void mark_hard_recovery() { g_last_hard.store(wall_ms()); }

bool soft_recovery_cooldown_elapsed() {
  const auto now = wall_ms(), last = g_last_soft.load();
  // With no stamp yet, the difference is the whole time since the epoch, so the first failure is
  // acted on at once. A clock set back gives 0, and the cooldown counts as still running.
  return (now > last ? now - last : 0) >= recovery_cooldown_ms();
}

std::string recover_inference_soft(bool manual) {
  log::warn(kTarget, "recover_inference_soft: shutdown_worker");
  shutdown_resident_worker();
  // Stamped after the shutdown, so the time the shutdown takes does not use up the cooldown.
  if (!manual) mark_soft_recovery();
  return "resident worker shut down; next MLX request will respawn the worker";
}

WatchdogTick inference_watchdog_tick(const std::shared_ptr<std::atomic<bool>>& stop) {
  if (!resident_worker_enabled()) return WatchdogTick::Idle;
  const auto ping = ping_resident_worker(stop);
  using V = ResidentPing::Verdict;
  if (ping.verdict == V::NoWorker) return WatchdogTick::Idle;
  if (ping.verdict == V::Alive) return WatchdogTick::Alive;
  log::warn(kTarget, "watchdog: resident ping failed", {{"error", ping.error}});
  if (soft_recovery_cooldown_elapsed()) {
    log::warn(kTarget, "watchdog: triggering auto soft recovery");
    recover_inference_soft(false);
    return WatchdogTick::Recovered;
  }
  log::debug(kTarget, "watchdog: ping failed but soft recovery cooldown active");
  // A broken exchange already took its worker down with it.
  return ping.verdict == V::Broken ? WatchdogTick::CooldownShutDown : WatchdogTick::CooldownKept;
}

// thread_ is the last member declared, so the flag, mutex and condition variable exist before
// run() can touch them.
InferenceWatchdog::InferenceWatchdog(std::uint64_t interval_secs)
    : thread_([this, interval_secs] { run(interval_secs); }) {}

InferenceWatchdog::~InferenceWatchdog() { stop(); }

void InferenceWatchdog::stop() {
  {
    std::lock_guard l(mutex_);
    // Set under the mutex: otherwise the flag could change between the waiter's check and its
    // sleep, and the notification would be lost until the next period.
    stop_->store(true);
  }
  cv_.notify_all();
  // The joinable check lets the destructor call stop() again after an explicit stop.
  if (thread_.joinable()) thread_.join();
}

void InferenceWatchdog::run(std::uint64_t interval_secs) {
  const auto period = std::chrono::seconds(interval_secs);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (stop_->load()) return;
    (void)inference_watchdog_tick(stop_);
    if (stop_->load()) return;  // a tick cut short by the stop is not counted
    ticks_.fetch_add(1);
    // Counted from the previous due time, not from now, so ticks don't drift. With a period of 60
    // s, a tick that takes 70 s is followed by the next one at once.
    next += period;
    std::unique_lock l(mutex_);
    if (cv_.wait_until(l, next, [this] { return stop_->load(); })) return;
  }
}

std::unique_ptr<InferenceWatchdog> spawn_inference_watchdog() {
  const auto interval = watchdog_interval_secs();
  if (interval == 0) {
    log::info(kTarget, "VESMAR_INFERENCE_WATCHDOG_INTERVAL_SECS=0: background watchdog disabled");
    return nullptr;
  }
  log::info(kTarget, "inference recovery watchdog started",
            {{"interval_secs", interval}, {"cooldown_ms", recovery_cooldown_ms()}});
  return std::make_unique<InferenceWatchdog>(interval);
}

nlohmann::ordered_json inference_recovery_status() {
  nlohmann::ordered_json o;
  // Read from the environment now; a running watchdog keeps the interval it was built with.
  o["watchdog_interval_secs"] = watchdog_interval_secs();
  o["recovery_cooldown_ms"] = recovery_cooldown_ms();
  o["last_soft_recovery_ms"] = last_soft_recovery_ms();
  o["last_hard_recovery_ms"] = last_hard_recovery_ms();
  o["resident_worker_effective"] = resident_worker_enabled();
  return o;
}

nlohmann::json recover_inference_soft_user() { return recover_inference_soft(true); }

}  // namespace norvix
