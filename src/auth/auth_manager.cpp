/*
 * Keeps the API keys in memory beside their stored rows and adds up their usage. A key change
 * takes the database lock, checks that the store is writable, writes the store and only then
 * alters memory; nested locks go in the order db_mu_, refresh_mu_, keys_mu_, windows_mu_. Reads
 * refresh from the store first and then copy under the shared lock. Usage is added in memory at
 * once and noted as pending, and one saver thread writes it out later in batches. Shutdown stops
 * that thread before the last flush.
 */
#include "auth/auth_manager.h"

#include "auth/key_fields.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/text.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

constexpr std::string_view kAuditTarget = "api_key_audit";
constexpr std::int64_t kSecsPerDay = 86400;

std::string key_not_found(const std::string& key_id) { return "API key not found: " + key_id; }

}  // namespace

// This principal has full access but no secret hash. Its fixed id is what record_key_usage looks
// for to skip counting.
APIKey anonymous_principal() {
  APIKey k;
  k.key_id = std::string(kAnonymousKeyId);
  k.name = "Anonymous";
  k.permissions = {KeyPermission::FullAccess};
  return k;
}

AuthManager::AuthManager(std::shared_ptr<AppStore> store, AuthClock clock, std::chrono::milliseconds persist_interval)
    : store_(std::move(store)), clock_(std::move(clock)), persist_interval_(persist_interval) {
  if (!clock_.unix_secs) clock_.unix_secs = [] { return now_secs(); };
  if (!clock_.monotonic) clock_.monotonic = [] { return std::chrono::steady_clock::now(); };
  // Started in the constructor's body, when the members exist and both clock functions are filled
  // in, because the loop uses the object at once.
  saver_ = std::thread([this] { saver_loop(); });
}

AuthManager::~AuthManager() { shutdown(); }

void AuthManager::shutdown() {
  {
    std::lock_guard lock(saver_mu_);
    // The flag makes a second call return at once, so the destructor may follow an explicit
    // shutdown.
    if (stopping_) return;
    stopping_ = true;
  }
  saver_cv_.notify_all();
  // The join happens outside saver_mu_, which the saver needs to wake up and see the flag. The
  // last flush comes after it, so usage left pending by the saver is still written.
  if (saver_.joinable()) saver_.join();
  if (auto saved = flush(); !saved) log_unsaved_usage("api key usage not written at stop", saved.error());
}

// Only raises a flag, so many calls within one interval merge into one save and callers do not
// wait for the database. Must be called without keys_mu_ held: after shutdown it flushes on the
// caller's thread, and the failure log takes that lock.
void AuthManager::schedule_key_persist() {
  {
    std::lock_guard lock(saver_mu_);
    if (!stopping_) {
      save_requested_ = true;
      saver_cv_.notify_all();
      return;
    }
  }
  // After shutdown: save at once; nothing will try again unless asked.
  if (auto saved = flush(); !saved) log_unsaved_usage("api key usage not written after stop", saved.error());
}

// Copies the pending counts under the shared lock and builds the text after releasing it, so a
// long list does not hold up key changes.
void AuthManager::log_unsaved_usage(std::string_view message, const AppError& error) {
  constexpr std::size_t kKeysNamed = 20;
  std::vector<std::pair<std::string, PendingUsage>> unsaved;
  {
    std::shared_lock keys_lock(keys_mu_);
    for (const auto& [id, p] : pending_usage_) {
      // A newer last-used time alone is no count lost.
      if (p.requests != 0 || p.input_tokens != 0 || p.output_tokens != 0 || p.expired) unsaved.emplace_back(id, p);
    }
  }
  // Nothing is logged when only last-used times are waiting.
  if (unsaved.empty()) return;
  PendingUsage total;
  std::size_t expired = 0;
  std::string named;
  for (std::size_t i = 0; i < unsaved.size(); ++i) {
    const PendingUsage& p = unsaved[i].second;
    total.requests = sat_add(total.requests, p.requests);
    total.input_tokens = sat_add(total.input_tokens, p.input_tokens);
    total.output_tokens = sat_add(total.output_tokens, p.output_tokens);
    if (p.expired) ++expired;
    // The totals cover all unsaved keys, the text only the first 20: with 23 keys it names 20 and
    // ends in "and 3 more keys".
    if (i < kKeysNamed) {
      named += (named.empty() ? "" : ", ") + loggable_text(unsaved[i].first) + " (" + std::to_string(p.requests) +
               " requests, " + std::to_string(p.input_tokens) + " input and " + std::to_string(p.output_tokens) +
               " output tokens" + (p.expired ? ", expired status" : "") + ")";
    }
  }
  if (unsaved.size() > kKeysNamed) named += ", and " + std::to_string(unsaved.size() - kKeysNamed) + " more keys";
  log::warn(kAuditTarget, message,
            {{"event", "usage_lost"},
             {"keys", unsaved.size()},
             {"requests", total.requests},
             {"input_tokens", total.input_tokens},
             {"output_tokens", total.output_tokens},
             {"expired_status", expired},
             {"key_usage", named},
             {"error", error.message()}});
}

// Trailing-edge debounce: a request is served once `persist_interval_` has
// passed since the previous save started; a request made during or right
// after a save is served at the next boundary.
void AuthManager::saver_loop() {
  std::unique_lock lock(saver_mu_);
  // A zero time point normally lies more than an interval back, so the first save need not wait.
  auto last_save = std::chrono::steady_clock::time_point{};
  while (true) {
    saver_cv_.wait(lock, [&] { return stopping_ || save_requested_; });
    if (stopping_) return;
    // Only a stop ends this wait early; further requests just join the coming save. With an
    // interval of 500 ms and a save begun at 0, a request at 120 ms is served at 500 ms.
    saver_cv_.wait_until(lock, last_save + persist_interval_, [&] { return stopping_; });
    if (stopping_) return;  // shutdown flushes
    // Cleared before the save runs, so a request made during it raises the flag again and gets its
    // own turn. Clearing it afterwards would lose that request.
    save_requested_ = false;
    last_save = std::chrono::steady_clock::now();
    // Released for the save, so threads that record usage do not wait for the database in
    // schedule_key_persist.
    lock.unlock();
    Status<> saved;
    {
      std::lock_guard db_lock(db_mu_);
      saved = flush_locked(true);
    }
    lock.lock();
    // A held database is tried again at the next turn; the usage stays pending.
    if (!saved && saved.error().kind() == AppError::Kind::Timeout) save_requested_ = true;
  }
}

RateLimitWindow AuthManager::new_window(std::uint32_t limit) const {
  // The window starts on the monotonic clock, so by default a change of the wall time does not
  // stretch or shorten it.
  return RateLimitWindow{clock_.monotonic(), 60, limit, 0};
}

// Zero days means no expiry. With now at 1000000 and 30 days the result is 1000000 + 30 * 86400 =
// 3592000.
Result<std::optional<std::int64_t>> AuthManager::expiry_after(std::int64_t now, std::uint64_t days) const {
  if (days == 0) return std::optional<std::int64_t>();
  const std::int64_t base = now < 0 ? 0 : now;
  // Dividing the room left avoids an overflow in the check itself, and it bounds both the product
  // and the sum below. A negative now counts as 0 here, since subtracting it from INT64_MAX would
  // overflow.
  if (days > static_cast<std::uint64_t>((INT64_MAX - base) / kSecsPerDay)) {
    return Err{AppError::invalid_argument("expires_in_days is too large: " + std::to_string(days))};
  }
  return std::optional<std::int64_t>(now + static_cast<std::int64_t>(days) * kSecsPerDay);
}

// The caller must hold keys_mu_ exclusively, as the map and the hash index change here without a
// lock. The index is rebuilt from nothing, so hashes of keys that are gone stop matching, and
// every key's rate window starts afresh.
void AuthManager::replace_map(std::map<std::string, APIKey> loaded) {
  keys_ = std::move(loaded);
  key_ids_by_hash_.clear();
  for (const auto& [id, key] : keys_) key_ids_by_hash_[key.key_hash] = id;
  std::lock_guard windows_lock(windows_mu_);
  windows_.clear();
  for (const auto& [id, key] : keys_) windows_.emplace(id, new_window(key.rate_limit));
}

// Takes only the id and the name, both passed through loggable_text; neither a secret nor its hash
// belongs in these records.
void AuthManager::audit(std::string_view message, std::string_view event, const std::string& key_id,
                        const std::optional<std::string>& name) {
  log::Fields fields{{"event", event}, {"key_id", loggable_text(key_id)}};
  if (name) fields.push_back({"name", loggable_text(*name)});
  log::info(kAuditTarget, message, fields);
}

// On success the caller owns db_mu_ until the returned lock goes out of scope, which keeps its
// reads, its store write and its memory change together. Both refusals are timeouts; `step` names
// the operation in the second.
Result<std::unique_lock<std::timed_mutex>> AuthManager::lock_for_change(std::string_view step) {
  // Taken before the wait, so a held database noted by the change ahead in the queue counts for
  // this one too.
  const auto asked = std::chrono::steady_clock::now();
  std::unique_lock lock(db_mu_, kChangeWait);
  if (!lock) return Err{AppError::timeout("database is locked: earlier API key changes are still waiting for it")};
  // The database was found held while this change waited, or a moment ago:
  // waiting out the busy time-out once more would only queue the callers.
  if (last_held_ && (last_held_->at >= asked || std::chrono::steady_clock::now() - last_held_->at < kHeldRecheck)) {
    return Err{AppError::timeout(std::string(step) + ": " + last_held_->cause)};
  }
  return lock;
}

// Copies the row without a refresh, for changes that already hold db_mu_. Usage can still grow
// after the copy, because record_key_usage takes only keys_mu_.
std::optional<APIKey> AuthManager::get_key_locked(const std::string& key_id) {
  std::shared_lock keys_lock(keys_mu_);
  if (auto it = keys_.find(key_id); it != keys_.end()) return it->second;
  return std::nullopt;
}

// Sorts a write into three outcomes: an error is passed on, true is success, and false means the
// store had no such row, so memory is read again and the caller gets not-found.
Status<> AuthManager::stored_row(const std::string& key_id, Result<bool> written) {
  if (!written) return Err{std::move(written).error()};
  if (*written) return {};
  reread_rows({key_id});  // removed by another process since the last read
  return Err{AppError::not_found(key_not_found(key_id))};
}

// Under refresh_mu_, so a reload that read the row before this change was
// written cannot lay the older row over it afterwards.
template <class F>
void AuthManager::change_row(const std::string& id, F&& change) {
  std::lock_guard refresh_lock(refresh_mu_);
  std::unique_lock keys_lock(keys_mu_);
  std::optional<APIKey> row;
  if (auto it = keys_.find(id); it != keys_.end()) row = it->second;
  // The callback gets a copy of the row, empty when the key is not in memory; resetting it drops
  // the key. It runs with keys_mu_ held exclusively, so it may edit pending_usage_ but must not
  // lock keys_mu_ itself.
  change(row);
  std::lock_guard windows_lock(windows_mu_);
  set_row_locked(id, std::move(row));
}

Result<GeneratedKey> AuthManager::generate_key(const GenerateKeyParams& p) {
  // Every way of making a key passes here: the stored texts are UTF-8 and
  // within their bounds before anything is written.
  if (auto refused = key_fields_refusal(p.name, p.description, p.allowed_models)) {
    return Err{AppError::invalid_argument(std::move(*refused))};
  }
  auto db_lock = lock_for_change("upsert api_key");
  if (!db_lock) return Err{std::move(db_lock).error()};
  NORVIX_TRY(writable_locked());
  const std::int64_t now = clock_.unix_secs();
  // An absent number of days becomes 0, which means the key does not expire.
  auto expires = expiry_after(now, p.expires_in_days.value_or(0));
  if (!expires) return Err{expires.error()};

  // The plain secret leaves only through this return value; the row below gets its hash, so it
  // cannot be shown again later.
  GeneratedKey out{generate_api_key_id(), generate_api_key_secret(), {}};
  APIKey k;
  k.key_id = out.key_id;
  k.key_hash = hash_api_key(out.secret);
  k.name = p.name;
  k.permissions = p.permissions;
  k.created_at = now;
  k.expires_at = *expires;
  k.rate_limit = p.rate_limit;
  k.allowed_models = p.allowed_models;
  k.description = p.description;
  k.quota_max_requests = p.quota_max_requests;
  k.quota_max_input_tokens = p.quota_max_input_tokens;
  k.quota_max_output_tokens = p.quota_max_output_tokens;
  // The store comes first: if the write fails, memory never holds a key that would be gone after a
  // restart.
  NORVIX_TRY(noted(store_->upsert_api_key(k)));
  change_row(k.key_id, [&](std::optional<APIKey>& row) { row = k; });
  audit("api key created", "created", k.key_id, k.name);
  out.stored = std::move(k);
  return out;
}

// Gives the same id a new secret and restarts its creation time and counters. Permissions, limits,
// expiry and status stay, so a revoked key stays revoked.
Result<std::string> AuthManager::rotate_key(const std::string& key_id) {
  auto db_lock = lock_for_change("update api_key");
  if (!db_lock) return Err{std::move(db_lock).error()};
  NORVIX_TRY(writable_locked());
  auto next = get_key_locked(key_id);
  if (!next) return Err{AppError::not_found(key_not_found(key_id))};
  std::string secret = generate_api_key_secret();
  next->key_hash = hash_api_key(secret);
  next->created_at = clock_.unix_secs();
  next->usage_count = next->usage_input_tokens = next->usage_output_tokens = 0;
  // The three middle flags select the counters, here all written as zero; the last one, which
  // update_key_limits turns on, stays off.
  NORVIX_TRY(stored_row(key_id, noted(store_->write_api_key_columns(*next, ApiKeyColumns{true, true, true, true, false}))));
  // Edits the live row field by field instead of laying `next` over it, so fields this change does
  // not own keep their present values.
  change_row(key_id, [&](std::optional<APIKey>& row) {
    if (!row) return;
    row->key_hash = next->key_hash;
    row->created_at = next->created_at;
    row->usage_count = row->usage_input_tokens = row->usage_output_tokens = 0;
    // The old secret's usage went with the reset.
    if (pending_usage_.contains(key_id)) usage_entry(*row);
  });
  {
    std::lock_guard windows_lock(windows_mu_);
    // The new secret starts with an empty rate window. The check before it keeps the assignment
    // from creating a window for a key that is not there.
    if (windows_.contains(key_id)) windows_[key_id] = new_window(next->rate_limit);
  }
  audit("api key rotated (new secret not logged)", "rotated", key_id);
  return secret;
}

// The row stays in the store and in the list with its new status; only delete_key removes it.
Status<> AuthManager::revoke_key(const std::string& key_id) {
  auto db_lock = lock_for_change("set api_key status");
  if (!db_lock) return Err{std::move(db_lock).error()};
  NORVIX_TRY(writable_locked());
  if (!get_key_locked(key_id)) return Err{AppError::not_found(key_not_found(key_id))};
  NORVIX_TRY(stored_row(key_id, noted(store_->set_api_key_status(key_id, KeyStatus::Revoked))));
  change_row(key_id, [&](std::optional<APIKey>& row) {
    if (!row) return;
    row->status = KeyStatus::Revoked;
    // An expired status still waiting to be saved would otherwise be written over the revocation.
    // The pending counts are kept.
    if (auto p = pending_usage_.find(key_id); p != pending_usage_.end()) p->second.expired = false;
  });
  audit("api key revoked", "revoked", key_id);
  return {};
}

Status<> AuthManager::delete_key(const std::string& key_id) {
  auto db_lock = lock_for_change("delete api_key");
  if (!db_lock) return Err{std::move(db_lock).error()};
  NORVIX_TRY(writable_locked());
  // The store is asked without looking in memory first, so a row that is not in keys_, such as a
  // damaged one, can be deleted too.
  auto removed = noted(store_->delete_api_key(key_id));
  if (!removed) return Err{removed.error()};
  change_row(key_id, [&](std::optional<APIKey>& row) {
    row.reset();
    damaged_.erase(key_id);
    pending_usage_.erase(key_id);
    usage_write_ended_.erase(key_id);  // no reload runs during a change
  });
  // Checked after memory was cleared, so a key already removed by another process disappears here
  // as well, although the caller is told not-found.
  if (!*removed) return Err{AppError::not_found(key_not_found(key_id))};
  audit("api key deleted", "deleted", key_id);
  return {};
}

// A failed refresh is ignored and the last known rows are returned; read_keys is the variant that
// reports the failure.
std::vector<APIKey> AuthManager::list_keys() {
  (void)refresh();
  std::shared_lock keys_lock(keys_mu_);
  std::vector<APIKey> out;
  out.reserve(keys_.size());
  for (const auto& [id, k] : keys_) out.push_back(k);
  return out;
}

namespace {

AppError unreadable_keys(const AppError& e) {
  return AppError::io_error("API keys could not be read from the store: " + e.message());
}

}  // namespace

Result<std::vector<APIKey>> AuthManager::read_keys() {
  if (auto fresh = refresh(); !fresh) return Err{unreadable_keys(fresh.error())};
  return list_keys();
}

// An error means the store could not be read, while an empty optional means it was read and has no
// such key.
Result<std::optional<APIKey>> AuthManager::find_key(const std::string& key_id) {
  if (auto fresh = refresh(); !fresh) return Err{unreadable_keys(fresh.error())};
  return get_key_clone(key_id);
}

// Undoes a creation, but only while the stored row still matches `stored`. False means it no
// longer does, and whatever is there now is kept and read again.
Result<bool> AuthManager::take_back_key(const APIKey& stored) {
  auto db_lock = lock_for_change("delete unchanged api_key");
  if (!db_lock) return Err{std::move(db_lock).error()};
  NORVIX_TRY(writable_locked());
  auto removed = noted(store_->delete_api_key_if_unchanged(stored));
  if (!removed) return Err{removed.error()};
  if (!*removed) {
    reread_rows({stored.key_id});  // what the other change made of it
    return false;
  }
  change_row(stored.key_id, [&](std::optional<APIKey>& row) {
    row.reset();
    pending_usage_.erase(stored.key_id);
    usage_write_ended_.erase(stored.key_id);
  });
  audit("api key taken back (its secret was not delivered)", "created_undone", stored.key_id);
  return true;
}

DamagedKeyRows AuthManager::damaged_keys() {
  (void)refresh();
  std::shared_lock keys_lock(keys_mu_);
  return damaged_;
}

// Returns a copy, so the caller holds no lock and sees no later change. Like list_keys, it falls
// back on the rows in memory when the refresh fails.
std::optional<APIKey> AuthManager::get_key_clone(const std::string& key_id) {
  (void)refresh();
  std::shared_lock keys_lock(keys_mu_);
  if (auto it = keys_.find(key_id); it != keys_.end()) return it->second;
  return std::nullopt;
}

// The limits change `u` applied to `k` at `now`; `expiry` is the new expiry
// when u.expires_in_days_update is positive.
void AuthManager::apply_limits(APIKey& k, const KeyLimitsUpdate& u, std::int64_t now,
                               std::optional<std::int64_t> expiry) {
  // A counter update of -1 leaves the counter alone; 0 or more replaces it.
  if (u.usage_count_update >= 0) k.usage_count = static_cast<std::uint64_t>(u.usage_count_update);
  if (u.usage_input_tokens_update >= 0) k.usage_input_tokens = static_cast<std::uint64_t>(u.usage_input_tokens_update);
  if (u.usage_output_tokens_update >= 0) {
    k.usage_output_tokens = static_cast<std::uint64_t>(u.usage_output_tokens_update);
  }
  // Quotas are assigned even when absent, so leaving one out removes that limit, whereas an absent
  // rate_limit below keeps the old one.
  k.quota_max_requests = u.quota_max_requests;
  k.quota_max_input_tokens = u.quota_max_input_tokens;
  k.quota_max_output_tokens = u.quota_max_output_tokens;
  if (u.rate_limit) k.rate_limit = *u.rate_limit;
  // Zero removes the expiry, a positive number sets the one worked out by the caller, and -1
  // matches neither line.
  if (u.expires_in_days_update == 0) k.expires_at.reset();
  if (u.expires_in_days_update > 0) k.expires_at = expiry;
  k.updated_at = now;
}

Status<> AuthManager::update_key_limits(const std::string& key_id, const KeyLimitsUpdate& u) {
  // The request's own values are checked before the lock, so a bad request does not wait for the
  // database.
  if (u.rate_limit && *u.rate_limit == 0) return Err{AppError::internal("rate_limit must be > 0 when set")};
  if ((u.quota_max_requests && *u.quota_max_requests == 0) ||
      (u.quota_max_input_tokens && *u.quota_max_input_tokens == 0) ||
      (u.quota_max_output_tokens && *u.quota_max_output_tokens == 0)) {
    return Err{AppError::internal("quota limits must be > 0 when set, or omitted for unlimited")};
  }
  if (u.usage_count_update < -1 || u.usage_input_tokens_update < -1 || u.usage_output_tokens_update < -1) {
    return Err{AppError::internal("usage *_update must be -1 (no change) or non-negative")};
  }
  if (u.expires_in_days_update < -1) {
    return Err{AppError::internal("expires_in_days_update must be -1 (no change), 0 (never), or positive days")};
  }
  auto db_lock = lock_for_change("update api_key");
  if (!db_lock) return Err{std::move(db_lock).error()};
  NORVIX_TRY(writable_locked());
  const std::int64_t now = clock_.unix_secs();
  std::optional<std::int64_t> new_expiry;
  if (u.expires_in_days_update > 0) {
    auto e = expiry_after(now, static_cast<std::uint64_t>(u.expires_in_days_update));
    if (!e) return Err{e.error()};
    new_expiry = *e;
  }
  auto next = get_key_locked(key_id);
  if (!next) return Err{AppError::not_found(key_not_found(key_id))};
  // Tried on a copy, so the checks below see the final numbers: with 150 requests used, a quota of
  // 100 is refused, but it passes when the same update sets the count to 0.
  apply_limits(*next, u, now, new_expiry);
  const APIKey& k = *next;
  // A quota equal to the use is accepted, so 100 allowed with 100 used passes.
  auto below = [](const std::optional<std::uint64_t>& quota, std::uint64_t used) { return quota && *quota < used; };
  if (below(k.quota_max_requests, k.usage_count)) {
    return Err{AppError::internal("quota_max_requests (" + std::to_string(*k.quota_max_requests) +
                                  ") cannot be less than current usage_count (" + std::to_string(k.usage_count) + ")")};
  }
  if (below(k.quota_max_input_tokens, k.usage_input_tokens)) {
    return Err{AppError::internal("quota_max_input_tokens (" + std::to_string(*k.quota_max_input_tokens) +
                                  ") cannot be less than current usage_input_tokens (" +
                                  std::to_string(k.usage_input_tokens) + ")")};
  }
  if (below(k.quota_max_output_tokens, k.usage_output_tokens)) {
    return Err{AppError::internal("quota_max_output_tokens (" + std::to_string(*k.quota_max_output_tokens) +
                                  ") cannot be less than current usage_output_tokens (" +
                                  std::to_string(k.usage_output_tokens) + ")")};
  }
  // A counter is written only when the update names it, so the copy's count does not overwrite the
  // stored one by accident.
  const ApiKeyColumns columns{false, u.usage_count_update >= 0, u.usage_input_tokens_update >= 0,
                              u.usage_output_tokens_update >= 0, true};
  auto written = stored_row(key_id, noted(store_->write_api_key_columns(k, columns)));
  if (!written) return written;
  change_row(key_id, [&](std::optional<APIKey>& row) {
    if (!row) return;
    // Applied a second time, now to the live row, because requests may have added usage since the
    // copy was taken; counters not named here keep those additions.
    apply_limits(*row, u, now, new_expiry);
    // A counter written whole holds what was counted so far.
    if (auto p = pending_usage_.find(key_id); p != pending_usage_.end()) {
      // Otherwise the next save would add the old pending amount on top of the value just written.
      if (u.usage_count_update >= 0) p->second.requests = 0;
      if (u.usage_input_tokens_update >= 0) p->second.input_tokens = 0;
      if (u.usage_output_tokens_update >= 0) p->second.output_tokens = 0;
    }
  });
  if (u.rate_limit) {
    // Giving a rate limit restarts the window even when the number is the same as before.
    std::lock_guard windows_lock(windows_mu_);
    if (windows_.contains(key_id)) windows_[key_id] = new_window(*u.rate_limit);
  }
  return {};
}

// Adds tokens only; the request count is not touched here. An id that is not in memory is an
// error, and nothing is recorded for it.
Status<> AuthManager::record_key_usage(const std::string& key_id, std::uint64_t input_tokens,
                                       std::uint64_t output_tokens) {
  if (key_id == kAnonymousKeyId) return {};
  {
    std::unique_lock keys_lock(keys_mu_);
    auto it = keys_.find(key_id);
    if (it == keys_.end()) return Err{AppError::internal(key_not_found(key_id))};
    // The live total and the pending amount grow under one exclusive lock, so a reader holding
    // keys_mu_ does not see one without the other.
    it->second.usage_input_tokens = sat_add(it->second.usage_input_tokens, input_tokens);
    it->second.usage_output_tokens = sat_add(it->second.usage_output_tokens, output_tokens);
    PendingUsage& p = usage_entry(it->second);
    p.input_tokens = sat_add(p.input_tokens, input_tokens);
    p.output_tokens = sat_add(p.output_tokens, output_tokens);
  }
  // Called after keys_mu_ is released, as schedule_key_persist may flush on this thread.
  schedule_key_persist();
  return {};
}

}  // namespace norvix
