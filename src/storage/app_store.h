// AppStore: the application database "app_state.db" in the data directory.
//
// Holds the data directory and one SQLite connection (WAL, 5 s busy time-out,
// foreign keys on) behind a mutex; shared by std::shared_ptr between every
// component. Every operation locks the connection for its whole run, never
// calls another operation while holding it, and runs multi-statement writes in
// one transaction. Safe to call from any thread. The GUI and the command line
// may hold the same file open at once: writes touch rows, never whole tables
// (except `replace_all_api_keys`), and `data_version` tells a long-running
// process that another connection committed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/usage_records.h"
#include "app/result.h"
#include "auth/api_key.h"
#include "storage/schema.h"
#include "storage/sqlite_db.h"

namespace norvix {

using ApiKeyMap = std::map<std::string, APIKey>;

// Increments added to one stored key; counters saturate at the column maximum.
struct ApiKeyUsageDelta {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::int64_t> last_used;  // replaces the stored value when later
};

// Column groups of one stored key that `write_api_key_columns` replaces.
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

struct AppStoreOptions {
  MigrationFault migration_fault;  // tests only
};

class AppStore {
 public:
  AppStore(std::filesystem::path data_dir, SqliteDb db) : data_dir_(std::move(data_dir)), db_(std::move(db)) {}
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

  // Local server listen settings (row id = 1); inference_backend is kept.
  Status<> set_openai_local_server_listen(const std::string& bind_host, std::uint16_t port);
  // (bind_host, port) when the row exists.
  Result<std::optional<std::pair<std::string, std::uint16_t>>> load_openai_local_server_listen();

  // API keys. The plain secret is never stored.
  Status<> replace_all_api_keys(const ApiKeyMap& keys);
  Result<ApiKeyMap> load_api_keys();
  Result<std::optional<APIKey>> load_api_key(const std::string& key_id);
  // Inserts or overwrites the one row of key.key_id (every column).
  Status<> upsert_api_key(const APIKey& key);
  // true when a row was removed.
  Result<bool> delete_api_key(const std::string& key_id);
  // Adds usage to one row; true when the row exists.
  Result<bool> add_api_key_usage(const std::string& key_id, const ApiKeyUsageDelta& delta);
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
  std::filesystem::path data_dir_;
  std::mutex mu_;
  SqliteDb db_;
};

// Creates the data directory, opens or creates "app_state.db", migrates it to
// version 10 and imports the legacy JSON files once.
Result<std::shared_ptr<AppStore>> open_app_store(const std::filesystem::path& data_dir,
                                                 const AppStoreOptions& options = {});

inline constexpr const char* kAppStoreFileName = "app_state.db";

}  // namespace norvix
