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
// map (and named in the log) while the other keys keep working.
//
// A key change (create, rotate, revoke, delete, limits) is written before it
// is answered and only then shown in memory: when its write fails (the
// database held by another program past the wait, a disk fault) the answer
// says so and nothing of it remains, here or later. Changes wait at most
// kChangeWait for one another, so a held database cannot queue them without
// bound. Only counted usage is written later, as increments laid over the
// re-read rows; a revocation, deletion or rotation made by the other process
// is never undone here.
// Shared by std::shared_ptr; every operation is safe from any thread and
// blocks on the database (run it off the async threads). Verification reads
// memory plus data_version on the manager's own reader connection, so it never
// queues behind a save that holds the store's connection. Locks: `db_mu_`
// (orders all writes) before `refresh_mu_` (the reader and what it loaded)
// before `keys_mu_` before `windows_mu_`; only `db_mu_` is held during a write
// and only `refresh_mu_` during a reload. Usage counted by verification
// reaches the table through a trailing-edge debounced save on the manager's
// own thread, which waits only kUsageSaveBusyWait for a held database, notes
// it as held (as a change's write does) and tries again at its next turn;
// `shutdown` (and the destructor) flushes what is pending.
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
  APIKey stored;       // the row as written (without the secret), for take_back_key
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
// Longest wait of one key change for the changes before it, before its own
// write (which waits for the database as the store's busy time-out allows).
inline constexpr std::chrono::seconds kChangeWait{8};
// After a write found the database held by another program, changes that
// waited for it or come within this time are answered the same at once
// instead of each waiting out the busy time-out again.
inline constexpr std::chrono::seconds kHeldRecheck{1};
// How long the background save of counted usage waits for a held database
// before it gives up until its next turn: long enough for another program's
// short write, short enough that key changes never queue behind it.
inline constexpr std::chrono::milliseconds kUsageSaveBusyWait{200};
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

  // Errors: Timeout (the database stayed held by another program, or earlier
  // changes did not finish in kChangeWait), IoError (the file or its disk
  // failed, or the keys could not be read), InvalidArgument (texts out of
  // bounds, an expiry that leaves the time range), NotFound (an unknown key
  // for rotation, revocation and deletion). Nothing of a failed change is kept.
  Result<GeneratedKey> generate_key(const GenerateKeyParams& params);
  Result<std::string> rotate_key(const std::string& key_id);
  Status<> revoke_key(const std::string& key_id);
  Status<> delete_key(const std::string& key_id);
  std::vector<APIKey> list_keys();
  // list_keys and get_key_clone for the key pages and routes: the table as
  // it stands now, or IoError naming why it cannot be read (never what was
  // loaded before, which would make a damaged table look empty or a new key
  // unknown).
  Result<std::vector<APIKey>> read_keys();
  Result<std::optional<APIKey>> find_key(const std::string& key_id);
  // Takes back a new key whose secret reached nobody: deletes its row only
  // while the row is still exactly `stored` (GeneratedKey::stored). False,
  // and the key kept, when another change (a rotation whose secret went to
  // someone, a revocation, a limits change, counted usage) came in between
  // or the row is gone.
  Result<bool> take_back_key(const APIKey& stored);
  // Stored rows left out because they cannot be read, with the reason; such
  // a row is refused like an unknown key and delete_key removes it.
  DamagedKeyRows damaged_keys();
  std::optional<APIKey> get_key_clone(const std::string& key_id);
  // Validation failures are Internal with the English texts; an unknown key
  // is NotFound; an expiry that leaves the time range is InvalidArgument;
  // store failures as for generate_key.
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
  // Stops the save thread and flushes; usage the flush could not write (a
  // database held past the store's busy wait) is lost and logged with its
  // keys, requests and tokens. Later usage is saved synchronously.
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
  // Brings the map up to the table when the reader's data_version moved (or
  // after a failed or missing load): reads again only the rows named in the
  // table's change log since the last read (every row when the log no longer
  // reaches back that far), laying the pending usage over them.
  Status<> refresh();
  Result<std::pair<std::int64_t, StoredKeys>> read_stored_locked();  // holds refresh_mu_
  void reread_rows(std::set<std::string> ids);  // the next refresh reads these rows again
  Result<APIKey, ApiErrorInfo> verify_key_impl(std::string_view token, KeyPermission required, bool count);
  Status<> writable_locked();           // caller holds db_mu_: refresh, refuse after a failed load
  // Caller holds db_mu_. Stops at the first row that cannot be written;
  // `background`: each write waits only kUsageSaveBusyWait for a held database.
  Status<> flush_locked(bool background = false);
  // db_mu_ for one key change, or Timeout after kChangeWait or while the
  // database was just found held (see kHeldRecheck); that Timeout names the
  // change's own `step` (its statement's label).
  Result<std::unique_lock<std::timed_mutex>> lock_for_change(std::string_view step);
  // Remembers whether a write (a change's or a usage save's) found the
  // database held; passes `r` on.
  template <class R>
  R noted(R r);
  std::optional<APIKey> get_key_locked(const std::string& key_id);  // a copy; takes keys_mu_
  // A write of one row: its error, or NotFound when no row had the id (the
  // next refresh reads that row again).
  Status<> stored_row(const std::string& key_id, Result<bool> written);
  // After a change was written: `change(row)` on the in-memory row of `id`
  // (absent: none), under keys_mu_, with the hash index and rate window
  // following it.
  template <class F>
  void change_row(const std::string& id, F&& change);
  static void apply_limits(APIKey& k, const KeyLimitsUpdate& u, std::int64_t now, std::optional<std::int64_t> expiry);
  // Rows read from the table (absent: no such row) with this process's
  // unwritten usage laid over them; `complete`: every row was read, so a
  // key not among them is gone. A damaged row is left out of the map. Answers
  // the damaged rows not known before.
  // `reload_began`: usage_write_seq_ when the reload began. A row whose usage
  // a save was writing meanwhile may have been read with or without that
  // usage, so it is left as it is and added to `unsettled` (read it again).
  DamagedKeyRows install_rows(std::map<std::string, std::optional<APIKey>> rows, DamagedKeyRows damaged,
                              bool complete, std::uint64_t reload_began, std::set<std::string>& unsettled);
  std::uint64_t usage_write_seq();  // takes keys_mu_ (shared)
  // The stored row `stored` of `id` with this process's unwritten usage laid over it.
  void lay_pending_locked(const std::string& id, std::optional<APIKey>& stored);  // holds keys_mu_ (unique)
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
  // Logs the usage still pending (keys, requests, tokens, expired statuses)
  // that a save at or after stop could not write.
  void log_unsaved_usage(std::string_view message, const AppError& error);
  void audit(std::string_view message, std::string_view event, const std::string& key_id,
             const std::optional<std::string>& name = std::nullopt);
  void log_rejection(std::string_view message, std::string_view reason, const std::optional<std::string>& key_id,
                     std::optional<KeyStatus> status = std::nullopt);

  std::shared_ptr<AppStore> store_;
  AuthClock clock_;
  std::chrono::milliseconds persist_interval_;

  std::timed_mutex db_mu_;  // orders every write of this manager
  struct HeldDatabase {
    std::chrono::steady_clock::time_point at;
    std::string cause;  // SQLite's words, without the statement's label
  };
  std::optional<HeldDatabase> last_held_;  // the last write that found the database held; under db_mu_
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
  // The row whose usage the save is writing now, and per row the number of
  // the last usage write that ended (its pending usage taken off).
  std::optional<std::string> usage_writing_;
  std::map<std::string, std::uint64_t> usage_write_ended_;
  std::uint64_t usage_write_seq_ = 0;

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

template <class R>
R AuthManager::noted(R r) {
  if (r) {
    last_held_.reset();
  } else if (r.error().kind() == AppError::Kind::Timeout) {
    // Store errors read "<statement label>: <SQLite's words>".
    const std::string& message = r.error().message();
    const auto colon = message.find(": ");
    last_held_ = HeldDatabase{std::chrono::steady_clock::now(),
                              colon == std::string::npos ? message : message.substr(colon + 2)};
  }
  return r;
}

}  // namespace norvix
