// Schema of the application database: the ten-step migration ladder that
// brings "app_state.db" to version 10 (kept in PRAGMA user_version).
//
// Each step runs in its own BEGIN IMMEDIATE transaction (from a brand-new
// file steps 1 to 3 share one) that re-reads the
// version under the write lock and sets the new version before it commits, so
// a step that fails part-way, or a second process migrating at the same time,
// never leaves a half-applied step behind. Free functions; the caller owns the
// connection and serialises its use.
#pragma once

#include <cstdint>
#include <functional>

#include "storage/sqlite_db.h"

namespace norvix {

inline constexpr int kSchemaVersion = 10;

// Test seam: called inside each step's transaction after its statements ran
// and before it commits; an error fails (and rolls back) that step.
using MigrationFault = std::function<Status<>(int step)>;

// Reads PRAGMA user_version. A version above kSchemaVersion (a newer build's)
// or below 0 is refused with an error, as is a failed read: the ladder only
// runs from a version it knows.
Result<int> read_user_version(SqliteDb& db);

// Applies every step above the stored version up to `target` (at most 10).
// `version_at_open` is the version read when the store was opened: step 3
// marks onboarding as done only for a database that already held data.
Status<> migrate_schema(SqliteDb& db, int version_at_open, int target = kSchemaVersion,
                        const MigrationFault& fault = {});

// Creates, when missing, the change log of api_keys: `api_key_changes` (seq,
// key_id), one entry per written row (the old and the new id of an update),
// kept by triggers on api_keys and cut to its newest 4096 entries. A reader of
// the keys re-reads only the rows named after the last entry it saw. It is no
// step of the ladder: a build that does not know it reads the same file, and
// its writes are logged all the same.
Status<> ensure_api_key_change_log(SqliteDb& db);

}  // namespace norvix
