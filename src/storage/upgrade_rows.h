// Store operations on the upgrade-safety tables of the application store:
// `upgrade_state` (one row per model family), `upgrade_event` (the log of an
// upgrade's steps), `upgrade_safety_config` (row id = 1), the reads of
// `lkg_snapshot` the rollback restores from and the reads of
// `autonomy_event` used by the reports (a time window, a model's newest).
//
// Each operation locks the store's connection for its run and fails with an
// AppError::Internal whose text starts with the operation's context label.
// Blocking (SQLite): async callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvix {

class AppStore;

struct UpgradeStateRecord {
  std::string upgrade_id;
  std::string model_family;
  std::string status;
  std::string stage;
  std::optional<std::string> error_summary;
  std::uint64_t updated_at_ms = 0;
  bool operator==(const UpgradeStateRecord&) const = default;
};

struct UpgradeEventRecord {
  std::string upgrade_id;
  std::string model_family;
  std::string phase;
  std::string status;
  std::optional<std::string> detail_json;
  std::int64_t created_at_ms = 0;
  bool operator==(const UpgradeEventRecord&) const = default;
};

struct UpgradeSafetyConfig {
  bool enabled = true;
  std::int64_t check_interval_secs = 3600;
  std::int64_t rollout_window_secs = 600;
  double p95_regress_ratio = 0.15;
  double error_rate_abs = 0.02;
  double error_rate_delta = 0.01;
  double ttft_regress_ratio = 0.20;
  std::int32_t oom_streak = 3;
  std::int32_t queue_timeout_streak = 3;
  std::int64_t updated_at_ms = 0;
  bool operator==(const UpgradeSafetyConfig&) const = default;
};

// One last-known-good snapshot (written by the tuner after a successful retune).
struct LkgSnapshotRecord {
  std::int64_t id = 0;
  std::string model_family;
  std::optional<std::string> app_version;
  std::optional<std::string> mlx_version;
  std::optional<std::string> mlx_lm_version;
  std::optional<std::string> model_hash;
  std::string profile_json;
  std::optional<std::string> strategy_json;
  std::optional<std::string> baseline_json;
  bool active = false;
  std::int64_t created_at_ms = 0;
};

struct AutonomyEventRecord {
  std::string model_id;
  std::string model_family;
  std::string event_type;
  std::optional<std::string> trigger_reason;
  std::optional<std::string> error_class;
  std::optional<double> best_generation_tps;
  std::optional<std::int64_t> degrade_level;
  std::optional<std::string> details_json;
  std::int64_t created_at_ms = 0;
};

// The row of the trimmed family; an empty family fails with
// "model_family must be non-empty".
Result<std::optional<UpgradeStateRecord>> get_upgrade_state_row(AppStore& store, const std::string& family);
// Every row, newest `updated_at_ms` first (the start-up restore).
Result<std::vector<UpgradeStateRecord>> list_upgrade_state_rows(AppStore& store);
Status<> upsert_upgrade_state_row(AppStore& store, const UpgradeStateRecord& record);

// Newest first, at most max(limit, 1) rows; filtered by the family when one is
// given (a given but empty family fails).
Result<std::vector<UpgradeEventRecord>> list_upgrade_events(AppStore& store, const std::optional<std::string>& family,
                                                            std::int64_t limit);
Status<> append_upgrade_event(AppStore& store, const UpgradeEventRecord& record);
// The `detail_json` of the family's newest event with phase "detector" and
// status "detected", however many other events came after it; nullopt when
// there is none (or its detail is NULL).
Result<std::optional<std::string>> latest_detection_detail(AppStore& store, const std::string& family);

// Row 1 with NULL or mistyped columns at their defaults and the floors
// applied (intervals ≥ 30, streaks ≥ 1, updated_at_ms ≥ 0); a missing row fails.
Result<UpgradeSafetyConfig> load_upgrade_safety_config(AppStore& store);
Status<> save_upgrade_safety_config(AppStore& store, const UpgradeSafetyConfig& config);

// The family's newest snapshot (created_at_ms, then id, descending) with
// active = 1 ("get active lkg snapshot"), or, for the second, with this
// model_hash whether active or not ("get lkg snapshot by model hash").
Result<std::optional<LkgSnapshotRecord>> get_active_lkg_snapshot(AppStore& store, const std::string& family);
Result<std::optional<LkgSnapshotRecord>> get_lkg_snapshot_by_model_hash(AppStore& store, const std::string& family,
                                                                        const std::string& model_hash);

// Rows with created_at_ms ≥ since_ms, newest first. In every autonomy read a
// negative degrade_level or created_at_ms reads as 0.
Result<std::vector<AutonomyEventRecord>> list_autonomy_events_since(AppStore& store, std::int64_t since_ms);
// The model's `limit` newest rows (created_at_ms, then id, descending).
Result<std::vector<AutonomyEventRecord>> list_recent_autonomy_events(AppStore& store, const std::string& model_id,
                                                                     std::int64_t limit);

}  // namespace norvix
