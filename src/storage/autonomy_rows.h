// Store writes of the autonomous tuner: the model-family map, one
// `autonomy_event` row per decision (with the family's upgrade id), and the
// last-known-good snapshot of a successful retune (one active row per family).
//
// Each operation locks the store's connection for its run; errors carry the
// operation's label. Blocking (SQLite).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "storage/upgrade_rows.h"

namespace norvix {

class AppStore;

// Insert, or update the family and time of an existing model id. A blank id
// fails with "model_id must be non-empty", a blank family with
// "model_family must be non-empty".
Status<> upsert_model_family_map(AppStore& store, const std::string& model_id, const std::string& family,
                                 std::int64_t now_ms);

Status<> insert_autonomy_event(AppStore& store, const AutonomyEventRecord& event,
                               const std::optional<std::string>& upgrade_id);

struct LkgSnapshotRow {
  std::string model_family;
  std::string app_version;
  std::optional<std::string> mlx_version;
  std::optional<std::string> mlx_lm_version;
  std::optional<std::string> model_hash;
  std::string profile_json;
  std::string strategy_json;
  std::string baseline_json;
  std::int64_t created_at_ms = 0;
};
// In one transaction: every row of the family inactive, then the new row active.
Status<> insert_active_lkg_snapshot(AppStore& store, const LkgSnapshotRow& row);

}  // namespace norvix
