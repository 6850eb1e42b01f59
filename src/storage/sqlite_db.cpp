/*
 * Wraps the SQLite C API in owning types for the connection, the prepared statement and the
 * transaction, and turns its result codes into labelled errors. A Statement and a Transaction hold
 * a plain pointer to their SqliteDb, which must stay alive and in place while they are used. Error
 * texts come from the connection's latest call, so they are fetched right after the failure.
 * Cleanup happens in destructors, which lets callers return early at any point.
 */
#include "storage/sqlite_db.h"

#include <sqlite3.h>

namespace norvix {

AppError sql_error(std::string_view label, std::string_view cause) {
  std::string text(label);
  text += ": ";
  text += cause;
  return AppError::internal(std::move(text));
}

// The v2 close tolerates statements that are not yet finalized: SQLite then frees the connection
// when the last of them goes.
SqliteDb::~SqliteDb() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Closes the connection held so far, then leaves the source empty so that its destructor does not
// close the handle again.
SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Result<SqliteDb> SqliteDb::open(const std::string& path, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must not use it from two
  // threads at once. With URI, a path that starts with "file:" is parsed as a URI.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Even a failed open usually yields a handle, and it has to be closed too.
  SqliteDb db(raw);  // closes on every early return
  if (rc != SQLITE_OK) {
    return Err{sql_error("open sqlite", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))};
  }
  // Errors now carry detail in their upper bits, which is why the checks below mask with 0xff:
  // SQLITE_BUSY_SNAPSHOT, 517, becomes 5, SQLITE_BUSY.
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) {
    return Err{sql_error("open sqlite", sqlite3_errmsg(raw))};
  }
  return db;
}

std::string SqliteDb::last_message() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

bool SqliteDb::last_was_busy() const { return db_ != nullptr && (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY; }

// Classifies the latest error, so ask before making another call on the connection. Unlike
// last_was_busy, it counts SQLITE_LOCKED as busy.
SqliteDb::Failure SqliteDb::last_failure() const {
  if (db_ == nullptr) return Failure::Other;
  switch (sqlite3_errcode(db_) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Failure::Busy;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PERM:
    case SQLITE_PROTOCOL:
      return Failure::Storage;
    default:
      return Failure::Other;
  }
}

// Replaces the timeout set in open, since a connection has one busy handler. The flag must outlive
// that handler; it is set here but not cleared.
void SqliteDb::give_up_when_busy(bool* seen) {
  if (db_ == nullptr) return;
  sqlite3_busy_handler(
      db_,
      [](void* flag, int) {
        *static_cast<bool*>(flag) = true;
        // Zero tells SQLite to stop retrying, so the blocked call fails with SQLITE_BUSY at once.
        return 0;
      },
      seen);
}

Status<> SqliteDb::exec(std::string_view sql, std::string_view label) {
  // SQLite needs a terminating null here, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  // Runs all statements in the text and stops at the first error. Outside a transaction, those
  // before it stay in effect.
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string cause = msg ? msg : last_message();
    sqlite3_free(msg);
    return Err{sql_error(label, cause)};
  }
  return {};
}

// Rows written by triggers are not counted, so the log entries for api_keys do not show up here.
std::int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Compiles only the first statement of the text; anything after it is ignored.
Result<Statement> Statement::prepare(SqliteDb& db, std::string_view sql, std::string_view label) {
  Statement s;
  s.db_ = &db;
  if (sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()), 0, &s.stmt_, nullptr) !=
      SQLITE_OK) {
    return Err{sql_error(label, db.last_message())};
  }
  // Blank text or a lone comment compiles without an error but yields no statement.
  if (s.stmt_ == nullptr) return Err{sql_error(label, "empty statement")};
  return s;
}

namespace {
Status<> bind_rc(int rc, SqliteDb* db, std::string_view label) {
  if (rc != SQLITE_OK) return Err{sql_error(label, db->last_message())};
  return {};
}
}  // namespace

Status<> Statement::bind(int index, std::int64_t v, std::string_view label) {
  return bind_rc(sqlite3_bind_int64(stmt_, index, v), db_, label);
}
Status<> Statement::bind(int index, double v, std::string_view label) {
  return bind_rc(sqlite3_bind_double(stmt_, index, v), db_, label);
}
Status<> Statement::bind(int index, std::string_view v, std::string_view label) {
  // TRANSIENT makes SQLite copy the bytes, so the view may die before the statement runs.
  return bind_rc(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), db_,
                 label);
}
Status<> Statement::bind_null(int index, std::string_view label) {
  return bind_rc(sqlite3_bind_null(stmt_, index), db_, label);
}
Status<> Statement::bind(int index, const std::optional<std::int64_t>& v, std::string_view label) {
  return v ? bind(index, *v, label) : bind_null(index, label);
}
Status<> Statement::bind(int index, const std::optional<std::string>& v, std::string_view label) {
  // The explicit view selects the text overload; a bare std::string would fit the optional one
  // equally well and be ambiguous.
  return v ? bind(index, std::string_view(*v), label) : bind_null(index, label);
}

// Columns may be read only after true, and until the next step or reset.
Result<bool> Statement::step(std::string_view label) {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err{sql_error(label, db_->last_message())};
}

Status<> Statement::run(std::string_view label) {
  for (;;) {
    auto r = step(label);
    if (!r) return Err{std::move(r).error()};
    if (!*r) return {};
  }
}

void Statement::reset() {
  // The return code only repeats the failure of the last step, which was reported there. Resetting
  // alone would keep the old bindings.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
// Converts silently, so NULL and non-numeric text read as 0; require_int is the strict form.
std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

bool Statement::is_blob(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_BLOB; }

std::optional<std::string> Statement::column_text(int col) const {
  if (is_null(col)) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked after the text call, so the length is that of the UTF-8 form. Embedded nulls survive.
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Result<std::int64_t> Statement::require_int(int col, std::string_view label) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    return Err{sql_error(label, "expected an integer column value")};
  }
  return column_int(col);
}

// Accepts NULL as nullopt, but a value of another type is still an error.
Result<std::optional<std::int64_t>> Statement::optional_int(int col, std::string_view label) const {
  if (is_null(col)) return std::optional<std::int64_t>();
  auto v = require_int(col, label);
  if (!v) return Err{std::move(v).error()};
  return std::optional<std::int64_t>(*v);
}

Result<std::string> Statement::require_text(int col, std::string_view label) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
    return Err{sql_error(label, "expected a text column value")};
  }
  // The type check rules out NULL, so the optional holds a value.
  return *column_text(col);
}

Result<Transaction> Transaction::begin(SqliteDb& db, Mode mode, std::string_view label) {
  // IMMEDIATE takes the write lock now; DEFERRED waits until a statement needs a lock.
  auto s = db.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED", label);
  if (!s) return Err{std::move(s).error()};
  return Transaction(&db);
}

Transaction::~Transaction() {
  // The result is ignored: SQLite may already have rolled back after a severe error.
  if (db_ != nullptr) sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status<> Transaction::commit(std::string_view label) {
  auto s = db_->exec("COMMIT", label);
  if (!s) return s;  // the destructor rolls back
  // Disarms the rollback. The object is spent now, and commit must not be called again.
  db_ = nullptr;
  return {};
}

}  // namespace norvix
