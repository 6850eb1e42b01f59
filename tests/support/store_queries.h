// Direct SQL against an application store for tests: read one value, list
// tables and columns, run a statement, open a bare connection. Test use only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "storage/app_store.h"

namespace norvix {

// First column of the first row; the test fails on any SQL error.
std::int64_t query_int(AppStore& store, const std::string& sql);
std::string query_text(AppStore& store, const std::string& sql);
void exec_sql(AppStore& store, const std::string& sql);
std::set<std::string> table_names(AppStore& store);
std::set<std::string> column_names(AppStore& store, const std::string& table);
// A plain connection to <dir>/app_state.db with nothing applied.
SqliteDb open_raw(const std::filesystem::path& dir);

// Another program damaging the file under running programs: every committed
// page is first moved into <dir>/app_state.db (a checkpoint), then the pages
// of the api_keys table are overwritten with bytes SQLite cannot read, so a
// read of that table fails ("database disk image is malformed") for every
// connection while other tables still read. The table must fit in one page.
void damage_api_keys_pages(const std::filesystem::path& dir);

// Another program holding the write lock of <dir>/app_state.db (BEGIN
// IMMEDIATE on its own connection) from construction until release().
class HeldDatabase {
 public:
  explicit HeldDatabase(const std::filesystem::path& dir);
  ~HeldDatabase() { release(); }
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;
  void release();

 private:
  SqliteDb db_;
  bool held_ = false;
};

}  // namespace norvix
