/*
 * Writes three kinds of rows through the connection that AppStore lends out. Every function passes
 * a lambda to `with_db`, which runs it under the store's mutex and hands its Status back, so a
 * failed prepare, bind or run ends the write early and reaches the caller. That mutex is not
 * recursive: calling another AppStore operation from inside a lambda would deadlock. The map and
 * event writes are single statements, while the snapshot needs two and therefore opens a
 * transaction.
 */
#include "storage/autonomy_rows.h"

#include "base/text.h"
#include "storage/app_store.h"
#include "storage/sqlite_db.h"

namespace norvix {

Status<> upsert_model_family_map(AppStore& store, const std::string& model_id, const std::string& family,
                                 std::int64_t now_ms) {
  constexpr std::string_view kLabel = "upsert model_family_map";
  // `AppStore::get_model_family` trims the id before its lookup, so the key is trimmed here too: "
  // m1 " is stored as "m1" and found under either spelling. Both views point into the caller's
  // strings, which outlive the lambda because `with_db` runs it before returning.
  const auto id = trim(model_id);
  const auto fam = trim(family);
  if (id.empty()) return Err{sql_error(kLabel, "model_id must be non-empty")};
  if (fam.empty()) return Err{sql_error(kLabel, "model_family must be non-empty")};
  return store.with_db([&](SqliteDb& db) -> Status<> {
    auto stmt = Statement::prepare(db,
                                   "INSERT INTO model_family_map (model_id, model_family, updated_at_ms) "
                                   "VALUES (?1, ?2, ?3) ON CONFLICT(model_id) DO UPDATE SET "
                                   "model_family = excluded.model_family, updated_at_ms = excluded.updated_at_ms",
                                   kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, id, kLabel));
    NORVIX_TRY(stmt->bind(2, fam, kLabel));
    NORVIX_TRY(stmt->bind(3, now_ms, kLabel));
    return stmt->run(kLabel);
  });
}

// Plain insert with no conflict clause, so a repeated call adds a second row. Text is bound as
// given, without the trimming and blank checks of the family map.
Status<> insert_autonomy_event(AppStore& store, const AutonomyEventRecord& e,
                               const std::optional<std::string>& upgrade_id) {
  constexpr std::string_view kLabel = "insert autonomy_event with upgrade";
  return store.with_db([&](SqliteDb& db) -> Status<> {
    auto stmt = Statement::prepare(db,
                                   "INSERT INTO autonomy_event (model_id, model_family, event_type, trigger_reason, "
                                   "error_class, best_generation_tps, degrade_level, details_json, created_at_ms, "
                                   "upgrade_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                                   kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::string_view(e.model_id), kLabel));
    NORVIX_TRY(stmt->bind(2, std::string_view(e.model_family), kLabel));
    NORVIX_TRY(stmt->bind(3, std::string_view(e.event_type), kLabel));
    NORVIX_TRY(stmt->bind(4, e.trigger_reason, kLabel));
    NORVIX_TRY(stmt->bind(5, e.error_class, kLabel));
    // An absent speed is stored as NULL, which keeps "not measured" distinct from a measured 0.
    NORVIX_TRY(e.best_generation_tps ? stmt->bind(6, *e.best_generation_tps, kLabel) : stmt->bind_null(6, kLabel));
    NORVIX_TRY(stmt->bind(7, e.degrade_level, kLabel));
    NORVIX_TRY(stmt->bind(8, e.details_json, kLabel));
    NORVIX_TRY(stmt->bind(9, e.created_at_ms, kLabel));
    NORVIX_TRY(stmt->bind(10, upgrade_id, kLabel));
    return stmt->run(kLabel);
  });
}

Status<> insert_active_lkg_snapshot(AppStore& store, const LkgSnapshotRow& row) {
  return store.with_db([&](SqliteDb& db) -> Status<> {
    // Immediate mode takes the write lock up front, so no other process can add an active row
    // between the two statements. Commit is reached only when both succeed; a failed insert must
    // not leave the family without its previous active row.
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate, "lkg snapshot tx");
    if (!tx) return Err{std::move(tx).error()};
    {
      constexpr std::string_view kLabel = "deactivate lkg snapshot family";
      // Has to run before the insert, since afterwards it would clear the new row as well. A
      // family's first snapshot matches no row here, which is not an error.
      auto stmt = Statement::prepare(db, "UPDATE lkg_snapshot SET active = 0 WHERE model_family = ?1", kLabel);
      if (!stmt) return Err{std::move(stmt).error()};
      NORVIX_TRY(stmt->bind(1, std::string_view(row.model_family), kLabel));
      NORVIX_TRY(stmt->run(kLabel));
    }
    {
      constexpr std::string_view kLabel = "insert lkg snapshot";
      // `active` is the literal 1 in the ninth position, so ten columns take nine parameters and
      // ?9 is created_at_ms.
      auto stmt = Statement::prepare(db,
                                     "INSERT INTO lkg_snapshot (model_family, app_version, mlx_version, "
                                     "mlx_lm_version, model_hash, profile_json, strategy_json, baseline_json, "
                                     "active, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9)",
                                     kLabel);
      if (!stmt) return Err{std::move(stmt).error()};
      NORVIX_TRY(stmt->bind(1, std::string_view(row.model_family), kLabel));
      NORVIX_TRY(stmt->bind(2, std::string_view(row.app_version), kLabel));
      NORVIX_TRY(stmt->bind(3, row.mlx_version, kLabel));
      NORVIX_TRY(stmt->bind(4, row.mlx_lm_version, kLabel));
      NORVIX_TRY(stmt->bind(5, row.model_hash, kLabel));
      NORVIX_TRY(stmt->bind(6, std::string_view(row.profile_json), kLabel));
      NORVIX_TRY(stmt->bind(7, std::string_view(row.strategy_json), kLabel));
      NORVIX_TRY(stmt->bind(8, std::string_view(row.baseline_json), kLabel));
      NORVIX_TRY(stmt->bind(9, row.created_at_ms, kLabel));
      NORVIX_TRY(stmt->run(kLabel));
    }
    return tx->commit("lkg snapshot tx commit");
  });
}

}  // namespace norvix
