/*
 * Reads and writes the upgrade-safety tables through SQLite, turning rows into the plain records
 * declared in the header. Operations pass a lambda to the store's with_db, and inside it the path
 * is the same: prepare, bind, step or run, then convert columns by position. The first failure
 * ends the lambda and reaches the caller as an error carrying the operation's label. Conversion is
 * strict for identifying text columns and lenient for optional ones, and row order comes from the
 * SQL rather than from sorting here. Column positions tie the SELECT texts to the readers, so the
 * two must change together.
 */
#include "storage/upgrade_rows.h"

#include <algorithm>

#include "base/text.h"
#include "storage/app_store.h"
#include "storage/sqlite_db.h"

namespace norvix {
namespace {

// Passed to sql_error as the cause, so a blank family reads, for example, "get upgrade_state:
// model_family must be non-empty", in the same shape as a failure from SQLite itself.
constexpr std::string_view kEmptyFamily = "model_family must be non-empty";

// Converts the current row of a kStateColumns query, so step must have returned true first. The
// upgrade id, family and status are required and a bad one fails the row under its own label. The
// stage is softer: NULL becomes an empty string.
Result<UpgradeStateRecord> read_state_row(const Statement& stmt) {
  UpgradeStateRecord r;
  auto id = stmt.require_text(0, "upgrade_state row upgrade_id");
  if (!id) return Err{std::move(id).error()};
  auto family = stmt.require_text(1, "upgrade_state row model_family");
  if (!family) return Err{std::move(family).error()};
  auto status = stmt.require_text(2, "upgrade_state row status");
  if (!status) return Err{std::move(status).error()};
  r.upgrade_id = std::move(*id);
  r.model_family = std::move(*family);
  r.status = std::move(*status);
  r.stage = stmt.column_text(3).value_or("");
  r.error_summary = stmt.column_text(4);
  // A negative time becomes 0, and a stored INT64_MAX becomes UINT64_MAX. That mirrors the
  // saturating write in upsert_upgrade_state_row, so a time of UINT64_MAX survives a round trip.
  r.updated_at_ms = sql_to_unsigned(stmt.column_int(5));
  return r;
}

// The column order here is the index order in read_state_row: upgrade_id is 0 and updated_at_ms is
// 5. The text ends without a space, so a clause appended to it must begin with one.
constexpr std::string_view kStateColumns =
    "SELECT upgrade_id, model_family, status, stage, error_summary, updated_at_ms FROM upgrade_state";

// Already ends in a WHERE on the family, so further conditions are appended as " AND ...". The
// indices 0 to 10 used in first_lkg_snapshot follow this order.
constexpr std::string_view kLkgColumns =
    "SELECT id, model_family, app_version, mlx_version, mlx_lm_version, model_hash, profile_json, strategy_json, "
    "baseline_json, active, created_at_ms FROM lkg_snapshot WHERE model_family = ?1";

// The first row of a snapshot query whose ?1 is the family and ?2 (when
// `second` is given) its other parameter.
Result<std::optional<LkgSnapshotRecord>> first_lkg_snapshot(AppStore& store, std::string_view where,
                                                            const std::string& family,
                                                            const std::optional<std::string>& second,
                                                            std::string_view label) {
  // The lambda spells out its return type because its returns differ in kind: an Err, an empty
  // optional and a filled one must all convert to the same Result.
  return store.with_db([&](SqliteDb& db) -> Result<std::optional<LkgSnapshotRecord>> {
    // The id breaks ties between equal times. Given snapshots (id 4, time 100), (id 7, time 100)
    // and (id 9, time 50), the query returns id 7.
    const std::string sql =
        std::string(kLkgColumns) + std::string(where) + " ORDER BY created_at_ms DESC, id DESC LIMIT 1";
    auto stmt = Statement::prepare(db, sql, label);
    if (!stmt) return Err{std::move(stmt).error()};
    // NORVIX_TRY returns from the lambda, not from first_lkg_snapshot; the error then travels out
    // as the lambda's result through with_db.
    NORVIX_TRY(stmt->bind(1, std::string_view(family), label));
    // Bound only when the caller supplied a value, since SQLite rejects a bind to a parameter
    // number that the statement doesn't contain, and the active query has no ?2.
    if (second) NORVIX_TRY(stmt->bind(2, std::string_view(*second), label));
    auto row = stmt->step(label);
    if (!row) return Err{std::move(row).error()};
    // Finding no snapshot is a success holding an empty optional, which callers can tell apart
    // from a failed query.
    if (!*row) return std::optional<LkgSnapshotRecord>{};
    LkgSnapshotRecord r;
    r.id = stmt->column_int(0);
    // Fields that are plain strings in the record take an empty string for NULL, while the
    // optional ones keep NULL as nullopt. Nothing in this row is read strictly, so a NULL column
    // does not make the lookup fail.
    r.model_family = stmt->column_text(1).value_or("");
    r.app_version = stmt->column_text(2);
    r.mlx_version = stmt->column_text(3);
    r.mlx_lm_version = stmt->column_text(4);
    r.model_hash = stmt->column_text(5);
    r.profile_json = stmt->column_text(6).value_or("");
    r.strategy_json = stmt->column_text(7);
    r.baseline_json = stmt->column_text(8);
    // Matters for the lookup by model hash, which can return an inactive snapshot; in the active
    // lookup the query has already required 1.
    r.active = stmt->column_int(9) != 0;
    r.created_at_ms = stmt->column_int(10);
    return std::optional<LkgSnapshotRecord>{std::move(r)};
  });
}

}  // namespace

// Trims the family before the lookup, so " llama " finds the row stored as "llama". A blank family
// is refused before the connection is taken.
Result<std::optional<UpgradeStateRecord>> get_upgrade_state_row(AppStore& store, const std::string& family) {
  constexpr std::string_view kLabel = "get upgrade_state";
  const auto key = trim(family);
  if (key.empty()) return Err{sql_error(kLabel, kEmptyFamily)};
  return store.with_db([&](SqliteDb& db) -> Result<std::optional<UpgradeStateRecord>> {
    auto stmt = Statement::prepare(db, std::string(kStateColumns) + " WHERE model_family = ?1", kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, key, kLabel));
    auto row = stmt->step(kLabel);
    if (!row) return Err{std::move(row).error()};
    if (!*row) return std::optional<UpgradeStateRecord>{};
    auto rec = read_state_row(*stmt);
    if (!rec) return Err{std::move(rec).error()};
    // A found row is wrapped in an optional so that it differs from the empty one returned above.
    // A malformed row is an error instead and is not reported as missing.
    return std::optional<UpgradeStateRecord>{std::move(rec).value()};
  });
}

// One unreadable row fails the whole listing, so callers get either the complete list or an error,
// not a partial result. Rows with equal updated_at_ms have no defined order among themselves.
Result<std::vector<UpgradeStateRecord>> list_upgrade_state_rows(AppStore& store) {
  constexpr std::string_view kLabel = "list upgrade_state";
  return store.with_db([&](SqliteDb& db) -> Result<std::vector<UpgradeStateRecord>> {
    auto stmt = Statement::prepare(db, std::string(kStateColumns) + " ORDER BY updated_at_ms DESC", kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    std::vector<UpgradeStateRecord> out;
    for (;;) {
      auto row = stmt->step(kLabel);
      if (!row) return Err{std::move(row).error()};
      if (!*row) break;
      auto rec = read_state_row(*stmt);
      if (!rec) return Err{std::move(rec).error()};
      out.push_back(std::move(rec).value());
    }
    return out;
  });
}

// Keeps one row per family: the first write inserts, a later one for the same family overwrites
// the other columns, upgrade_id included. The caller must therefore pass a complete record, as an
// unchanged field is not preserved from the old row. SQLite accepts the ON CONFLICT clause only if
// model_family has a unique constraint or index. The family is stored as passed, while
// get_upgrade_state_row looks up the trimmed form, so the record should carry a trimmed name.
Status<> upsert_upgrade_state_row(AppStore& store, const UpgradeStateRecord& r) {
  constexpr std::string_view kLabel = "upsert upgrade_state";
  return store.with_db([&](SqliteDb& db) -> Status<> {
    auto stmt = Statement::prepare(
        db,
        "INSERT INTO upgrade_state (upgrade_id, model_family, status, stage, error_summary, updated_at_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(model_family) DO UPDATE SET upgrade_id = excluded.upgrade_id, "
        "status = excluded.status, stage = excluded.stage, error_summary = excluded.error_summary, "
        "updated_at_ms = excluded.updated_at_ms",
        kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::string_view(r.upgrade_id), kLabel));
    NORVIX_TRY(stmt->bind(2, std::string_view(r.model_family), kLabel));
    NORVIX_TRY(stmt->bind(3, std::string_view(r.status), kLabel));
    NORVIX_TRY(stmt->bind(4, std::string_view(r.stage), kLabel));
    NORVIX_TRY(stmt->bind(5, r.error_summary, kLabel));
    // An unsigned time above INT64_MAX is stored as INT64_MAX rather than wrapping to a negative
    // number, which would read back as 0.
    NORVIX_TRY(stmt->bind(6, saturating_to_sql(r.updated_at_ms), kLabel));
    return stmt->run(kLabel);
  });
}

Result<std::vector<UpgradeEventRecord>> list_upgrade_events(AppStore& store, const std::optional<std::string>& family,
                                                            std::int64_t limit) {
  // The scope goes into the labels so that an error tells the filtered query from the unfiltered
  // one, as in "upgrade_event row family phase".
  const std::string scope = family ? "family" : "all";
  const std::string prepare_label = "prepare list_upgrade_events " + scope;
  const std::string query_label = "query list_upgrade_events " + scope;
  const std::string row_label = "upgrade_event row " + scope;
  std::string key;
  if (family) {
    // Only a family that was given is checked for being blank. Without this, a caller passing
    // spaces would get an empty list instead of an error, while nullopt legitimately means all
    // families.
    key = std::string(trim(*family));
    if (key.empty()) return Err{sql_error(query_label, kEmptyFamily)};
  }
  return store.with_db([&](SqliteDb& db) -> Result<std::vector<UpgradeEventRecord>> {
    std::string sql = "SELECT upgrade_id, model_family, phase, status, detail_json, created_at_ms FROM upgrade_event";
    // The limit is ?1 and the family ?2, although the family comes first in the text. That way the
    // limit keeps its number in both variants and only the family bind is conditional.
    sql += family ? " WHERE model_family = ?2" : "";
    sql += " ORDER BY created_at_ms DESC, id DESC LIMIT ?1";
    auto stmt = Statement::prepare(db, sql, prepare_label);
    if (!stmt) return Err{std::move(stmt).error()};
    // SQLite treats a negative LIMIT as no limit, so the floor stops -1 from loading the entire
    // log. A limit of 0 also becomes 1, so a caller cannot use it to ask for no rows.
    NORVIX_TRY(stmt->bind(1, std::max<std::int64_t>(limit, 1), query_label));
    if (family) NORVIX_TRY(stmt->bind(2, std::string_view(key), query_label));
    std::vector<UpgradeEventRecord> out;
    for (;;) {
      auto row = stmt->step(query_label);
      if (!row) return Err{std::move(row).error()};
      if (!*row) break;
      UpgradeEventRecord e;
      static constexpr const char* kColumns[] = {"upgrade_id", "model_family", "phase", "status"};
      // Runs parallel to kColumns and to the first four SELECT columns: index i picks the column,
      // its name for the error label and the field to fill. A reordering must be made in all three
      // places.
      std::string* fields[] = {&e.upgrade_id, &e.model_family, &e.phase, &e.status};
      for (int i = 0; i < 4; ++i) {
        auto text = stmt->require_text(i, row_label + " " + kColumns[i]);
        if (!text) return Err{std::move(text).error()};
        *fields[i] = std::move(*text);
      }
      e.detail_json = stmt->column_text(4);
      // Required, unlike detail_json, so a NULL time fails the listing. The value is kept as
      // stored; the floor at 0 applies to autonomy events, not here.
      auto created = stmt->require_int(5, row_label + " created_at_ms");
      if (!created) return Err{std::move(created).error()};
      e.created_at_ms = *created;
      out.push_back(std::move(e));
    }
    return out;
  });
}

// Adds a new row on each call, with no conflict clause and no id among the columns. The reads
// order by id after created_at_ms, which settles the order of events logged in the same
// millisecond. The upgrade_state row is not touched, so a step that changes both needs both calls.
Status<> append_upgrade_event(AppStore& store, const UpgradeEventRecord& e) {
  constexpr std::string_view kLabel = "append upgrade_event";
  return store.with_db([&](SqliteDb& db) -> Status<> {
    auto stmt = Statement::prepare(db,
                                   "INSERT INTO upgrade_event (upgrade_id, model_family, phase, status, detail_json, "
                                   "created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                   kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::string_view(e.upgrade_id), kLabel));
    NORVIX_TRY(stmt->bind(2, std::string_view(e.model_family), kLabel));
    NORVIX_TRY(stmt->bind(3, std::string_view(e.phase), kLabel));
    NORVIX_TRY(stmt->bind(4, std::string_view(e.status), kLabel));
    NORVIX_TRY(stmt->bind(5, e.detail_json, kLabel));
    NORVIX_TRY(stmt->bind(6, e.created_at_ms, kLabel));
    return stmt->run(kLabel);
  });
}

Result<std::optional<std::string>> latest_detection_detail(AppStore& store, const std::string& family) {
  constexpr std::string_view kLabel = "latest upgrade_event detection";
  const auto key = trim(family);
  if (key.empty()) return Err{sql_error(kLabel, kEmptyFamily)};
  // The phase and status filter runs before LIMIT 1. If a detection at time 100 is followed by
  // fifty other events at time 200, the row from time 100 is still the one returned.
  return store.with_db([&](SqliteDb& db) -> Result<std::optional<std::string>> {
    auto stmt = Statement::prepare(db,
                                   "SELECT detail_json FROM upgrade_event WHERE model_family = ?1 AND phase = 'detector' "
                                   "AND status = 'detected' ORDER BY created_at_ms DESC, id DESC LIMIT 1",
                                   kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, key, kLabel));
    auto row = stmt->step(kLabel);
    if (!row) return Err{std::move(row).error()};
    if (!*row) return std::optional<std::string>{};
    // Passes a NULL detail on as nullopt, the same result as having no row, so callers can't
    // distinguish the two cases.
    return stmt->column_text(0);
  });
}

// The condition is fixed text without a second parameter, hence nullopt. The family is compared
// exactly as passed, without the trimming that get_upgrade_state_row does.
Result<std::optional<LkgSnapshotRecord>> get_active_lkg_snapshot(AppStore& store, const std::string& family) {
  return first_lkg_snapshot(store, " AND active = 1", family, std::nullopt, "get active lkg snapshot");
}

// The hash becomes a filled optional, so ?2 is bound even for an empty string. Snapshots whose
// model_hash is NULL don't match, because an SQL comparison with NULL is not true.
Result<std::optional<LkgSnapshotRecord>> get_lkg_snapshot_by_model_hash(AppStore& store, const std::string& family,
                                                                        const std::string& model_hash) {
  return first_lkg_snapshot(store, " AND model_hash = ?2", family, model_hash, "get lkg snapshot by model hash");
}

Result<UpgradeSafetyConfig> load_upgrade_safety_config(AppStore& store) {
  constexpr std::string_view kLabel = "get upgrade_safety_config";
  // A column of the wrong type reads as NULL, and NULL takes the default.
  return store.with_db([&](SqliteDb& db) -> Result<UpgradeSafetyConfig> {
    auto stmt = Statement::prepare(
        db,
        "SELECT "
        "CASE WHEN typeof(enabled) = 'integer' THEN enabled END, "
        "CASE WHEN typeof(check_interval_secs) = 'integer' THEN check_interval_secs END, "
        "CASE WHEN typeof(rollout_window_secs) = 'integer' THEN rollout_window_secs END, "
        "CASE WHEN typeof(p95_regress_ratio) IN ('real', 'integer') THEN p95_regress_ratio END, "
        "CASE WHEN typeof(error_rate_abs) IN ('real', 'integer') THEN error_rate_abs END, "
        "CASE WHEN typeof(error_rate_delta) IN ('real', 'integer') THEN error_rate_delta END, "
        "CASE WHEN typeof(ttft_regress_ratio) IN ('real', 'integer') THEN ttft_regress_ratio END, "
        "CASE WHEN typeof(oom_streak) = 'integer' THEN oom_streak END, "
        "CASE WHEN typeof(queue_timeout_streak) = 'integer' THEN queue_timeout_streak END, "
        "CASE WHEN typeof(updated_at_ms) = 'integer' THEN updated_at_ms END "
        "FROM upgrade_safety_config WHERE id = 1",
        kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    auto row = stmt->step(kLabel);
    if (!row) return Err{std::move(row).error()};
    // A missing row is an error rather than a set of defaults; the defaults below stand in for
    // single columns only.
    if (!*row) return Err{sql_error(kLabel, "no row")};
    UpgradeSafetyConfig c;
    // These fallbacks repeat the member initialisers of UpgradeSafetyConfig, so a changed default
    // has to be changed in both places.
    const auto int_or = [&](int col, std::int64_t fallback) { return stmt->is_null(col) ? fallback : stmt->column_int(col); };
    const auto real_or = [&](int col, double fallback) { return stmt->is_null(col) ? fallback : stmt->column_double(col); };
    // Clamping before the cast keeps the narrowing from 64 to 32 bits lossless: a stored 0 gives
    // 1, NULL gives 3, and 5000000000 gives 2147483647.
    const auto streak = [&](int col) {
      const auto v = std::clamp<std::int64_t>(int_or(col, 3), 1, INT32_MAX);
      return static_cast<std::int32_t>(v);
    };
    c.enabled = int_or(0, 1) != 0;
    // The floor applies after the default: NULL gives 3600, and a stored 5 gives 30. The ratios
    // and error rates below have no such bounds.
    c.check_interval_secs = std::max<std::int64_t>(int_or(1, 3600), 30);
    c.rollout_window_secs = std::max<std::int64_t>(int_or(2, 600), 30);
    c.p95_regress_ratio = real_or(3, 0.15);
    c.error_rate_abs = real_or(4, 0.02);
    c.error_rate_delta = real_or(5, 0.01);
    c.ttft_regress_ratio = real_or(6, 0.20);
    c.oom_streak = streak(7);
    c.queue_timeout_streak = streak(8);
    c.updated_at_ms = std::max<std::int64_t>(int_or(9, 0), 0);
    return c;
  });
}

// Overwrites row 1, or creates it if absent. Values are written as given and the floors are
// applied on load, so saving an interval of 5 stores 5 and loading then returns 30. A caller that
// needs the effective settings should reload them.
Status<> save_upgrade_safety_config(AppStore& store, const UpgradeSafetyConfig& c) {
  constexpr std::string_view kLabel = "upsert upgrade_safety_config";
  return store.with_db([&](SqliteDb& db) -> Status<> {
    auto stmt = Statement::prepare(
        db,
        "INSERT INTO upgrade_safety_config (id, enabled, check_interval_secs, rollout_window_secs, p95_regress_ratio, "
        "error_rate_abs, error_rate_delta, ttft_regress_ratio, oom_streak, queue_timeout_streak, updated_at_ms) "
        "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, "
        "check_interval_secs = excluded.check_interval_secs, rollout_window_secs = excluded.rollout_window_secs, "
        "p95_regress_ratio = excluded.p95_regress_ratio, error_rate_abs = excluded.error_rate_abs, "
        "error_rate_delta = excluded.error_rate_delta, ttft_regress_ratio = excluded.ttft_regress_ratio, "
        "oom_streak = excluded.oom_streak, queue_timeout_streak = excluded.queue_timeout_streak, "
        "updated_at_ms = excluded.updated_at_ms",
        kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::int64_t{c.enabled ? 1 : 0}, kLabel));
    NORVIX_TRY(stmt->bind(2, c.check_interval_secs, kLabel));
    NORVIX_TRY(stmt->bind(3, c.rollout_window_secs, kLabel));
    NORVIX_TRY(stmt->bind(4, c.p95_regress_ratio, kLabel));
    NORVIX_TRY(stmt->bind(5, c.error_rate_abs, kLabel));
    NORVIX_TRY(stmt->bind(6, c.error_rate_delta, kLabel));
    NORVIX_TRY(stmt->bind(7, c.ttft_regress_ratio, kLabel));
    NORVIX_TRY(stmt->bind(8, std::int64_t{c.oom_streak}, kLabel));
    NORVIX_TRY(stmt->bind(9, std::int64_t{c.queue_timeout_streak}, kLabel));
    NORVIX_TRY(stmt->bind(10, c.updated_at_ms, kLabel));
    return stmt->run(kLabel);
  });
}

namespace {

// The typeof guards turn a mistyped speed or level into NULL, so it reads as absent instead of
// being coerced to a number. The text ends with a space, so callers append "WHERE" directly,
// unlike with kStateColumns.
constexpr std::string_view kAutonomyColumns =
    "SELECT model_id, model_family, event_type, trigger_reason, error_class, "
    "CASE WHEN typeof(best_generation_tps) IN ('real', 'integer') THEN best_generation_tps END, "
    "CASE WHEN typeof(degrade_level) = 'integer' THEN degrade_level END, details_json, created_at_ms "
    "FROM autonomy_event ";

// The rows of a prepared autonomy_event query, in its order; negative levels
// and times read as 0.
Result<std::vector<AutonomyEventRecord>> read_autonomy_rows(Statement& stmt, const std::string& query_label,
                                                            const std::string& row_label) {
  // The statement must arrive with its parameters bound and not yet stepped, since the loop starts
  // at its first row. An error discards the rows gathered so far.
  std::vector<AutonomyEventRecord> out;
  for (;;) {
    auto row = stmt.step(query_label);
    if (!row) return Err{std::move(row).error()};
    if (!*row) break;
    AutonomyEventRecord e;
    static constexpr const char* kColumns[] = {"model_id", "model_family", "event_type"};
    std::string* fields[] = {&e.model_id, &e.model_family, &e.event_type};
    for (int i = 0; i < 3; ++i) {
      auto text = stmt.require_text(i, row_label + " " + kColumns[i]);
      if (!text) return Err{std::move(text).error()};
      *fields[i] = std::move(*text);
    }
    e.trigger_reason = stmt.column_text(3);
    e.error_class = stmt.column_text(4);
    // The explicit NULL test keeps an unknown speed as nullopt, distinct from a measured 0.
    if (!stmt.is_null(5)) e.best_generation_tps = stmt.column_double(5);
    if (!stmt.is_null(6)) e.degrade_level = std::max<std::int64_t>(stmt.column_int(6), 0);
    e.details_json = stmt.column_text(7);
    // The time is required, so NULL fails the read; a stored -5 passes this check and is then
    // raised to 0.
    auto created = stmt.require_int(8, row_label + " created_at_ms");
    if (!created) return Err{std::move(created).error()};
    e.created_at_ms = std::max<std::int64_t>(*created, 0);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// The bound is inclusive and there is no LIMIT, so the size of the result depends wholly on how
// far back since_ms reaches.
Result<std::vector<AutonomyEventRecord>> list_autonomy_events_since(AppStore& store, std::int64_t since_ms) {
  return store.with_db([&](SqliteDb& db) -> Result<std::vector<AutonomyEventRecord>> {
    auto stmt = Statement::prepare(db,
                                   std::string(kAutonomyColumns) +
                                       "WHERE created_at_ms >= ?1 ORDER BY created_at_ms DESC, id DESC",
                                   "prepare list_autonomy_events_since");
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, since_ms, "query list_autonomy_events_since"));
    return read_autonomy_rows(*stmt, "query list_autonomy_events_since", "autonomy_event row since");
  });
}

Result<std::vector<AutonomyEventRecord>> list_recent_autonomy_events(AppStore& store, const std::string& model_id,
                                                                     std::int64_t limit) {
  return store.with_db([&](SqliteDb& db) -> Result<std::vector<AutonomyEventRecord>> {
    auto stmt = Statement::prepare(db,
                                   std::string(kAutonomyColumns) +
                                       "WHERE model_id = ?1 ORDER BY created_at_ms DESC, id DESC LIMIT ?2",
                                   "prepare list_recent_autonomy_events");
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::string_view(model_id), "query list_recent_autonomy_events"));
    // Bound unchanged, unlike in list_upgrade_events: 0 gives no rows, and SQLite reads a negative
    // limit as unlimited.
    NORVIX_TRY(stmt->bind(2, limit, "query list_recent_autonomy_events"));
    return read_autonomy_rows(*stmt, "query list_recent_autonomy_events", "autonomy_event row");
  });
}

}  // namespace norvix
