// AuthManager: the process-wide API-key manager. Holds every key in memory
// with an index from secret hash to key id, one fixed 60-second rate window
// per key, and persists changes to the api_keys table row by row.
//
// Two processes (the desktop program and `vesm`) share the table. Every change
// writes only the rows and columns it touches (usage as increments, counted
// against the secret they were made with). Whenever PRAGMA data_version shows
// that another connection committed, the manager reads again the rows that the
// table's change log names since its last read, so a check costs the same
// whatever the number of keys. A row that cannot be read is left out of the
// map (and named in the log) while the other keys keep working. A change whose
// write failed stays pending as the column groups it touched and is laid over
// the re-read row, never over a deleted row or a revocation: a
// revocation, deletion or rotation made by the other process is never undone
// here, also not by a retried write.
//
// Shared by std::shared_ptr; every operation is safe from any thread and
// blocks on the database (run it off the async threads). Verification reads
// memory plus data_version on the manager's own reader connection, so it never
// queues behind a save that holds the store's connection. Locks: `db_mu_`
// (orders all writes) before `refresh_mu_` (the reader and what it loaded)
// before `keys_mu_` before `windows_mu_`; only `db_mu_` is held during a write
// and only `refresh_mu_` during a reload. Usage counted by verification
// reaches the table through a trailing-edge debounced save on the manager's
// own thread; `shutdown` (and the destructor) flushes what is pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "auth/api_error.h"
#include "storage/api_key.h"

namespace norvix {

class AppStore;
class StoreReader;
struct StoredKeys;

// Clocks, replaceable in tests.
struct AuthClock {
  std::function<std::int64_t()> unix_secs;                        // wall clock, whole seconds
  std::function<std::chrono::steady_clock::time_point()> monotonic;  // rate windows
};

struct RateLimitWindow {
  std::chrono::steady_clock::time_point window_start;
  std::uint64_t window_secs = 60;
  std::uint32_t limit = 0;
  std::uint32_t count = 0;
};

struct RateLimitStatus {
  std::uint64_t remaining = 0;
  std::uint64_t reset_in_secs = 0;
};

struct GenerateKeyParams {
  std::string name;
  std::vector<KeyPermission> permissions;
  std::optional<std::uint64_t> expires_in_days;  // absent or 0: never expires
  std::uint32_t rate_limit = 100;
  std::vector<std::string> allowed_models;
  std::optional<std::string> description;
  std::optional<std::uint64_t> quota_max_requests;
  std::optional<std::uint64_t> quota_max_input_tokens;
  std::optional<std::uint64_t> quota_max_output_tokens;
};

struct GeneratedKey {
  std::string key_id;
  std::string secret;  // shown once, never stored
};

// Arguments of update_key_limits: quotas replace the stored ones (absent
// clears), -1 means "no change" for the four signed updates.
struct KeyLimitsUpdate {
  std::optional<std::uint64_t> quota_max_requests;
  std::optional<std::uint64_t> quota_max_input_tokens;
  std::optional<std::uint64_t> quota_max_output_tokens;
  std::optional<std::uint32_t> rate_limit;
  std::int64_t usage_count_update = -1;
  std::int64_t usage_input_tokens_update = -1;
  std::int64_t usage_output_tokens_update = -1;
  std::int64_t expires_in_days_update = -1;
};

inline constexpr std::string_view kAnonymousKeyId = "anonymous";
// The principal of a server without key management: full access, no checks.
APIKey anonymous_principal();

class AuthManager {
 public:
  // `persist_interval`: least time between two debounced saves.
  explicit AuthManager(std::shared_ptr<AppStore> store, AuthClock clock = {},
                       std::chrono::milliseconds persist_interval = std::chrono::milliseconds(1500));
  ~AuthManager();
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // Loads every stored key and opens a fresh rate window per key. A row that
  // cannot be read is left out and logged with its key id and the reason. A
  // failure to read the table keeps the previous map, and the manager refuses
  // to save until a load succeeds (its errors say so).
  Status<> load_key_state();

  // Errors: Internal (store failures, refused saves), InvalidArgument (an
  // expiry that leaves the time range), NotFound (unknown key for rotation).
  Result<GeneratedKey> generate_key(const GenerateKeyParams& params);
  Result<std::string> rotate_key(const std::string& key_id);
  Status<> revoke_key(const std::string& key_id);
  Status<> delete_key(const std::string& key_id);
  std::vector<APIKey> list_keys();
  // Stored rows left out because they cannot be read, with the reason; such
  // a row is refused like an unknown key and delete_key removes it.
  DamagedKeyRows damaged_keys();
  std::optional<APIKey> get_key_clone(const std::string& key_id);
  // Validation failures and an unknown key are Internal with the English
  // texts; an expiry that leaves the time range is InvalidArgument.
  Status<> update_key_limits(const std::string& key_id, const KeyLimitsUpdate& update);
  // Adds token usage after an answer; "anonymous" is ignored.
  Status<> record_key_usage(const std::string& key_id, std::uint64_t input_tokens, std::uint64_t output_tokens);

  // Checks one presented secret (Part of every authenticated route): status,
  // expiry, quotas and rate (skipped for `SystemConfig`), counts the request,
  // then checks the permission. Answers the principal or the API error.
  Result<APIKey, ApiErrorInfo> verify_key(std::string_view token, KeyPermission required);
  // verify_key without quotas, rate and counting: the same refusals for a bad,
  // inactive or expired key and a missing permission. Changes nothing but the
  // status of a key found expired.
  Result<APIKey, ApiErrorInfo> check_key(std::string_view token, KeyPermission required);
  std::optional<RateLimitStatus> rate_limit_status(const std::string& key_id);

  // Requests a debounced save of counted usage; never fails.
  void schedule_key_persist();
  // Writes everything pending now.
  Status<> flush();
  // Flushes and stops the save thread; later changes are saved synchronously.
  void shutdown();

 private:
  // Usage counted here and not yet written, against the secret with hash
  // `key_hash`; dropped when the stored row has another secret (rotated).
  struct PendingUsage {
    std::string key_hash;
    std::uint64_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::optional<std::int64_t> last_used;
    bool expired = false;
  };
  // A change made here whose write has not succeeded yet: the column groups
  // to write from the in-memory row, a revocation, or a whole new row.
  struct PendingChange {
    bool insert = false;
    bool revoke = false;
    bool secret = false;
    bool usage_count = false;
    bool usage_input_tokens = false;
    bool usage_output_tokens = false;
    bool limits = false;
  };

  // Brings the map up to the table when the reader's data_version moved (or
  // after a failed or missing load): reads again only the rows named in the
  // table's change log since the last read (every row when the log no longer
  // reaches back that far), laying the pending changes over them.
  Status<> refresh();
  Result<std::pair<std::int64_t, StoredKeys>> read_stored_locked();  // holds refresh_mu_
  void reread_rows(std::set<std::string> ids);  // the next refresh reads these rows again
  Result<APIKey, ApiErrorInfo> verify_key_impl(std::string_view token, KeyPermission required, bool count);
  Status<> writable_locked();           // caller holds db_mu_: refresh, refuse after a failed load
  Status<> flush_locked();              // caller holds db_mu_
  // Writes the pending change of one key; on failure it stays pending.
  Status<> write_pending_locked(const std::string& key_id);  // caller holds db_mu_
  // Rows read from the table (absent: no such row) with this process's
  // unwritten changes laid over them; `complete`: every row was read, so a
  // key not among them is gone. A damaged row is left out of the map. Answers
  // the damaged rows not known before.
  DamagedKeyRows install_rows(std::map<std::string, std::optional<APIKey>> rows, DamagedKeyRows damaged,
                              bool complete);
  // The stored row `stored` of `id` with this process's unwritten change and
  // usage laid over it.
  void lay_pending_locked(const std::string& id, std::optional<APIKey>& stored);  // holds keys_mu_ (unique)
  static void lay_change(const PendingChange& c, const APIKey& mine, APIKey& stored);
  // One key in the map, the hash index and the rate windows; absent removes it.
  void set_row_locked(const std::string& id, std::optional<APIKey> row);  // holds keys_mu_ (unique), windows_mu_
  void log_damaged(const DamagedKeyRows& rows);
  PendingUsage& usage_entry(const APIKey& key);  // caller holds keys_mu_ (unique)
  static std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
  // The whole map from a fresh load, with fresh rate windows.
  void replace_map(std::map<std::string, APIKey> loaded);  // caller holds keys_mu_ (unique)
  RateLimitWindow new_window(std::uint32_t limit) const;
  Result<std::optional<std::int64_t>> expiry_after(std::int64_t now, std::uint64_t days) const;
  void saver_loop();
  void audit(std::string_view message, std::string_view event, const std::string& key_id,
             const std::optional<std::string>& name = std::nullopt);
  void log_rejection(std::string_view message, std::string_view reason, const std::optional<std::string>& key_id,
                     std::optional<KeyStatus> status = std::nullopt);

  std::shared_ptr<AppStore> store_;
  AuthClock clock_;
  std::chrono::milliseconds persist_interval_;

  std::mutex db_mu_;  // orders every write of this manager
  // The reader connection and what it last loaded; verification takes only
  // this lock, never db_mu_.
  std::mutex refresh_mu_;
  std::unique_ptr<StoreReader> reader_;
  std::optional<std::int64_t> seen_data_version_;
  std::int64_t seen_change_ = 0;           // the change-log entry the map includes
  std::set<std::string> reread_;           // rows the next refresh reads again
  std::optional<std::string> load_error_;  // set while the last load failed

  std::shared_mutex keys_mu_;
  std::map<std::string, APIKey> keys_;
  std::map<std::string, std::string> key_ids_by_hash_;
  DamagedKeyRows damaged_;  // rows left out of keys_ because they cannot be read
  std::map<std::string, PendingUsage> pending_usage_;
  std::map<std::string, PendingChange> pending_changes_;  // changed only under db_mu_
  std::set<std::string> pending_deletes_;                  // deletions whose write failed

  std::mutex windows_mu_;
  std::map<std::string, RateLimitWindow> windows_;

  std::mutex saver_mu_;
  std::condition_variable saver_cv_;
  bool save_requested_ = false;
  bool stopping_ = false;
  std::thread saver_;

  std::mutex reject_log_mu_;
  std::chrono::steady_clock::time_point reject_window_start_{};
  std::uint32_t reject_logged_ = 0;
  std::uint64_t reject_suppressed_ = 0;
};

}  // namespace norvix
