#include "storage/schema.h"

#include <array>
#include <algorithm>
#include <limits>
#include <span>
#include <string_view>

namespace norvix {
namespace {

// A column that a step adds to an existing table. It is added only when the
// table lacks it: a build that ran the ladder without transactions may have
// left a step half-applied, with some of its columns already in place.
struct AddedColumn {
  std::string_view table;
  std::string_view name;
  // Must add exactly the table and column named by the two fields above: the presence check reads
  // those fields, not this text.
  std::string_view add_sql;
};

// One rung of the ladder. The script, the added columns and the version change are executed by
// run_steps inside a single transaction, so a step is either wholly in the file or not at all.
struct MigrationStep {
  int version;
  std::string_view label;
  std::string_view sql;  // ends by setting PRAGMA user_version (except step 3, see below)
  std::span<const AddedColumn> columns = {};  // added before `sql` runs
};

// The CHECK on id limits openai_local_server to one row. No row is seeded here, and that matters:
// import_legacy_local_server imports the old JSON file only while row 1 is absent.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS api_keys (
  key_id TEXT PRIMARY KEY NOT NULL,
  key_hash TEXT NOT NULL,
  name TEXT NOT NULL,
  permissions_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER,
  last_used INTEGER,
  usage_count INTEGER NOT NULL,
  rate_limit INTEGER NOT NULL,
  allowed_models_json TEXT NOT NULL,
  quota_max_requests INTEGER,
  description TEXT
);
CREATE TABLE IF NOT EXISTS openai_local_server (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  bind_host TEXT NOT NULL,
  port INTEGER NOT NULL
);
PRAGMA user_version = 1;
)sql";

// IF NOT EXISTS, here and in the other scripts, lets a step run again over tables that are already
// there while the stored version is still lower.
constexpr std::string_view kStep2 = R"sql(
CREATE TABLE IF NOT EXISTS mlx_model_profile (
  model_id TEXT PRIMARY KEY NOT NULL,
  profile_json TEXT NOT NULL
);
PRAGMA user_version = 2;
)sql";

// Step 3 is three parts: the table, the seed row (with a bound value) and the version.
constexpr std::string_view kStep3Table = R"sql(
CREATE TABLE IF NOT EXISTS app_preferences (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  onboarding_completed INTEGER NOT NULL DEFAULT 0,
  models_library_root TEXT
);
)sql";
// OR IGNORE keeps a row that already exists, so preferences saved earlier are not reset when the
// step is repeated.
constexpr std::string_view kStep3Row =
    "INSERT OR IGNORE INTO app_preferences (id, onboarding_completed, models_library_root) VALUES (1, ?1, NULL)";
// Kept apart so that the version moves to 3 only after the seed row is in place.
constexpr std::string_view kStep3Version = "PRAGMA user_version = 3;";

constexpr std::string_view kStep4 = R"sql(
CREATE TABLE IF NOT EXISTS app_ui_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  settings_json TEXT NOT NULL DEFAULT '{}'
);
INSERT OR IGNORE INTO app_ui_settings (id, settings_json) VALUES (1, '{}');
CREATE TABLE IF NOT EXISTS chat_sessions (
  id TEXT PRIMARY KEY NOT NULL,
  model_id TEXT NOT NULL,
  title TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  sort_order INTEGER NOT NULL,
  message_json TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES chat_sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_session_order ON chat_messages (session_id, sort_order);
PRAGMA user_version = 4;
)sql";

// NOCASE applies to the primary key too, so "Foo" and "foo" are the same alias and cannot both be
// stored. It folds ASCII letters only.
constexpr std::string_view kStep5 = R"sql(
CREATE TABLE IF NOT EXISTS openai_model_alias (
  alias TEXT PRIMARY KEY NOT NULL COLLATE NOCASE,
  canonical_model_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
PRAGMA user_version = 5;
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, hence this table instead of plain SQL. A NOT NULL
// column can be added only with a non-null default, which also gives existing keys a usage of 0.
// The three nullable columns read as NULL in rows that were there before.
constexpr AddedColumn kStep6Columns[] = {
    {"api_keys", "updated_at", "ALTER TABLE api_keys ADD COLUMN updated_at INTEGER"},
    {"api_keys", "quota_max_input_tokens", "ALTER TABLE api_keys ADD COLUMN quota_max_input_tokens INTEGER"},
    {"api_keys", "quota_max_output_tokens", "ALTER TABLE api_keys ADD COLUMN quota_max_output_tokens INTEGER"},
    {"api_keys", "usage_input_tokens",
     "ALTER TABLE api_keys ADD COLUMN usage_input_tokens INTEGER NOT NULL DEFAULT 0"},
    {"api_keys", "usage_output_tokens",
     "ALTER TABLE api_keys ADD COLUMN usage_output_tokens INTEGER NOT NULL DEFAULT 0"},
};
constexpr std::string_view kStep6 = "PRAGMA user_version = 6;";

// Nullable and without a default, so a server row written before this step reads as NULL here.
constexpr AddedColumn kStep7Columns[] = {
    {"openai_local_server", "inference_backend", "ALTER TABLE openai_local_server ADD COLUMN inference_backend TEXT"},
};
constexpr std::string_view kStep7 = "PRAGMA user_version = 7;";

// The totals live in a single row, seeded with zeros. OR IGNORE keeps totals already counted if
// the script meets an existing row.
constexpr std::string_view kStep8 = R"sql(
CREATE TABLE IF NOT EXISTS usage_analytics_totals (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  total_requests INTEGER NOT NULL DEFAULT 0,
  total_errors INTEGER NOT NULL DEFAULT 0,
  total_prompt_tokens_est INTEGER NOT NULL DEFAULT 0,
  total_completion_tokens_est INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO usage_analytics_totals
  (id, total_requests, total_errors, total_prompt_tokens_est, total_completion_tokens_est)
  VALUES (1, 0, 0, 0, 0);
CREATE TABLE IF NOT EXISTS usage_analytics_turn (
  id TEXT PRIMARY KEY NOT NULL,
  model_id TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  finished_at_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  prompt_tokens_est INTEGER NOT NULL,
  completion_tokens_est INTEGER NOT NULL,
  total_tokens_est INTEGER NOT NULL,
  max_tokens INTEGER NOT NULL,
  success INTEGER NOT NULL,
  error TEXT,
  reply_preview TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_usage_analytics_turn_finished ON usage_analytics_turn (finished_at_ms DESC);
PRAGMA user_version = 8;
)sql";

// autonomy_event is created without upgrade_id; step 10 adds that column and its index through
// ensure_autonomy_upgrade_id.
constexpr std::string_view kStep9 = R"sql(
CREATE TABLE IF NOT EXISTS model_family_map (
  model_id TEXT PRIMARY KEY NOT NULL,
  model_family TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_model_family_map_family ON model_family_map (model_family);
CREATE TABLE IF NOT EXISTS autonomy_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  model_id TEXT NOT NULL,
  model_family TEXT NOT NULL,
  event_type TEXT NOT NULL,
  trigger_reason TEXT,
  error_class TEXT,
  best_generation_tps REAL,
  degrade_level INTEGER,
  details_json TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_autonomy_event_created ON autonomy_event (created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_autonomy_event_model ON autonomy_event (model_id, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_autonomy_event_family ON autonomy_event (model_family, created_at_ms DESC);
PRAGMA user_version = 9;
)sql";

// The seed row repeats the column defaults and adds updated_at_ms, which is NOT NULL and has no
// default. The script sets version 10 before upgrade_id is added, which is sound only because
// user_version is rolled back with the transaction if that later part fails.
constexpr std::string_view kStep10 = R"sql(
CREATE TABLE IF NOT EXISTS upgrade_state (
  model_family TEXT PRIMARY KEY NOT NULL,
  upgrade_id TEXT NOT NULL,
  status TEXT NOT NULL,
  stage TEXT NOT NULL,
  error_summary TEXT,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_upgrade_state_updated ON upgrade_state (updated_at_ms DESC);
CREATE TABLE IF NOT EXISTS lkg_snapshot (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  model_family TEXT NOT NULL,
  app_version TEXT,
  mlx_version TEXT,
  mlx_lm_version TEXT,
  model_hash TEXT,
  profile_json TEXT NOT NULL,
  strategy_json TEXT,
  baseline_json TEXT,
  active INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_lkg_snapshot_family_created ON lkg_snapshot (model_family, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_lkg_snapshot_active ON lkg_snapshot (model_family, active, created_at_ms DESC);
CREATE TABLE IF NOT EXISTS upgrade_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  upgrade_id TEXT NOT NULL,
  model_family TEXT NOT NULL,
  phase TEXT NOT NULL,
  status TEXT NOT NULL,
  detail_json TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_upgrade_event_upgrade ON upgrade_event (upgrade_id, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_upgrade_event_family ON upgrade_event (model_family, created_at_ms DESC);
CREATE TABLE IF NOT EXISTS upgrade_safety_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 1,
  check_interval_secs INTEGER NOT NULL DEFAULT 3600,
  rollout_window_secs INTEGER NOT NULL DEFAULT 600,
  p95_regress_ratio REAL NOT NULL DEFAULT 0.15,
  error_rate_abs REAL NOT NULL DEFAULT 0.02,
  error_rate_delta REAL NOT NULL DEFAULT 0.01,
  ttft_regress_ratio REAL NOT NULL DEFAULT 0.20,
  oom_streak INTEGER NOT NULL DEFAULT 3,
  queue_timeout_streak INTEGER NOT NULL DEFAULT 3,
  updated_at_ms INTEGER NOT NULL
);
INSERT OR IGNORE INTO upgrade_safety_config
  (id, enabled, check_interval_secs, rollout_window_secs, p95_regress_ratio, error_rate_abs,
   error_rate_delta, ttft_regress_ratio, oom_streak, queue_timeout_streak, updated_at_ms)
  VALUES (1, 1, 3600, 600, 0.15, 0.02, 0.01, 0.20, 3, 3, 0);
PRAGMA user_version = 10;
)sql";

// Versions must ascend without gaps: migrate_schema walks the array from the front and stops at
// the first entry outside its range. A new step goes at the end, and the array size and
// kSchemaVersion have to grow with it, since read_user_version refuses a file above that constant.
constexpr std::array<MigrationStep, 10> kLadder{{
    {1, "init schema v1", kStep1},
    {2, "migrate schema v2 mlx_model_profile", kStep2},
    {3, "migrate schema v3 app_preferences table", kStep3Table},
    {4, "migrate schema v4 app_ui_settings chat_sessions", kStep4},
    {5, "migrate schema v5 openai_model_alias", kStep5},
    {6, "migrate schema v6 api_keys token quotas", kStep6, kStep6Columns},
    {7, "migrate schema v7 openai_local_server inference_backend", kStep7, kStep7Columns},
    {8, "migrate schema v8 usage_analytics", kStep8},
    {9, "migrate schema v9 autonomy_event and model_family_map", kStep9},
    {10, "migrate schema v10 upgrade safety tables", kStep10},
}};

// Seed row and version of step 3, inside the step's transaction.
Status<> finish_step3(SqliteDb& db, int version_at_open) {
  // Separate labels for the row and the version let an error message tell which part of step 3
  // failed.
  constexpr std::string_view kRowLabel = "migrate schema v3 app_preferences row";
  auto stmt = Statement::prepare(db, kStep3Row, kRowLabel);
  if (!stmt) return Err{std::move(stmt).error()};
  // Uses the version from open, not the one in the file now. A file opened at version 2 gets 1, so
  // its user is not sent through onboarding again; a file opened at 0 gets 0.
  NORVIX_TRY(stmt->bind(1, std::int64_t{version_at_open > 0 ? 1 : 0}, kRowLabel));
  NORVIX_TRY(stmt->run(kRowLabel));
  return db.exec(kStep3Version, "migrate schema v3 user_version");
}

// true when `table` has a column named `column` (PRAGMA table_info; a name that
// cannot be read counts as empty).
Result<bool> has_column(SqliteDb& db, std::string_view table, std::string_view column) {
  const std::string prepare_label = "pragma " + std::string(table) + " table_info";
  const std::string query_label = "query " + std::string(table) + " table_info";
  auto info = Statement::prepare(db, "SELECT name FROM pragma_table_info(?1)", prepare_label);
  if (!info) return Err{std::move(info).error()};
  NORVIX_TRY(info->bind(1, table, query_label));
  // The flag only picks the error label: the first step reports a failed query, later ones a
  // failed row.
  for (bool first = true;; first = false) {
    auto row = info->step(first ? std::string_view(query_label) : "table_info row");
    if (!row) return Err{std::move(row).error()};
    // An unknown table gives no rows and so ends here as well; the ALTER that follows would then
    // report the error.
    if (!*row) return false;
    // The comparison is byte for byte, so the names in the column tables must have the same case
    // as in the schema.
    if (info->column_text(0).value_or("") == column) return true;
  }
}

// Makes ADD COLUMN repeatable: a column found by name is left as it is, without comparing its type
// or default. Check and change are two statements, so the caller must hold the write lock, or
// another connection could add the column in between.
Status<> add_missing_column(SqliteDb& db, const AddedColumn& c, std::string_view label) {
  auto present = has_column(db, c.table, c.name);
  if (!present) return Err{std::move(present).error()};
  if (*present) return {};
  return db.exec(c.add_sql, label);
}

// Adds autonomy_event.upgrade_id when it is missing, then its index; part of
// step 10's transaction so the version never reaches 10 without it.
Status<> ensure_autonomy_upgrade_id(SqliteDb& db) {
  NORVIX_TRY(add_missing_column(
      db, {"autonomy_event", "upgrade_id", "ALTER TABLE autonomy_event ADD COLUMN upgrade_id TEXT"},
      "add autonomy_event.upgrade_id"));
  // Comes after the column because the index names it. It runs even when the column was already
  // present, since the index may still be missing.
  return db.exec(
      "CREATE INDEX IF NOT EXISTS idx_autonomy_event_upgrade ON autonomy_event (upgrade_id, created_at_ms DESC)",
      "create idx_autonomy_event_upgrade");
}

// Runs `steps` in one BEGIN IMMEDIATE transaction. The version is re-read
// under the write lock: another connection may have migrated meanwhile.
Status<> run_steps(SqliteDb& db, std::span<const MigrationStep> steps, int version_at_open,
                   const MigrationFault& fault) {
  // `steps` must not be empty, as its first and last entries supply the labels for begin and
  // commit. Each return before the commit destroys `tx`, which rolls back.
  auto tx = Transaction::begin(db, Transaction::Mode::Immediate, steps.front().label);
  if (!tx) return Err{std::move(tx).error()};
  // Also catches a newer program that raised the version past kSchemaVersion since the file was
  // opened: the read fails and nothing is changed.
  auto current = read_user_version(db);
  if (!current) return Err{std::move(current).error()};
  for (const MigrationStep& step : steps) {
    // `current` is read once per batch and not updated in the loop. With 0 read, steps 1, 2 and 3
    // of a new file all run; if another process has reached 3 meanwhile, all three are skipped and
    // an empty transaction is committed.
    if (*current >= step.version) continue;
    for (const AddedColumn& c : step.columns) NORVIX_TRY(add_missing_column(db, c, step.label));
    NORVIX_TRY(db.exec(step.sql, step.label));
    // The script of step 3 sets no version, so without this call the file would stay at 2.
    if (step.version == 3) NORVIX_TRY(finish_step3(db, version_at_open));
    if (step.version == 10) NORVIX_TRY(ensure_autonomy_upgrade_id(db));
    // Placed after the follow-ups, so an injected error must undo everything the step did, its
    // version included. Skipped steps do not reach it.
    if (fault) NORVIX_TRY(fault(step.version));
  }
  return tx->commit(steps.back().label);
}

}  // namespace

// Used both before the migration and again inside each transaction, so the range check holds at
// both moments.
Result<int> read_user_version(SqliteDb& db) {
  constexpr std::string_view kLabel = "pragma user_version";
  auto stmt = Statement::prepare(db, "PRAGMA user_version", kLabel);
  if (!stmt) return Err{std::move(stmt).error()};
  auto row = stmt->step(kLabel);
  if (!row) return Err{std::move(row).error()};
  // A new database file reads as 0, which is the value migrate_schema takes to mean brand-new.
  const std::int64_t v = *row ? stmt->column_int(0) : 0;
  if (v > kSchemaVersion) {
    return Err{sql_error("schema version", "app_state.db has version " + std::to_string(v) +
                                               ", made by a newer version of this program (this one knows up to " +
                                               std::to_string(kSchemaVersion) + ")")};
  }
  // Together with the upper check this leaves 0 to kSchemaVersion, so the narrowing cast below
  // loses nothing.
  if (v < 0) return Err{sql_error("schema version", "app_state.db has an unknown version " + std::to_string(v))};
  return static_cast<int>(v);
}

Status<> ensure_api_key_change_log(SqliteDb& db) {
  // Each trigger cuts the log to its newest 4096 entries; a reader that fell
  // further behind finds its last entry gone and reloads every row.
  constexpr std::string_view kSql = R"sql(
CREATE TABLE IF NOT EXISTS api_key_changes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  key_id TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS api_keys_log_insert AFTER INSERT ON api_keys BEGIN
  INSERT INTO api_key_changes (key_id) VALUES (NEW.key_id);
  DELETE FROM api_key_changes WHERE seq <= (SELECT MAX(seq) FROM api_key_changes) - 4096;
END;
CREATE TRIGGER IF NOT EXISTS api_keys_log_update AFTER UPDATE ON api_keys BEGIN
  INSERT INTO api_key_changes (key_id) SELECT OLD.key_id WHERE OLD.key_id IS NOT NEW.key_id;
  INSERT INTO api_key_changes (key_id) VALUES (NEW.key_id);
  DELETE FROM api_key_changes WHERE seq <= (SELECT MAX(seq) FROM api_key_changes) - 4096;
END;
CREATE TRIGGER IF NOT EXISTS api_keys_log_delete AFTER DELETE ON api_keys BEGIN
  INSERT INTO api_key_changes (key_id) VALUES (OLD.key_id);
  DELETE FROM api_key_changes WHERE seq <= (SELECT MAX(seq) FROM api_key_changes) - 4096;
END;
)sql";
  constexpr std::string_view kLabel = "create api_key_changes";
  // Present already (the usual case): nothing to write, no write lock taken.
  auto present = Statement::prepare(
      db,
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('api_key_changes', 'api_keys_log_insert', "
      "'api_keys_log_update', 'api_keys_log_delete')",
      kLabel);
  if (!present) return Err{std::move(present).error()};
  auto row = present->step(kLabel);
  if (!row) return Err{std::move(row).error()};
  // Four is the table plus the three triggers named in the query. With fewer, the whole script
  // runs, and its IF NOT EXISTS clauses fill in just what is missing. A further object needs both
  // the name list and this number changed. Only names are compared, so an altered trigger body
  // under an old name would not be installed.
  if (*row && present->column_int(0) == 4) return {};
  // The count has been read but the SELECT has not run to its end. Resetting it closes that read
  // before the write transaction starts.
  present->reset();
  auto tx = Transaction::begin(db, Transaction::Mode::Immediate, kLabel);
  if (!tx) return Err{std::move(tx).error()};
  // No second check under the lock is needed: if another process created the objects in the
  // meantime, the script changes nothing.
  NORVIX_TRY(db.exec(kSql, kLabel));
  return tx->commit(kLabel);
}

// Each batch commits on its own, so after a failure the next run continues from the last committed
// version. `version_at_open` must be the value read before any step ran, because it decides both
// where the walk starts and what step 3 records about onboarding.
Status<> migrate_schema(SqliteDb& db, int version_at_open, int target, const MigrationFault& fault) {
  const std::span<const MigrationStep> ladder(kLadder);
  // Index of the next step to run. At version 6 the loop below leaves it at 6, the entry for
  // version 7.
  std::size_t next = 0;
  while (next < ladder.size() && ladder[next].version <= version_at_open) ++next;
  while (next < ladder.size() && ladder[next].version <= target) {
    // From a brand-new file, steps 1 to 3 commit together: a concurrent opener
    // then never reads version 1 or 2 and takes the new file for an old one
    // whose user has finished onboarding.
    std::size_t count = 1;
    // The target caps the batch: for a new file, target 10 gives 3 steps, while target 2 gives 2.
    // The loop condition ensures the target is at least 1 here.
    if (version_at_open == 0 && ladder[next].version == 1) count = std::min<std::size_t>(3, target);
    NORVIX_TRY(run_steps(db, ladder.subspan(next, count), version_at_open, fault));
    next += count;
  }
  // Reached without touching the database when the file is already at or above `target`; there is
  // no way down the ladder.
  return {};
}

}  // namespace norvix
