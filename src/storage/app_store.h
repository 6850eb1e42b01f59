// AppStore: the application database "app_state.db" in the data directory.
//
// Holds the data directory and one SQLite connection (WAL, 5 s busy time-out,
// foreign keys on) behind a mutex; shared by std::shared_ptr between every
// component. Every operation locks the connection for its whole run, never
// calls another operation while holding it, and runs multi-statement writes in
// one transaction. Safe to call from any thread. The GUI and the command line
// may hold the same file open at once: writes touch rows, never whole tables
// (except `replace_all_api_keys`), and `data_version` tells a long-running
// process that another connection committed. The data directory is created
// 0700 and the database file 0600.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/usage_records.h"
#include "base/result.h"
#include "storage/api_key.h"
#include "storage/schema.h"
#include "storage/sqlite_db.h"

namespace norvix {

using ApiKeyMap = std::map<std::string, APIKey>;

// Increments added to one stored key; counters saturate at the column maximum.
// The usage was counted under the secret whose hash is `key_hash`: a row that
// has been rotated since (its counters reset) is left alone.
struct ApiKeyUsageDelta {
  std::string key_hash;
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::int64_t> last_used;  // replaces the stored value when later
};

// Column groups of one stored key that `write_api_key_columns` replaces.
// How long a write waits for a database another connection holds.
inline constexpr std::chrono::milliseconds kStoreBusyWait{5000};

struct ApiKeyColumns {
  bool secret = false;  // key_hash and created_at
  bool usage_count = false;
  bool usage_input_tokens = false;
  bool usage_output_tokens = false;
  bool limits = false;  // the three quotas, rate_limit, expires_at, updated_at
};

struct StoredUsageAnalytics {
  UsageTotals totals;
  std::vector<CompletedTurn> turns;  // newest first, at most 120
};

// The stored keys as the key manager reads them: the usable rows, the damaged
// ones, and the last entry of the change log that the read includes.
struct StoredKeys {
  ApiKeyMap keys;
  DamagedKeyRows damaged;
  std::int64_t last_change = 0;
};

// One stored row: the key, or why it cannot be used; neither when no row has
// that id.
struct StoredKeyRow {
  std::optional<APIKey> key;
  std::optional<std::string> damage;
};

// The key ids written after a change-log entry, each once, and the newest
// entry. `complete` is false when the log no longer reaches back to that entry
// (cut, or made anew): the reader then reads every row.
struct ApiKeyChanges {
  std::vector<std::string> key_ids;
  std::int64_t last_change = 0;
  bool complete = true;
};

// Test seam: called with the operation's label before each write to api_keys
// starts (outside its transaction, holding the connection); an error fails
// that write.
using KeyWriteFault = std::function<Status<>(std::string_view label)>;

struct AppStoreOptions {
  MigrationFault migration_fault;  // tests only
  KeyWriteFault key_write_fault;   // tests only
};

// A second connection for a reader that must never wait for the store's own
// writes, which may sit in SQLite's busy time-out (key verification). It only
// reads; in WAL mode a read does not wait for a writer. Its data_version
// changes whenever another connection commits, the store's own included.
// Not thread-safe: its owner serialises all use.
class StoreReader {
 public:
  explicit StoreReader(SqliteDb db) : db_(std::move(db)) {}
  Result<std::int64_t> data_version();
  // Every row, in one read transaction with the log's last entry.
  Result<StoredKeys> read_api_keys();
  Result<StoredKeyRow> read_api_key(const std::string& key_id);
  Result<ApiKeyChanges> api_key_changes_since(std::int64_t after);

 private:
  SqliteDb db_;
};

class AppStore {
 public:
  AppStore(std::filesystem::path data_dir, SqliteDb db, KeyWriteFault key_write_fault = {})
      : data_dir_(std::move(data_dir)), key_write_fault_(std::move(key_write_fault)), db_(std::move(db)) {}
  AppStore(const AppStore&) = delete;
  AppStore& operator=(const AppStore&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Runs `f(SqliteDb&)` under the connection lock; for the store operations of
  // other areas (profiles, upgrade tables, aliases, chat sessions).
  template <class F>
  auto with_db(F&& f) {
    std::lock_guard lock(mu_);
    return f(db_);
  }

  // PRAGMA data_version: changes whenever another connection has committed.
  Result<std::int64_t> data_version();
  // A second connection to the same file for a reader that must never wait
  // for this store's writes (see StoreReader).
  Result<StoreReader> open_reader();

  // Local server listen settings (row id = 1); inference_backend is kept.
  Status<> set_openai_local_server_listen(const std::string& bind_host, std::uint16_t port);
  // (bind_host, port) when the row exists; a port below 1 reads as 1, one
  // above 65535 is a read failure.
  Result<std::optional<std::pair<std::string, std::uint16_t>>> load_openai_local_server_listen();

  // API keys. The plain secret is never stored.
  Status<> replace_all_api_keys(const ApiKeyMap& keys);
  // Inserts `keys` in one BEGIN IMMEDIATE transaction only while api_keys is
  // empty; false (and nothing written) when it already holds a row.
  Result<bool> insert_api_keys_if_empty(const ApiKeyMap& keys);
  Result<ApiKeyMap> load_api_keys();
  Result<std::optional<APIKey>> load_api_key(const std::string& key_id);
  // Inserts or overwrites the one row of key.key_id (every column).
  Status<> upsert_api_key(const APIKey& key);
  // true when a row was removed.
  Result<bool> delete_api_key(const std::string& key_id);
  // Removes the row of key.key_id only while every column still holds what
  // `key` holds (as upsert_api_key wrote it); true when it was removed.
  Result<bool> delete_api_key_if_unchanged(const APIKey& key);
  // Adds usage to one row; true when the row exists with delta.key_hash.
  // `busy_wait` replaces the connection's busy time-out for this write (the
  // key manager's background save waits only briefly for a held database).
  Result<bool> add_api_key_usage(const std::string& key_id, const ApiKeyUsageDelta& delta,
                                 std::optional<std::chrono::milliseconds> busy_wait = std::nullopt);
  // Replaces the chosen columns of one row from `key`, leaving every other
  // column (status, counters written by others) alone; true when the row exists.
  Result<bool> write_api_key_columns(const APIKey& key, const ApiKeyColumns& columns);
  // Sets only the status of one row; with `only_from`, only while the stored
  // status is that one. true when a row changed.
  Result<bool> set_api_key_status(const std::string& key_id, KeyStatus status,
                                  std::optional<KeyStatus> only_from = std::nullopt);

  // Models-library root in app_preferences; nullopt when unset or blank.
  std::optional<std::string> get_models_library_root();
  Status<> set_models_library_root(const std::string& path);

  // The front end's settings document; nullopt when nothing was saved.
  Result<std::optional<std::string>> load_app_ui_settings_json();

  // Family from model_family_map, else detected from the id. Never fails.
  std::string get_model_family(const std::string& model_id);

  // Usage analytics: writes one completed turn (keeping the 120 newest) and
  // adds `totals_delta` to the stored totals, saturating.
  Status<> persist_usage_turn(const CompletedTurn& turn, const UsageTotals& totals_delta);
  Result<StoredUsageAnalytics> load_usage_analytics();
  // Deletes every stored turn and zeroes the totals.
  Status<> clear_usage_analytics();

 private:
  Status<> key_write_fault(std::string_view label) { return key_write_fault_ ? key_write_fault_(label) : Status<>{}; }

  std::filesystem::path data_dir_;
  KeyWriteFault key_write_fault_;
  std::mutex mu_;
  SqliteDb db_;
};

// Creates the data directory, opens or creates "app_state.db", migrates it to
// version 10 and imports the legacy JSON files once.
// A database whose version is above 10 (a newer build's) or below 0 is refused
// without being written.
Result<std::shared_ptr<AppStore>> open_app_store(const std::filesystem::path& data_dir,
                                                 const AppStoreOptions& options = {});

inline constexpr const char* kAppStoreFileName = "app_state.db";

}  // namespace norvix
