/*
 * Runs test SQL through the store's own connection, or through separate raw connections that play
 * another program. Errors in the value queries, exec_sql and the raw helpers become test failures,
 * not exceptions. The damage and lock helpers work on the database file itself, so other
 * connections to it feel the effect.
 */
#include "support/store_queries.h"

#include <fstream>

#include <gtest/gtest.h>

namespace norvix {
namespace {

// Steps a query once; returns false (and records a test failure) on error.
template <class F>
void first_row(AppStore& store, const std::string& sql, F&& read) {
  // The callback `read` runs only when a row exists; otherwise the caller's preset value stands,
  // -1 for query_int and an empty string for query_text.
  store.with_db([&](SqliteDb& db) {
    auto stmt = Statement::prepare(db, sql, "test query");
    if (!stmt) {
      ADD_FAILURE() << stmt.error().message();
      return;
    }
    auto row = stmt->step("test query");
    if (!row || !*row) {
      ADD_FAILURE() << "no row for: " << sql;
      return;
    }
    read(*stmt);
  });
}

}  // namespace

std::int64_t query_int(AppStore& store, const std::string& sql) {
  std::int64_t v = -1;
  first_row(store, sql, [&](Statement& s) { v = s.column_int(0); });
  return v;
}

std::string query_text(AppStore& store, const std::string& sql) {
  std::string v;
  // An SQL NULL reads as the text "NULL", which tells it apart from a failed query's empty string.
  first_row(store, sql, [&](Statement& s) { v = s.column_text(0).value_or("NULL"); });
  return v;
}

void exec_sql(AppStore& store, const std::string& sql) {
  store.with_db([&](SqliteDb& db) {
    auto r = db.exec(sql, "test exec");
    if (!r) ADD_FAILURE() << r.error().message();
  });
}

static std::set<std::string> names_of(AppStore& store, const std::string& sql, int col) {
  std::set<std::string> out;
  store.with_db([&](SqliteDb& db) {
    auto stmt = Statement::prepare(db, sql, "test names");
    // Errors here record no test failure: the set just holds the names read so far.
    if (!stmt) return;
    while (true) {
      auto row = stmt->step("test names");
      if (!row || !*row) break;
      out.insert(stmt->column_text(col).value_or(""));
    }
  });
  return out;
}

std::set<std::string> table_names(AppStore& store) {
  return names_of(store,
                  "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", 0);
}

std::set<std::string> column_names(AppStore& store, const std::string& table) {
  // Column 1 of table_info is the column's name; column 0 is its index.
  return names_of(store, "PRAGMA table_info(" + table + ")", 1);
}

SqliteDb open_raw(const std::filesystem::path& dir) {
  auto db = SqliteDb::open((dir / kAppStoreFileName).string(), 5000);
  EXPECT_TRUE(db.ok());
  return std::move(*db);
}

void damage_api_keys_pages(const std::filesystem::path& dir) {
  std::int64_t page_size = 0;
  std::int64_t root = 0;
  {
    // The inner scope closes this connection before the file is overwritten below.
    SqliteDb db = open_raw(dir);
    auto read = [&](const std::string& sql, int col) -> std::int64_t {
      auto stmt = Statement::prepare(db, sql, "damage");
      if (!stmt) {
        ADD_FAILURE() << stmt.error().message();
        return -1;
      }
      auto row = stmt->step("damage");
      EXPECT_TRUE(row && *row) << sql;
      return row && *row ? stmt->column_int(col) : -1;
    };
    // Column 0 is 1 when readers kept the checkpoint from finishing.
    EXPECT_EQ(read("PRAGMA wal_checkpoint(TRUNCATE)", 0), 0);
    page_size = read("PRAGMA page_size", 0);
    root = read("SELECT rootpage FROM sqlite_master WHERE name = 'api_keys'", 0);
  }
  // Page 1 holds the database header and the schema table, so it must not be hit; this also stops
  // on the -1 of a failed read.
  ASSERT_GT(root, 1);
  std::fstream file(dir / kAppStoreFileName, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.is_open());
  // Page numbers start at 1: root page 5 with 4096-byte pages begins at byte 16384.
  file.seekp((root - 1) * page_size);
  // 0xFF is no valid b-tree page type, so SQLite rejects the page when it reads it.
  const std::string garbage(static_cast<std::size_t>(page_size), '\xFF');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  file.flush();
  ASSERT_TRUE(file.good());
}

HeldDatabase::HeldDatabase(const std::filesystem::path& dir) : db_(open_raw(dir)) {
  // IMMEDIATE takes the write lock now; a plain BEGIN would wait for the first write.
  auto begun = db_.exec("BEGIN IMMEDIATE", "hold database");
  EXPECT_TRUE(begun.ok()) << (begun.ok() ? "" : begun.error().message());
  held_ = begun.ok();
}

void HeldDatabase::release() {
  if (!held_) return;
  // Cleared first, so the destructor's call after an explicit release does nothing.
  held_ = false;
  auto ended = db_.exec("ROLLBACK", "release database");
  EXPECT_TRUE(ended.ok()) << (ended.ok() ? "" : ended.error().message());
}

}  // namespace norvix
