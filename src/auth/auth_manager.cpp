#include "auth/auth_manager.h"

#include "app/log.h"
#include "app/text.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

constexpr std::string_view kAuditTarget = "api_key_audit";
constexpr std::int64_t kSecsPerDay = 86400;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

AppError not_loaded_error(const std::string& cause) {
  return AppError::internal("API keys could not be loaded from the store, so changes are not saved: " + cause);
}

std::string key_not_found(const std::string& key_id) { return "API key not found: " + key_id; }

}  // namespace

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
  saver_ = std::thread([this] { saver_loop(); });
}

AuthManager::~AuthManager() { shutdown(); }

void AuthManager::shutdown() {
  {
    std::lock_guard lock(saver_mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  saver_cv_.notify_all();
  if (saver_.joinable()) saver_.join();
  (void)flush();
}

void AuthManager::schedule_key_persist() {
  {
    std::lock_guard lock(saver_mu_);
    if (!stopping_) {
      save_requested_ = true;
      saver_cv_.notify_all();
      return;
    }
  }
  (void)flush();  // after shutdown: save at once
}

// Trailing-edge debounce: a request is served once `persist_interval_` has
// passed since the previous save started; a request made during or right
// after a save is served at the next boundary.
void AuthManager::saver_loop() {
  std::unique_lock lock(saver_mu_);
  auto last_save = std::chrono::steady_clock::time_point{};
  while (true) {
    saver_cv_.wait(lock, [&] { return stopping_ || save_requested_; });
    if (stopping_) return;
    saver_cv_.wait_until(lock, last_save + persist_interval_, [&] { return stopping_; });
    if (stopping_) return;  // shutdown flushes
    save_requested_ = false;
    last_save = std::chrono::steady_clock::now();
    lock.unlock();
    (void)flush();
    lock.lock();
  }
}

RateLimitWindow AuthManager::new_window(std::uint32_t limit) const {
  return RateLimitWindow{clock_.monotonic(), 60, limit, 0};
}

Result<std::optional<std::int64_t>> AuthManager::expiry_after(std::int64_t now, std::uint64_t days) const {
  if (days == 0) return std::optional<std::int64_t>();
  const std::int64_t base = now < 0 ? 0 : now;
  if (days > static_cast<std::uint64_t>((INT64_MAX - base) / kSecsPerDay)) {
    return Err{AppError::invalid_argument("expires_in_days is too large: " + std::to_string(days))};
  }
  return std::optional<std::int64_t>(now + static_cast<std::int64_t>(days) * kSecsPerDay);
}

void AuthManager::replace_map(std::map<std::string, APIKey> loaded, bool reset_windows) {
  std::unique_lock keys_lock(keys_mu_);
  keys_ = std::move(loaded);
  key_ids_by_hash_.clear();
  for (const auto& [id, key] : keys_) key_ids_by_hash_[key.key_hash] = id;
  std::lock_guard windows_lock(windows_mu_);
  std::map<std::string, RateLimitWindow> windows;
  for (const auto& [id, key] : keys_) {
    auto old = windows_.find(id);
    if (!reset_windows && old != windows_.end() && old->second.limit == key.rate_limit) {
      windows.emplace(id, old->second);
    } else {
      windows.emplace(id, new_window(key.rate_limit));
    }
  }
  windows_ = std::move(windows);
}

Status<> AuthManager::load_key_state() {
  std::lock_guard db_lock(db_mu_);
  if (loaded_ && !load_error_) (void)flush_locked();
  auto version = store_->data_version();
  auto loaded = version ? store_->load_api_keys() : Result<ApiKeyMap>(Err{version.error()});
  if (!loaded) {
    load_error_ = loaded.error().message();
    return Err{loaded.error()};
  }
  {
    std::unique_lock keys_lock(keys_mu_);
    pending_usage_.clear();
    dirty_rows_.clear();
    pending_deletes_.clear();
  }
  replace_map(std::move(*loaded), true);
  seen_data_version_ = *version;
  loaded_ = true;
  load_error_.reset();
  return {};
}

Status<> AuthManager::refresh_locked(bool force) {
  auto version = store_->data_version();
  if (!version) return Err{version.error()};
  if (!force && loaded_ && !load_error_ && seen_data_version_ == *version) return {};
  auto loaded = store_->load_api_keys();
  if (!loaded) {
    load_error_ = loaded.error().message();
    return Err{loaded.error()};
  }
  {
    // Keep what this process has not written yet on top of the stored rows.
    std::shared_lock keys_lock(keys_mu_);
    for (const auto& id : pending_deletes_) loaded->erase(id);
    for (const auto& id : dirty_rows_) {
      if (auto it = keys_.find(id); it != keys_.end()) (*loaded)[id] = it->second;
    }
    for (const auto& [id, p] : pending_usage_) {
      auto it = loaded->find(id);
      if (it == loaded->end() || dirty_rows_.contains(id)) continue;
      APIKey& k = it->second;
      k.usage_count = sat_add(k.usage_count, p.requests);
      k.usage_input_tokens = sat_add(k.usage_input_tokens, p.input_tokens);
      k.usage_output_tokens = sat_add(k.usage_output_tokens, p.output_tokens);
      if (p.last_used && (!k.last_used || *k.last_used < *p.last_used)) k.last_used = p.last_used;
      if (p.expired && k.status == KeyStatus::Active) k.status = KeyStatus::Expired;
    }
  }
  {
    std::unique_lock keys_lock(keys_mu_);
    std::erase_if(pending_usage_, [&](const auto& e) { return !loaded->contains(e.first); });
  }
  replace_map(std::move(*loaded), false);
  seen_data_version_ = *version;
  loaded_ = true;
  load_error_.reset();
  return {};
}

Status<> AuthManager::writable_locked() {
  auto fresh = refresh_locked(false);
  if (!fresh) return Err{not_loaded_error(fresh.error().message())};
  return {};
}

Status<> AuthManager::flush() {
  std::lock_guard db_lock(db_mu_);
  return flush_locked();
}

Status<> AuthManager::flush_locked() {
  if (!loaded_ || load_error_) return Err{not_loaded_error(load_error_.value_or("never loaded"))};
  std::map<std::string, PendingUsage> usage;
  std::set<std::string> deletes;
  std::vector<APIKey> rows;
  {
    std::unique_lock keys_lock(keys_mu_);
    usage.swap(pending_usage_);
    deletes.swap(pending_deletes_);
    for (const auto& id : dirty_rows_) {
      if (auto it = keys_.find(id); it != keys_.end()) rows.push_back(it->second);
    }
    dirty_rows_.clear();
  }
  Status<> outcome;
  auto keep = [&](Status<> s) {
    if (!s && outcome) outcome = std::move(s);
  };
  std::set<std::string> failed_deletes;
  for (const auto& id : deletes) {
    auto r = store_->delete_api_key(id);
    if (!r) failed_deletes.insert(id), keep(Err{r.error()});
  }
  std::set<std::string> failed_rows;
  for (const APIKey& k : rows) {
    usage.erase(k.key_id);  // the full row carries its usage
    auto r = store_->upsert_api_key(k);
    if (!r) failed_rows.insert(k.key_id), keep(std::move(r));
  }
  std::map<std::string, PendingUsage> failed_usage;
  for (const auto& [id, p] : usage) {
    auto r = store_->add_api_key_usage(id, {p.requests, p.input_tokens, p.output_tokens, p.last_used});
    if (r && p.expired) {
      auto s = store_->set_api_key_status(id, KeyStatus::Expired, KeyStatus::Active);
      if (!s) r = Err{s.error()};
    }
    if (!r) failed_usage.emplace(id, p), keep(Err{r.error()});
  }
  if (!failed_deletes.empty() || !failed_rows.empty() || !failed_usage.empty()) {
    std::unique_lock keys_lock(keys_mu_);
    pending_deletes_.insert(failed_deletes.begin(), failed_deletes.end());
    for (const auto& id : failed_rows) {
      if (keys_.contains(id)) dirty_rows_.insert(id);
    }
    for (const auto& [id, p] : failed_usage) {
      PendingUsage& cur = pending_usage_[id];
      cur.requests = sat_add(cur.requests, p.requests);
      cur.input_tokens = sat_add(cur.input_tokens, p.input_tokens);
      cur.output_tokens = sat_add(cur.output_tokens, p.output_tokens);
      if (p.last_used && (!cur.last_used || *cur.last_used < *p.last_used)) cur.last_used = p.last_used;
      cur.expired = cur.expired || p.expired;
    }
  }
  return outcome;
}

Status<> AuthManager::persist_row_locked(const std::string& key_id) {
  std::optional<APIKey> row;
  {
    std::unique_lock keys_lock(keys_mu_);
    if (auto it = keys_.find(key_id); it != keys_.end()) row = it->second;
    pending_usage_.erase(key_id);  // the full row carries its usage
  }
  if (!row) return {};
  auto r = store_->upsert_api_key(*row);
  if (!r) {
    std::unique_lock keys_lock(keys_mu_);
    dirty_rows_.insert(key_id);
  }
  return r;
}

Status<> AuthManager::write_columns_locked(const APIKey& snapshot, const ApiKeyColumns& columns) {
  bool dirty = false;
  {
    std::shared_lock keys_lock(keys_mu_);
    dirty = dirty_rows_.contains(snapshot.key_id);
  }
  // A row whose earlier write failed goes out whole.
  if (dirty) return persist_row_locked(snapshot.key_id);
  auto written = store_->write_api_key_columns(snapshot, columns);
  if (!written) {
    std::unique_lock keys_lock(keys_mu_);
    dirty_rows_.insert(snapshot.key_id);
    return Err{written.error()};
  }
  return {};
}

void AuthManager::audit(std::string_view message, std::string_view event, const std::string& key_id,
                        const std::optional<std::string>& name) {
  log::Fields fields{{"event", event}, {"key_id", key_id}};
  if (name) fields.push_back({"name", *name});
  log::info(kAuditTarget, message, fields);
}

Result<GeneratedKey> AuthManager::generate_key(const GenerateKeyParams& p) {
  std::lock_guard db_lock(db_mu_);
  NORVIX_TRY(writable_locked());
  const std::int64_t now = clock_.unix_secs();
  auto expires = expiry_after(now, p.expires_in_days.value_or(0));
  if (!expires) return Err{expires.error()};

  GeneratedKey out{generate_api_key_id(), generate_api_key_secret()};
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
  {
    std::unique_lock keys_lock(keys_mu_);
    key_ids_by_hash_[k.key_hash] = k.key_id;
    keys_[k.key_id] = k;
  }
  {
    std::lock_guard windows_lock(windows_mu_);
    windows_[k.key_id] = new_window(k.rate_limit);
  }
  auto saved = store_->upsert_api_key(k);
  if (!saved) {
    std::unique_lock keys_lock(keys_mu_);
    dirty_rows_.insert(k.key_id);
    return Err{saved.error()};
  }
  audit("api key created", "created", k.key_id, k.name);
  return out;
}

Result<std::string> AuthManager::rotate_key(const std::string& key_id) {
  std::lock_guard db_lock(db_mu_);
  NORVIX_TRY(writable_locked());
  std::string secret = generate_api_key_secret();
  const std::string hash = hash_api_key(secret);
  APIKey snapshot;
  {
    std::unique_lock keys_lock(keys_mu_);
    auto it = keys_.find(key_id);
    if (it == keys_.end()) return Err{AppError::not_found(key_not_found(key_id))};
    APIKey& k = it->second;
    key_ids_by_hash_.erase(k.key_hash);
    k.key_hash = hash;
    key_ids_by_hash_[hash] = key_id;
    k.created_at = clock_.unix_secs();
    k.usage_count = 0;
    k.usage_input_tokens = 0;
    k.usage_output_tokens = 0;
    if (auto p = pending_usage_.find(key_id); p != pending_usage_.end()) {
      p->second.requests = p->second.input_tokens = p->second.output_tokens = 0;
    }
    snapshot = k;
  }
  {
    std::lock_guard windows_lock(windows_mu_);
    windows_[key_id] = new_window(snapshot.rate_limit);
  }
  NORVIX_TRY(write_columns_locked(snapshot, {true, true, true, true, false}));
  audit("api key rotated (new secret not logged)", "rotated", key_id);
  return secret;
}

Status<> AuthManager::revoke_key(const std::string& key_id) {
  std::lock_guard db_lock(db_mu_);
  NORVIX_TRY(writable_locked());
  bool known = false;
  {
    std::unique_lock keys_lock(keys_mu_);
    if (auto it = keys_.find(key_id); it != keys_.end()) {
      it->second.status = KeyStatus::Revoked;
      known = true;
      if (auto p = pending_usage_.find(key_id); p != pending_usage_.end()) p->second.expired = false;
    }
  }
  auto r = store_->set_api_key_status(key_id, KeyStatus::Revoked);
  if (!r) {
    if (known) {
      std::unique_lock keys_lock(keys_mu_);
      dirty_rows_.insert(key_id);
    }
    return Err{r.error()};
  }
  audit("api key revoked", "revoked", key_id);
  return {};
}

Status<> AuthManager::delete_key(const std::string& key_id) {
  std::lock_guard db_lock(db_mu_);
  NORVIX_TRY(writable_locked());
  {
    std::unique_lock keys_lock(keys_mu_);
    if (auto it = keys_.find(key_id); it != keys_.end()) {
      key_ids_by_hash_.erase(it->second.key_hash);
      keys_.erase(it);
    }
    pending_usage_.erase(key_id);
    dirty_rows_.erase(key_id);
  }
  {
    std::lock_guard windows_lock(windows_mu_);
    windows_.erase(key_id);
  }
  auto r = store_->delete_api_key(key_id);
  if (!r) {
    std::unique_lock keys_lock(keys_mu_);
    pending_deletes_.insert(key_id);
    return Err{r.error()};
  }
  audit("api key deleted", "deleted", key_id);
  return {};
}

std::vector<APIKey> AuthManager::list_keys() {
  {
    std::lock_guard db_lock(db_mu_);
    (void)refresh_locked(false);
  }
  std::shared_lock keys_lock(keys_mu_);
  std::vector<APIKey> out;
  out.reserve(keys_.size());
  for (const auto& [id, k] : keys_) out.push_back(k);
  return out;
}

std::optional<APIKey> AuthManager::get_key_clone(const std::string& key_id) {
  {
    std::lock_guard db_lock(db_mu_);
    (void)refresh_locked(false);
  }
  std::shared_lock keys_lock(keys_mu_);
  if (auto it = keys_.find(key_id); it != keys_.end()) return it->second;
  return std::nullopt;
}

Status<> AuthManager::update_key_limits(const std::string& key_id, const KeyLimitsUpdate& u) {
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
  std::lock_guard db_lock(db_mu_);
  NORVIX_TRY(writable_locked());
  const std::int64_t now = clock_.unix_secs();
  std::optional<std::int64_t> new_expiry;
  if (u.expires_in_days_update > 0) {
    auto e = expiry_after(now, static_cast<std::uint64_t>(u.expires_in_days_update));
    if (!e) return Err{e.error()};
    new_expiry = *e;
  }
  APIKey snapshot;
  bool rate_changed = false;
  {
    std::unique_lock keys_lock(keys_mu_);
    auto it = keys_.find(key_id);
    if (it == keys_.end()) return Err{AppError::internal(key_not_found(key_id))};
    APIKey& k = it->second;
    auto pick = [](std::int64_t update, std::uint64_t current) {
      return update >= 0 ? static_cast<std::uint64_t>(update) : current;
    };
    const std::uint64_t count = pick(u.usage_count_update, k.usage_count);
    const std::uint64_t in = pick(u.usage_input_tokens_update, k.usage_input_tokens);
    const std::uint64_t out = pick(u.usage_output_tokens_update, k.usage_output_tokens);
    auto below = [](const std::optional<std::uint64_t>& quota, std::uint64_t used) { return quota && *quota < used; };
    if (below(u.quota_max_requests, count)) {
      return Err{AppError::internal("quota_max_requests (" + std::to_string(*u.quota_max_requests) +
                                    ") cannot be less than current usage_count (" + std::to_string(count) + ")")};
    }
    if (below(u.quota_max_input_tokens, in)) {
      return Err{AppError::internal("quota_max_input_tokens (" + std::to_string(*u.quota_max_input_tokens) +
                                    ") cannot be less than current usage_input_tokens (" + std::to_string(in) +
                                    ")")};
    }
    if (below(u.quota_max_output_tokens, out)) {
      return Err{AppError::internal("quota_max_output_tokens (" + std::to_string(*u.quota_max_output_tokens) +
                                    ") cannot be less than current usage_output_tokens (" + std::to_string(out) +
                                    ")")};
    }
    k.usage_count = count;
    k.usage_input_tokens = in;
    k.usage_output_tokens = out;
    if (auto p = pending_usage_.find(key_id); p != pending_usage_.end()) {
      if (u.usage_count_update >= 0) p->second.requests = 0;
      if (u.usage_input_tokens_update >= 0) p->second.input_tokens = 0;
      if (u.usage_output_tokens_update >= 0) p->second.output_tokens = 0;
    }
    k.quota_max_requests = u.quota_max_requests;
    k.quota_max_input_tokens = u.quota_max_input_tokens;
    k.quota_max_output_tokens = u.quota_max_output_tokens;
    if (u.rate_limit) {
      k.rate_limit = *u.rate_limit;
      rate_changed = true;
    }
    if (u.expires_in_days_update == 0) k.expires_at.reset();
    if (u.expires_in_days_update > 0) k.expires_at = new_expiry;
    k.updated_at = now;
    snapshot = k;
  }
  if (rate_changed) {
    std::lock_guard windows_lock(windows_mu_);
    windows_[key_id] = new_window(snapshot.rate_limit);
  }
  const ApiKeyColumns columns{false, u.usage_count_update >= 0, u.usage_input_tokens_update >= 0,
                              u.usage_output_tokens_update >= 0, true};
  return write_columns_locked(snapshot, columns);
}

Status<> AuthManager::record_key_usage(const std::string& key_id, std::uint64_t input_tokens,
                                       std::uint64_t output_tokens) {
  if (key_id == kAnonymousKeyId) return {};
  {
    std::unique_lock keys_lock(keys_mu_);
    auto it = keys_.find(key_id);
    if (it == keys_.end()) return Err{AppError::internal(key_not_found(key_id))};
    it->second.usage_input_tokens = sat_add(it->second.usage_input_tokens, input_tokens);
    it->second.usage_output_tokens = sat_add(it->second.usage_output_tokens, output_tokens);
    PendingUsage& p = pending_usage_[key_id];
    p.input_tokens = sat_add(p.input_tokens, input_tokens);
    p.output_tokens = sat_add(p.output_tokens, output_tokens);
  }
  schedule_key_persist();
  return {};
}

}  // namespace norvix
