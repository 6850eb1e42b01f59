// Thin RAII layer over the SQLite C API: one connection (`SqliteDb`), prepared
// statements (`Statement`) and a transaction guard (`Transaction`).
//
// Every failure is an `AppError::Internal` whose text is a short context label,
// ": " and SQLite's own message, so a caller can see which step failed.
// A `SqliteDb` is opened without SQLite's per-connection mutex: its owner must
// serialise all use (the `AppStore` does so with its own mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norvix {

// Largest value a signed 64-bit column can hold; unsigned counters above it
// are stored saturated at this value.
inline constexpr std::int64_t kSqlMaxInt = INT64_MAX;
inline std::int64_t saturating_to_sql(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kSqlMaxInt) ? kSqlMaxInt : static_cast<std::int64_t>(v);
}
// Negative stored counters read as 0; a saturated one reads back saturated,
// so usage laid over a reloaded row cannot climb past the stored maximum.
inline std::uint64_t sql_to_unsigned(std::int64_t v) {
  if (v == kSqlMaxInt) return UINT64_MAX;
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

AppError sql_error(std::string_view label, std::string_view cause);

// Returns the error of a failed Status/Result expression from the enclosing
// function (whose result type accepts an Err<AppError>).
#define NORVIX_TRY(expr)                                  \
  do {                                                    \
    auto norvix_try_result_ = (expr);                     \
    if (!norvix_try_result_) {                            \
      return ::norvix::Err{std::move(norvix_try_result_).error()}; \
    }                                                     \
  } while (0)

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens (creating when missing) with URI names and extended result codes,
  // no per-connection mutex, and the given busy time-out. Label "open sqlite".
  static Result<SqliteDb> open(const std::string& path, int busy_timeout_ms);

  sqlite3* handle() const { return db_; }
  std::string last_message() const;
  // Whether the last failure was SQLITE_BUSY (any extended form).
  bool last_was_busy() const;
  // What the last failure means to a caller: another connection holds the
  // database past the busy wait (`Busy`), the file or its disk failed
  // (`Storage`: I/O, full, read-only, damaged), or anything else.
  enum class Failure { Busy, Storage, Other };
  Failure last_failure() const;
  // Replaces the busy time-out: a statement that finds the database held by
  // another connection fails at once (SQLITE_BUSY) and sets `*seen`, so its
  // owner can wait without holding anything and try again.
  void give_up_when_busy(bool* seen);

  // Runs a batch of statements that take no parameters (schema text, pragmas).
  Status<> exec(std::string_view sql, std::string_view label);
  std::int64_t changes() const;

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement. Parameters are 1-based as in SQL (?1, ?2, ...).
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  static Result<Statement> prepare(SqliteDb& db, std::string_view sql, std::string_view label);

  Status<> bind(int index, std::int64_t v, std::string_view label);
  Status<> bind(int index, double v, std::string_view label);
  Status<> bind(int index, std::string_view v, std::string_view label);
  Status<> bind_null(int index, std::string_view label);
  Status<> bind(int index, const std::optional<std::int64_t>& v, std::string_view label);
  Status<> bind(int index, const std::optional<std::string>& v, std::string_view label);

  // true: a row is ready; false: done.
  Result<bool> step(std::string_view label);
  // Runs to completion, expecting no rows.
  Status<> run(std::string_view label);
  void reset();

  bool is_null(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  // nullopt for NULL; the text otherwise (other types are converted by SQLite).
  std::optional<std::string> column_text(int col) const;
  bool is_blob(int col) const;
  // Integer column read strictly: NULL or a non-integer value fails with label.
  Result<std::int64_t> require_int(int col, std::string_view label) const;
  Result<std::optional<std::int64_t>> optional_int(int col, std::string_view label) const;
  Result<std::string> require_text(int col, std::string_view label) const;

 private:
  SqliteDb* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN on construction through `begin`; rolls back on destruction unless
// committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Transaction> begin(SqliteDb& db, Mode mode, std::string_view label);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status<> commit(std::string_view label);

 private:
  explicit Transaction(SqliteDb* db) : db_(db) {}
  SqliteDb* db_ = nullptr;
};

}  // namespace norvix
