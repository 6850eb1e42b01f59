// The api_keys table: row mapping of APIKey and the key operations of AppStore.
#include <nlohmann/json.hpp>

#include "base/json_bounded.h"
#include "base/log_text.h"
#include "base/utf8.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

// read_key_row reads these columns by position, counted from 0, so a change of order here needs
// the same change there.
constexpr std::string_view kColumns =
    "key_id, key_hash, name, permissions_json, status, created_at, expires_at, last_used, usage_count, "
    "rate_limit, allowed_models_json, quota_max_requests, description, updated_at, quota_max_input_tokens, "
    "quota_max_output_tokens, usage_input_tokens, usage_output_tokens";

// Parameter ?n belongs to the nth column of kColumns, and bind_key fills them by these numbers.
// delete_api_key_if_unchanged numbers its parameters the same way so that it can use bind_key too.
constexpr std::string_view kInsert =
    "INSERT INTO api_keys (key_id, key_hash, name, permissions_json, status, created_at, expires_at, last_used, "
    "usage_count, rate_limit, allowed_models_json, quota_max_requests, description, updated_at, "
    "quota_max_input_tokens, quota_max_output_tokens, usage_input_tokens, usage_output_tokens) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

// Appended to kInsert, hence the leading space. "excluded" is the row the insert tried to write:
// on a known key_id every other column is overwritten, the usage counters included, so the caller
// has to pass a complete record. A new column must be added here as well, or an update would leave
// its old value.
constexpr std::string_view kUpsertTail =
    " ON CONFLICT(key_id) DO UPDATE SET key_hash = excluded.key_hash, name = excluded.name, "
    "permissions_json = excluded.permissions_json, status = excluded.status, created_at = excluded.created_at, "
    "expires_at = excluded.expires_at, last_used = excluded.last_used, usage_count = excluded.usage_count, "
    "rate_limit = excluded.rate_limit, allowed_models_json = excluded.allowed_models_json, "
    "quota_max_requests = excluded.quota_max_requests, description = excluded.description, "
    "updated_at = excluded.updated_at, quota_max_input_tokens = excluded.quota_max_input_tokens, "
    "quota_max_output_tokens = excluded.quota_max_output_tokens, "
    "usage_input_tokens = excluded.usage_input_tokens, usage_output_tokens = excluded.usage_output_tokens";

// One key id: a row that another program wrote with its id as a BLOB is
// listed under the id's text, and is found by that text too; a BLOB that is
// not printable text is listed and found as "hex:" and its bytes in hex.
constexpr std::string_view kKeyIdIs =
    "(key_id = ?1 OR (typeof(key_id) = 'blob' AND (CAST(key_id AS TEXT) = ?1 OR 'hex:' || lower(hex(key_id)) = ?1)))";

// The name of the key id in column `col`: its text, or for a BLOB that is not
// valid UTF-8 or holds a control character, "hex:" and its bytes in hex, a
// form a command line can pass back (see kKeyIdIs).
std::string key_id_name(const Statement& s, int col) {
  // The type is asked first: reading a BLOB as text converts the value.
  const bool blob = s.is_blob(col);
  // A NULL id becomes the empty name.
  std::string id = s.column_text(col).value_or("");
  if (!blob) return id;
  // An empty BLOB is not printable, so it is named "hex:" with no digits after it.
  bool printable = !id.empty() && is_valid_utf8(id);
  for (std::size_t i = 0; printable && i < id.size(); ++i) {
    const auto b = static_cast<unsigned char>(id[i]);
    // U+0080 to U+009F are control characters written in UTF-8 as C2 80 to C2 9F. The text is
    // known to be valid here, so the byte after C2 is at least 80 and only the upper bound needs a
    // test; C2 A0, a no-break space, stays printable.
    const bool c1 = b == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F;
    if (b < 0x20 || b == 0x7F || c1) printable = false;
  }
  if (printable) return id;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "hex:";
  // The bytes 00 FF give "hex:00ff". The digits are lower case because kKeyIdIs compares with
  // lower(hex(key_id)). The casts keep a byte above 7F from becoming a negative index where char
  // is signed.
  for (char c : id) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// A failed write as the key manager's callers answer it: a database held by
// another program past the busy wait is a Timeout, a failing file or disk an
// IoError (both with SQLite's reason); anything else stays as it is. Called
// after the statement is finished, which keeps the connection's error code.
template <class R>
R classified(const SqliteDb& db, R result) {
  // A success leaves before the connection is asked for its last failure, so only a failed result
  // can be given a new error kind.
  if (result) return result;
  switch (db.last_failure()) {
    case SqliteDb::Failure::Busy:
      return Err{AppError::timeout(result.error().message())};
    case SqliteDb::Failure::Storage:
      return Err{AppError::io_error(result.error().message())};
    case SqliteDb::Failure::Other:
      break;
  }
  return result;
}

// SQLite integers are signed 64-bit, so an unsigned quota goes through saturating_to_sql. An
// absent quota stays NULL and is not turned into 0.
std::optional<std::int64_t> opt_sql(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return saturating_to_sql(*v);
}

// The way back from opt_sql: NULL stays absent, so a record without a quota reads as it was
// written.
std::optional<std::uint64_t> opt_unsigned(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return sql_to_unsigned(*v);
}

// Fills ?1 to ?18 in the order of kInsert and stops at the first bind that fails. The plain secret
// in `key` is not among the values, so it never reaches the table through here; only key_hash
// does.
Status<> bind_key(Statement& s, const APIKey& k) {
  constexpr std::string_view kLabel = "insert api_key";
  // Building the JSON arrays cannot fail: a model name that is not UTF-8 (from
  // a row an older build wrote) is written with U+FFFD rather than throwing.
  const std::string permissions = permissions_to_json(k.permissions);
  // The arguments before the error handler ask for compact output with non-ASCII characters left
  // as they are. delete_api_key_if_unchanged compares this text with the stored one, so a change
  // of format would stop it from matching rows written earlier.
  const std::string models = nlohmann::json(k.allowed_models).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  NORVIX_TRY(s.bind(1, std::string_view(k.key_id), kLabel));
  NORVIX_TRY(s.bind(2, std::string_view(k.key_hash), kLabel));
  NORVIX_TRY(s.bind(3, std::string_view(k.name), kLabel));
  NORVIX_TRY(s.bind(4, std::string_view(permissions), "permissions json"));
  NORVIX_TRY(s.bind(5, key_status_text(k.status), kLabel));
  NORVIX_TRY(s.bind(6, k.created_at, kLabel));
  NORVIX_TRY(s.bind(7, k.expires_at, kLabel));
  NORVIX_TRY(s.bind(8, k.last_used, kLabel));
  NORVIX_TRY(s.bind(9, saturating_to_sql(k.usage_count), kLabel));
  NORVIX_TRY(s.bind(10, std::int64_t{k.rate_limit}, kLabel));
  NORVIX_TRY(s.bind(11, std::string_view(models), "allowed_models json"));
  NORVIX_TRY(s.bind(12, opt_sql(k.quota_max_requests), kLabel));
  NORVIX_TRY(s.bind(13, k.description, kLabel));
  NORVIX_TRY(s.bind(14, k.updated_at, kLabel));
  NORVIX_TRY(s.bind(15, opt_sql(k.quota_max_input_tokens), kLabel));
  NORVIX_TRY(s.bind(16, opt_sql(k.quota_max_output_tokens), kLabel));
  NORVIX_TRY(s.bind(17, saturating_to_sql(k.usage_input_tokens), kLabel));
  NORVIX_TRY(s.bind(18, saturating_to_sql(k.usage_output_tokens), kLabel));
  return {};
}

// Declares `var` as a reference to the value inside a second variable, `var_r`, or returns the
// error from the enclosing function. It expands to several statements, so it cannot be the body of
// an if without braces.
#define ROW_TRY(var, expr)                          \
  auto var##_r = (expr);                            \
  if (!var##_r) return Err{std::move(var##_r).error()}; \
  auto& var = *var##_r

// Reads the columns by their position in kColumns, then checks the texts and ranges, and fills the
// record only when all of it holds. The first problem ends the reading with an error; from the
// permissions on, the message names the key id, so that a damaged row can be found.
Result<APIKey> read_key_row(const Statement& s) {
  APIKey k;
  ROW_TRY(key_id, s.require_text(0, "key_id"));
  ROW_TRY(key_hash, s.require_text(1, "key_hash"));
  ROW_TRY(name, s.require_text(2, "name"));
  ROW_TRY(permissions_json, s.require_text(3, "permissions_json"));
  ROW_TRY(status, s.require_text(4, "status"));
  ROW_TRY(created_at, s.require_int(5, "created_at"));
  ROW_TRY(expires_at, s.optional_int(6, "expires_at"));
  ROW_TRY(last_used, s.optional_int(7, "last_used"));
  ROW_TRY(usage_count, s.require_int(8, "usage_count"));
  ROW_TRY(rate_limit, s.require_int(9, "rate_limit"));
  ROW_TRY(allowed_models_json, s.require_text(10, "allowed_models_json"));
  ROW_TRY(quota, s.optional_int(11, "quota"));
  // The only text column that may be NULL; it is read without a requirement and is then absent in
  // the record.
  auto description = s.column_text(12);
  ROW_TRY(updated_at, s.optional_int(13, "updated_at"));
  ROW_TRY(quota_in, s.optional_int(14, "quota_max_input_tokens"));
  ROW_TRY(quota_out, s.optional_int(15, "quota_max_output_tokens"));
  ROW_TRY(usage_in, s.require_int(16, "usage_input_tokens"));
  ROW_TRY(usage_out, s.require_int(17, "usage_output_tokens"));

  // Built before the id is moved into the record, because the messages below still need it.
  const std::string id_ctx = "key_id=" + key_id;
  auto perms = parse_permissions_json(permissions_json);
  if (!perms) return Err{sql_error("api_keys.permissions_json " + id_ctx, perms.error())};
  auto st = key_status_from_text(status);
  if (!st) return Err{sql_error(id_ctx, "unknown key status: " + status)};
  // Text that is not JSON becomes a null value here, which the array test below refuses, so both
  // cases end in the same error. Neither may turn into an empty list, since that would allow the
  // key every model.
  auto models = try_parse_json_bounded(allowed_models_json).value_or(nlohmann::json());
  if (!models.is_array() ||
      !std::all_of(models.begin(), models.end(), [](const auto& e) { return e.is_string(); })) {
    return Err{sql_error("api_keys.allowed_models " + id_ctx, "expected a JSON array of strings")};
  }
  // Checked on the 64-bit value, before the cast to 32 bits could cut it: 4294967296 would become
  // 0 and -1 would become 4294967295.
  if (rate_limit < 0 || rate_limit > static_cast<std::int64_t>(UINT32_MAX)) {
    return Err{sql_error("rate_limit " + id_ctx, "out of range: " + std::to_string(rate_limit))};
  }

  k.key_id = std::move(key_id);
  k.key_hash = std::move(key_hash);
  k.name = std::move(name);
  k.permissions = std::move(*perms);
  k.status = *st;
  k.created_at = created_at;
  k.expires_at = expires_at;
  k.last_used = last_used;
  k.usage_count = sql_to_unsigned(usage_count);
  k.rate_limit = static_cast<std::uint32_t>(rate_limit);
  k.allowed_models = models.get<std::vector<std::string>>();
  k.quota_max_requests = opt_unsigned(quota);
  k.description = std::move(description);
  k.updated_at = updated_at;
  k.quota_max_input_tokens = opt_unsigned(quota_in);
  k.quota_max_output_tokens = opt_unsigned(quota_out);
  k.usage_input_tokens = sql_to_unsigned(usage_in);
  k.usage_output_tokens = sql_to_unsigned(usage_out);
  return k;
}

#undef ROW_TRY

// Runs the select (every row, or the one of `only_id`) and hands each row's
// key id and its reading to `each`, which may stop the walk with an error.
template <class Each>
Status<> each_key_row(SqliteDb& db, const std::string* only_id, Each&& each) {
  std::string sql = "SELECT " + std::string(kColumns) + " FROM api_keys";
  // Can match more than one row: a text id and a BLOB id with the same bytes are different values
  // to SQLite, but answer to one name.
  if (only_id) sql += " WHERE " + std::string(kKeyIdIs);
  auto stmt = Statement::prepare(db, sql, "prepare select api_keys");
  if (!stmt) return Err{std::move(stmt).error()};
  if (only_id) NORVIX_TRY(stmt->bind(1, std::string_view(*only_id), "query api_keys"));
  // Ends only through a return: on an error, on an error from `each`, or when no row is left. The
  // first step runs the query and later ones fetch further rows, which the two labels tell apart
  // in messages.
  for (bool first = true;; first = false) {
    auto row = stmt->step(first ? "query api_keys" : "api_keys row");
    if (!row) return Err{std::move(row).error()};
    if (!*row) return {};
    // The row is read before its id is named: naming reads a BLOB id as text,
    // which changes the type the row's reader checks.
    Result<APIKey> key = read_key_row(*stmt);
    NORVIX_TRY(each(key_id_name(*stmt, 0), std::move(key)));
  }
}

// Every row; the first that cannot be read fails the whole load.
Result<ApiKeyMap> select_keys(SqliteDb& db, const std::string* only_id) {
  ApiKeyMap keys;
  NORVIX_TRY(each_key_row(db, only_id, [&](const std::string&, Result<APIKey> key) -> Status<> {
    if (!key) return Err{std::move(key).error()};
    // Copied before the call below, because the record is moved in the same call and its id could
    // be gone before the map takes it.
    std::string id = key->key_id;
    keys.insert_or_assign(std::move(id), std::move(*key));
    return {};
  }));
  return keys;
}

// The reason kept for a damaged row: a stored text may be large or hold
// control bytes, and the reason reaches log lines and command answers.
constexpr std::size_t kDamageReasonChars = 300;

// Every row (or the one of `only_id`); a row that cannot be read is listed as
// damaged instead of failing the others.
Result<StoredKeys> select_usable_keys(SqliteDb& db, const std::string* only_id) {
  StoredKeys out;
  NORVIX_TRY(each_key_row(db, only_id, [&](const std::string& id, Result<APIKey> key) -> Status<> {
    if (key) {
      // Filed under the name each_key_row gives, the same form used for damaged rows and in the
      // change list, so the three can be compared by id.
      out.keys.insert_or_assign(id, std::move(*key));
    } else {
      out.damaged.insert_or_assign(id, loggable_text(key.error().message(), kDamageReasonChars));
    }
    return {};
  }));
  return out;
}

// MAX over an empty table is NULL, which COALESCE turns into 0. That is the value
// api_key_changes_since takes to mean that the reader has seen no change yet.
Result<std::int64_t> last_key_change(SqliteDb& db) {
  constexpr std::string_view kLabel = "query api_key_changes";
  auto stmt = Statement::prepare(db, "SELECT COALESCE(MAX(seq), 0) FROM api_key_changes", kLabel);
  if (!stmt) return Err{std::move(stmt).error()};
  auto row = stmt->step(kLabel);
  if (!row) return Err{std::move(row).error()};
  return *row ? stmt->column_int(0) : 0;
}

}  // namespace

// Makes the table hold exactly `keys`; an empty map empties it. The delete and the inserts share
// one transaction, so other connections see either the old set or the new one. Each record is
// stored under its own key_id, not under the map's key.
Status<> AppStore::replace_all_api_keys(const ApiKeyMap& keys) {
  std::lock_guard lock(mu_);
  NORVIX_TRY(key_write_fault("replace all api_keys"));
  auto tx = Transaction::begin(db_, Transaction::Mode::Deferred, "tx begin");
  if (!tx) return Err{std::move(tx).error()};
  NORVIX_TRY(db_.exec("DELETE FROM api_keys", "clear api_keys"));
  auto insert = Statement::prepare(db_, kInsert, "insert api_key");
  if (!insert) return Err{std::move(insert).error()};
  for (const auto& [id, key] : keys) {
    // SQLite refuses new values for a statement that has run and was not reset, so this has to
    // come before bind_key on each round. All 18 parameters are then bound again, leaving nothing
    // from the previous key.
    insert->reset();
    NORVIX_TRY(bind_key(*insert, key));
    NORVIX_TRY(insert->run("insert api_key"));
  }
  return tx->commit("tx commit");
}

// Returns true after the inserts are committed, also for an empty map, and false when the table
// already held a row. In that case nothing is written.
Result<bool> AppStore::insert_api_keys_if_empty(const ApiKeyMap& keys) {
  constexpr std::string_view kLabel = "insert api_key";
  std::lock_guard lock(mu_);
  NORVIX_TRY(key_write_fault("insert api_keys if empty"));
  // The write lock is taken before counting, so no key written by another
  // process can appear between the count and the inserts.
  auto tx = Transaction::begin(db_, Transaction::Mode::Immediate, "tx begin");
  if (!tx) return Err{std::move(tx).error()};
  // Asks only whether a row exists and reads none of its columns, so a damaged row counts too and
  // keeps the table from being filled over it.
  auto count = Statement::prepare(db_, "SELECT EXISTS (SELECT 1 FROM api_keys)", "count api_keys");
  if (!count) return Err{std::move(count).error()};
  auto row = count->step("count api_keys");
  if (!row) return Err{std::move(row).error()};
  if (*row && count->column_int(0) != 0) return false;
  auto insert = Statement::prepare(db_, kInsert, kLabel);
  if (!insert) return Err{std::move(insert).error()};
  for (const auto& [id, key] : keys) {
    insert->reset();
    NORVIX_TRY(bind_key(*insert, key));
    NORVIX_TRY(insert->run(kLabel));
  }
  NORVIX_TRY(tx->commit("tx commit"));
  return true;
}

// One unreadable row fails the whole load, so the caller never takes a partial map for the full
// set. StoreReader::read_api_keys lists such rows separately instead.
Result<ApiKeyMap> AppStore::load_api_keys() {
  std::lock_guard lock(mu_);
  return select_keys(db_, nullptr);
}

// The change number and the rows are read in one transaction and so show the same state of the
// database. Read apart, a write between them could leave the number and the rows in disagreement,
// and a later api_key_changes_since(last_change) would start from the wrong place.
Result<StoredKeys> StoreReader::read_api_keys() {
  auto tx = Transaction::begin(db_, Transaction::Mode::Deferred, "read api_keys");
  if (!tx) return Err{std::move(tx).error()};
  auto last = last_key_change(db_);
  if (!last) return Err{std::move(last).error()};
  auto keys = select_usable_keys(db_, nullptr);
  if (!keys) return Err{std::move(keys).error()};
  keys->last_change = *last;
  NORVIX_TRY(tx->commit("read api_keys"));
  return keys;
}

// Neither field is set when no row matches. The two maps are searched separately because a text id
// and a BLOB id can share the name, one readable and the other damaged.
Result<StoredKeyRow> StoreReader::read_api_key(const std::string& key_id) {
  auto read = select_usable_keys(db_, &key_id);
  if (!read) return Err{std::move(read).error()};
  StoredKeyRow row;
  if (auto k = read->keys.find(key_id); k != read->keys.end()) row.key = std::move(k->second);
  if (auto d = read->damaged.find(key_id); d != read->damaged.end()) row.damage = std::move(d->second);
  return row;
}

// Tells a reader that knows the log up to `after` which keys were written since. When `complete`
// is false the log cannot answer that, and `key_ids` is left empty, so it must not be read as "no
// changes". The bounds and the ids come from one transaction, so no entry can slip in between the
// two queries.
Result<ApiKeyChanges> StoreReader::api_key_changes_since(std::int64_t after) {
  constexpr std::string_view kLabel = "query api_key_changes";
  auto tx = Transaction::begin(db_, Transaction::Mode::Deferred, kLabel);
  if (!tx) return Err{std::move(tx).error()};
  auto bounds = Statement::prepare(db_, "SELECT MIN(seq), MAX(seq) FROM api_key_changes", kLabel);
  if (!bounds) return Err{std::move(bounds).error()};
  auto row = bounds->step(kLabel);
  if (!row) return Err{std::move(row).error()};
  ApiKeyChanges out;
  // MIN and MAX over an empty table give one row of NULLs, so an empty log shows as a NULL in the
  // first column and not as a missing row.
  if (!*row || bounds->is_null(0)) {
    // An empty log: nothing was written since a reader that saw none, but a
    // log made anew for one that did.
    out.complete = after == 0;
    return out;
  }
  const std::int64_t first = bounds->column_int(0);
  out.last_change = bounds->column_int(1);
  // The bounds are copied out by now; the reset ends this query before the next one starts.
  bounds->reset();
  // The log has to reach back to the entry right after `after`. With after = 10, a log of 11 to 15
  // is complete, while one of 12 to 15 has lost entry 11. A log that ends at 8 is behind the
  // reader, so its numbers do not continue the ones the reader saw.
  if (out.last_change < after || first > after + 1) {
    out.complete = false;
    return out;
  }
  // A key written several times since `after` is listed once. With after equal to the last entry
  // no row matches, and the list is empty but complete.
  auto ids = Statement::prepare(db_, "SELECT DISTINCT key_id FROM api_key_changes WHERE seq > ?1", kLabel);
  if (!ids) return Err{std::move(ids).error()};
  NORVIX_TRY(ids->bind(1, after, kLabel));
  for (;;) {
    auto next = ids->step(kLabel);
    if (!next) return Err{std::move(next).error()};
    if (!*next) break;
    // Named as read_api_key expects it, so each id can be passed straight to it, BLOB ids
    // included.
    out.key_ids.push_back(key_id_name(*ids, 0));
  }
  NORVIX_TRY(tx->commit(kLabel));
  return out;
}

// Three outcomes: the record, an empty optional when no row has this id, or an error when the row
// exists but cannot be read. A caller should not take the error for a missing key.
Result<std::optional<APIKey>> AppStore::load_api_key(const std::string& key_id) {
  std::lock_guard lock(mu_);
  auto keys = select_keys(db_, &key_id);
  if (!keys) return Err{std::move(keys).error()};
  if (keys->empty()) return std::optional<APIKey>();
  return std::optional<APIKey>(std::move(keys->begin()->second));
}

// Inserts the record or overwrites the stored one with the same id, counters and status included.
// Usage added by another writer after `key` was read is lost; add_api_key_usage and
// write_api_key_columns change single columns instead.
Status<> AppStore::upsert_api_key(const APIKey& key) {
  std::lock_guard lock(mu_);
  NORVIX_TRY(key_write_fault("upsert api_key"));
  // The lambda is called on the spot, so its statement is already destroyed when classified() asks
  // the connection why a write failed. The other key writes below follow the same pattern.
  return classified(db_, [&]() -> Status<> {
    auto stmt = Statement::prepare(db_, std::string(kInsert) + std::string(kUpsertTail), "upsert api_key");
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(bind_key(*stmt, key));
    return stmt->run("upsert api_key");
  }());
}

// Matches through kKeyIdIs and does not read the row first, so a damaged row, or one listed under
// a "hex:" name, can be deleted by the name it was listed under. False means that no row matched.
Result<bool> AppStore::delete_api_key(const std::string& key_id) {
  std::lock_guard lock(mu_);
  NORVIX_TRY(key_write_fault("delete api_key"));
  return classified(db_, [&]() -> Result<bool> {
    auto stmt = Statement::prepare(db_, "DELETE FROM api_keys WHERE " + std::string(kKeyIdIs), "delete api_key");
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::string_view(key_id), "delete api_key"));
    NORVIX_TRY(stmt->run("delete api_key"));
    return db_.changes() > 0;
  }());
}

// Deletes the row only if it still equals `key` in all 18 columns. The comparison and the delete
// are one statement, so no other writer can change the row in between. False means the row is gone
// or differs, for example because a request was counted in the meantime.
Result<bool> AppStore::delete_api_key_if_unchanged(const APIKey& key) {
  constexpr std::string_view kLabel = "delete unchanged api_key";
  // Every column compared with IS, so absent values (NULL) match too.
  constexpr std::string_view kSql =
      "DELETE FROM api_keys WHERE key_id = ?1 AND key_hash IS ?2 AND name IS ?3 AND permissions_json IS ?4 "
      "AND status IS ?5 AND created_at IS ?6 AND expires_at IS ?7 AND last_used IS ?8 AND usage_count IS ?9 "
      "AND rate_limit IS ?10 AND allowed_models_json IS ?11 AND quota_max_requests IS ?12 AND description IS ?13 "
      "AND updated_at IS ?14 AND quota_max_input_tokens IS ?15 AND quota_max_output_tokens IS ?16 "
      "AND usage_input_tokens IS ?17 AND usage_output_tokens IS ?18";
  std::lock_guard lock(mu_);
  NORVIX_TRY(key_write_fault(kLabel));
  return classified(db_, [&]() -> Result<bool> {
    auto stmt = Statement::prepare(db_, kSql, kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    // The values compared are the ones an insert of `key` would store, so lists are compared as
    // JSON text: the same permissions in another order do not match.
    NORVIX_TRY(bind_key(*stmt, key));
    NORVIX_TRY(stmt->run(kLabel));
    return db_.changes() > 0;
  }());
}

// Adds to the stored counters inside the database instead of writing totals, so additions from
// several processes add up. The row must also still have delta.key_hash: usage counted under a
// secret that was since replaced matches no row and gives false. last_used only moves forward; a
// NULL or an older time leaves it as it is.
Result<bool> AppStore::add_api_key_usage(const std::string& key_id, const ApiKeyUsageDelta& delta,
                                         std::optional<std::chrono::milliseconds> busy_wait) {
  constexpr std::string_view kLabel = "add api_key usage";
  // Each counter adds its delta, stopping at the largest signed 64-bit value.
  constexpr std::string_view kSql =
      "UPDATE api_keys SET "
      "usage_count = CASE WHEN usage_count > 9223372036854775807 - ?2 THEN 9223372036854775807 "
      "ELSE usage_count + ?2 END, "
      "usage_input_tokens = CASE WHEN usage_input_tokens > 9223372036854775807 - ?3 THEN 9223372036854775807 "
      "ELSE usage_input_tokens + ?3 END, "
      "usage_output_tokens = CASE WHEN usage_output_tokens > 9223372036854775807 - ?4 THEN 9223372036854775807 "
      "ELSE usage_output_tokens + ?4 END, "
      "last_used = CASE WHEN ?5 IS NULL THEN last_used WHEN last_used IS NULL OR last_used < ?5 THEN ?5 "
      "ELSE last_used END "
      "WHERE key_id = ?1 AND key_hash = ?6";
  std::lock_guard lock(mu_);
  NORVIX_TRY(key_write_fault(kLabel));
  // The wait belongs to the connection, not to this statement, so it has to be put back
  // afterwards. The lock is held throughout, which keeps the other AppStore key operations from
  // running with it.
  if (busy_wait) db_.set_busy_timeout(static_cast<int>(busy_wait->count()));
  auto written = classified(db_, [&]() -> Result<bool> {
    auto stmt = Statement::prepare(db_, kSql, kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::string_view(key_id), kLabel));
    NORVIX_TRY(stmt->bind(2, saturating_to_sql(delta.requests), kLabel));
    NORVIX_TRY(stmt->bind(3, saturating_to_sql(delta.input_tokens), kLabel));
    NORVIX_TRY(stmt->bind(4, saturating_to_sql(delta.output_tokens), kLabel));
    NORVIX_TRY(stmt->bind(5, delta.last_used, kLabel));
    NORVIX_TRY(stmt->bind(6, std::string_view(delta.key_hash), kLabel));
    NORVIX_TRY(stmt->run(kLabel));
    return db_.changes() > 0;
  }());
  // Reached after a failed write too, since errors inside the lambda return only from the lambda.
  if (busy_wait) db_.set_busy_timeout(static_cast<int>(kStoreBusyWait.count()));
  return written;
}

// Updates chosen groups of columns and leaves the others as stored, so changes made elsewhere to
// the rest of the row survive. `secret` covers the hash and created_at; `limits` covers the
// quotas, rate limit, expiry and updated_at; each counter has its own flag. Name, status,
// permissions, models, description and last_used are never written here. False means no row has
// this id.
Result<bool> AppStore::write_api_key_columns(const APIKey& key, const ApiKeyColumns& c) {
  constexpr std::string_view kLabel = "update api_key";
  constexpr std::string_view kSql =
      "UPDATE api_keys SET "
      "key_hash = CASE WHEN ?2 THEN ?3 ELSE key_hash END, "
      "created_at = CASE WHEN ?2 THEN ?4 ELSE created_at END, "
      "usage_count = CASE WHEN ?5 THEN ?6 ELSE usage_count END, "
      "usage_input_tokens = CASE WHEN ?7 THEN ?8 ELSE usage_input_tokens END, "
      "usage_output_tokens = CASE WHEN ?9 THEN ?10 ELSE usage_output_tokens END, "
      "quota_max_requests = CASE WHEN ?11 THEN ?12 ELSE quota_max_requests END, "
      "quota_max_input_tokens = CASE WHEN ?11 THEN ?13 ELSE quota_max_input_tokens END, "
      "quota_max_output_tokens = CASE WHEN ?11 THEN ?14 ELSE quota_max_output_tokens END, "
      "rate_limit = CASE WHEN ?11 THEN ?15 ELSE rate_limit END, "
      "expires_at = CASE WHEN ?11 THEN ?16 ELSE expires_at END, "
      "updated_at = CASE WHEN ?11 THEN ?17 ELSE updated_at END "
      "WHERE key_id = ?1";
  // SQL gets each flag as 1 or 0 for its CASE. All 17 values are bound whatever the flags say; a
  // cleared flag makes the statement pick the stored column over the bound value.
  auto flag = [](bool b) { return std::int64_t{b ? 1 : 0}; };
  std::lock_guard lock(mu_);
  NORVIX_TRY(key_write_fault(kLabel));
  return classified(db_, [&]() -> Result<bool> {
    auto s = Statement::prepare(db_, kSql, kLabel);
    if (!s) return Err{std::move(s).error()};
    NORVIX_TRY(s->bind(1, std::string_view(key.key_id), kLabel));
    NORVIX_TRY(s->bind(2, flag(c.secret), kLabel));
    NORVIX_TRY(s->bind(3, std::string_view(key.key_hash), kLabel));
    NORVIX_TRY(s->bind(4, key.created_at, kLabel));
    NORVIX_TRY(s->bind(5, flag(c.usage_count), kLabel));
    NORVIX_TRY(s->bind(6, saturating_to_sql(key.usage_count), kLabel));
    NORVIX_TRY(s->bind(7, flag(c.usage_input_tokens), kLabel));
    NORVIX_TRY(s->bind(8, saturating_to_sql(key.usage_input_tokens), kLabel));
    NORVIX_TRY(s->bind(9, flag(c.usage_output_tokens), kLabel));
    NORVIX_TRY(s->bind(10, saturating_to_sql(key.usage_output_tokens), kLabel));
    NORVIX_TRY(s->bind(11, flag(c.limits), kLabel));
    NORVIX_TRY(s->bind(12, opt_sql(key.quota_max_requests), kLabel));
    NORVIX_TRY(s->bind(13, opt_sql(key.quota_max_input_tokens), kLabel));
    NORVIX_TRY(s->bind(14, opt_sql(key.quota_max_output_tokens), kLabel));
    NORVIX_TRY(s->bind(15, std::int64_t{key.rate_limit}, kLabel));
    NORVIX_TRY(s->bind(16, key.expires_at, kLabel));
    NORVIX_TRY(s->bind(17, key.updated_at, kLabel));
    NORVIX_TRY(s->run(kLabel));
    return db_.changes() > 0;
  }());
}

// Changes only the status column. With `only_from` the change happens only if the row still has
// that status, tested in the same statement: going from Active to Expired cannot overwrite a
// Revoked set by another process just before.
Result<bool> AppStore::set_api_key_status(const std::string& key_id, KeyStatus status,
                                          std::optional<KeyStatus> only_from) {
  constexpr std::string_view kLabel = "set api_key status";
  std::lock_guard lock(mu_);
  NORVIX_TRY(key_write_fault(kLabel));
  return classified(db_, [&]() -> Result<bool> {
    auto stmt = Statement::prepare(
        db_, "UPDATE api_keys SET status = ?2 WHERE key_id = ?1 AND (?3 IS NULL OR status = ?3)", kLabel);
    if (!stmt) return Err{std::move(stmt).error()};
    NORVIX_TRY(stmt->bind(1, std::string_view(key_id), kLabel));
    NORVIX_TRY(stmt->bind(2, key_status_text(status), kLabel));
    if (only_from) {
      NORVIX_TRY(stmt->bind(3, key_status_text(*only_from), kLabel));
    } else {
      // NULL switches the status condition off, so the row is updated whatever its status is.
      NORVIX_TRY(stmt->bind_null(3, kLabel));
    }
    NORVIX_TRY(stmt->run(kLabel));
    // SQLite counts a matched row as changed even if it already had the new status, so false means
    // an unknown id or a status other than `only_from`.
    return db_.changes() > 0;
  }());
}

}  // namespace norvix
