// Upgrade state per model family: the process-wide registry (family → record)
// mirrored in the `upgrade_state` table, the stack fingerprint that tells when
// the application or its MLX packages changed, and the background detector
// that records such a change as "UPGRADE_DETECTED".
//
// A registry's writers are serialised by one lock that is held across the row
// write and the registry update, so the table and the registry end equal
// whatever the order of concurrent writers. Every operation is blocking (it
// may write SQLite): async code runs it on the blocking pool. Failed state and
// event writes are logged at WARN and never fail the caller.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "storage/upgrade_rows.h"

namespace norvix {

class AppStore;

enum class UpgradeStatus {
  Idle,
  UpgradeDetected,
  PreflightRunning,
  CanaryRunning,
  RolloutRunning,
  Stable,
  CanaryFailed,
  AutoRollback,
  RollbackDone,
  SafeMode,
  RecoveryVerified,
};

inline constexpr std::array<std::string_view, 11> kUpgradeStatusNames = {
    "IDLE",         "UPGRADE_DETECTED", "PREFLIGHT_RUNNING", "CANARY_RUNNING", "ROLLOUT_RUNNING",  "STABLE",
    "CANARY_FAILED", "AUTO_ROLLBACK",   "ROLLBACK_DONE",     "SAFE_MODE",      "RECOVERY_VERIFIED"};

std::string_view upgrade_status_name(UpgradeStatus status);

// Trimmed and ASCII-lower-cased; nullopt when that is empty.
std::optional<std::string> normalize_family_key(std::string_view family);

// "upg_" and 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_upgrade_id();

using StoreSource = std::function<std::shared_ptr<AppStore>()>;

class UpgradeStateRegistry {
 public:
  // `store` answers the store that states persist to, or null (memory only).
  explicit UpgradeStateRegistry(StoreSource store) : store_(std::move(store)) {}

  // The new record, or nullopt when the family normalises to empty. An
  // existing upgrade id is kept; otherwise `upgrade_id` or a fresh one.
  std::optional<UpgradeStateRecord> set_state(std::string_view family, UpgradeStatus status, std::string stage,
                                              std::optional<std::string> error_summary,
                                              std::optional<std::string> upgrade_id = std::nullopt);
  std::optional<UpgradeStateRecord> read(std::string_view family);
  // Writes the row (when there is a store), then the registry entry.
  void persist(const UpgradeStateRecord& record);
  // Start-up restore: the entry only, no row write.
  void insert_restored(UpgradeStateRecord record);

 private:
  void write_locked(const UpgradeStateRecord& record);

  StoreSource store_;
  std::mutex writer_mu_;  // held across a row write and its registry update
  std::mutex map_mu_;     // guards records_ only, never held across I/O
  std::map<std::string, UpgradeStateRecord> records_;
};

// Set-once process cells (a later set keeps the first value): the upgrade
// module's store (persisting states) and the general store (detector,
// preflight). Both absent in the command line.
void set_upgrade_store_handle(std::shared_ptr<AppStore> store);
std::shared_ptr<AppStore> upgrade_store_handle();
void set_global_app_store(std::shared_ptr<AppStore> store);
std::shared_ptr<AppStore> global_app_store();

// The process-wide registry, persisting through upgrade_store_handle().
UpgradeStateRegistry& upgrade_state_registry();
std::optional<UpgradeStateRecord> set_upgrade_state(std::string_view family, UpgradeStatus status, std::string stage,
                                                    std::optional<std::string> error_summary,
                                                    std::optional<std::string> upgrade_id = std::nullopt);
std::optional<UpgradeStateRecord> read_upgrade_state(std::string_view family);
void persist_upgrade_state(const UpgradeStateRecord& record);

inline constexpr std::string_view kAppVersion = "1.0.6";

// "app:1.0.6|mlx:{}|mlx_lm:{}", an absent version written "unknown".
std::string stack_fingerprint_of(const std::optional<std::string>& mlx, const std::optional<std::string>& mlx_lm);
// The current fingerprint (blocking: probes the worker interpreter).
std::string mlx_stack_fingerprint();
// The "fingerprint" of the family's newest detection event; nullopt when
// there is none, it is unreadable or the read fails.
std::optional<std::string> previous_stack_fingerprint(AppStore& store, std::string_view family);

// One detector check against `store`: when the current fingerprint differs
// from the previous one, records a detection (new upgrade id, state
// "UPGRADE_DETECTED"/"detector", event "detector"/"detected" with
// {"fingerprint","previous"}). Answers the new upgrade id when it recorded one.
std::optional<std::string> run_upgrade_detector_check(UpgradeStateRegistry& registry, AppStore& store,
                                                      std::string_view family, const std::string& current);

// Intervals of 60 seconds or less become 60 seconds.
std::chrono::seconds effective_detector_interval(std::chrono::seconds requested);

// The detector loop on its own thread (never an async worker): a check at
// once, then one per interval, until the object is destroyed. Each check
// reads the store from `store` (no store: no check) and the fingerprint from
// `fingerprint` (a bounded probe). Destruction stops the wait at once and
// joins the thread after a running check.
class UpgradeDetector {
 public:
  UpgradeDetector(UpgradeStateRegistry& registry, StoreSource store, std::function<std::string()> fingerprint,
                  std::string family, std::chrono::seconds interval);
  ~UpgradeDetector();
  UpgradeDetector(const UpgradeDetector&) = delete;
  UpgradeDetector& operator=(const UpgradeDetector&) = delete;

 private:
  void loop();

  UpgradeStateRegistry& registry_;
  StoreSource store_;
  std::function<std::string()> fingerprint_;
  std::string family_;
  std::chrono::seconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The process detector: the process registry, global_app_store() and
// mlx_stack_fingerprint(). The owner keeps it for the life of the program.
std::unique_ptr<UpgradeDetector> start_upgrade_detector(std::string family, std::chrono::seconds interval);

}  // namespace norvix
