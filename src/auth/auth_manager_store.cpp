// AuthManager's side of the shared table: loading, reloading with this
// process's unwritten changes laid over the stored rows, and writing those
// changes row by row and column by column.
#include "auth/auth_manager.h"

#include <algorithm>

#include "storage/app_store.h"

namespace norvix {
namespace {

AppError not_loaded_error(const std::string& cause) {
  return AppError::internal("API keys could not be loaded from the store, so changes are not saved: " + cause);
}

}  // namespace

AuthManager::PendingUsage& AuthManager::usage_entry(const APIKey& key) {
  PendingUsage& p = pending_usage_[key.key_id];
  if (p.key_hash != key.key_hash) {
    p = PendingUsage{};
    p.key_hash = key.key_hash;
  }
  return p;
}

Result<std::pair<std::int64_t, ApiKeyMap>> AuthManager::read_stored_locked() {
  if (!reader_) {
    auto opened = store_->open_reader();
    if (!opened) return Err{std::move(opened).error()};
    reader_ = std::make_unique<StoreReader>(std::move(*opened));
  }
  auto version = reader_->data_version();
  if (!version) return Err{std::move(version).error()};
  auto loaded = reader_->load_api_keys();
  if (!loaded) return Err{std::move(loaded).error()};
  return std::pair{*version, std::move(*loaded)};
}

Status<> AuthManager::load_key_state() {
  std::lock_guard db_lock(db_mu_);
  bool loaded = false;
  {
    std::lock_guard refresh_lock(refresh_mu_);
    loaded = seen_data_version_ && !load_error_;
  }
  if (loaded) (void)flush_locked();
  std::lock_guard refresh_lock(refresh_mu_);
  auto stored = read_stored_locked();
  if (!stored) {
    load_error_ = stored.error().message();
    return Err{stored.error()};
  }
  {
    std::unique_lock keys_lock(keys_mu_);
    pending_usage_.clear();
    pending_changes_.clear();
    pending_deletes_.clear();
    replace_map(std::move(stored->second), true);
  }
  seen_data_version_ = stored->first;
  load_error_.reset();
  return {};
}

void AuthManager::install_loaded(std::map<std::string, APIKey> loaded) {
  std::unique_lock keys_lock(keys_mu_);
  for (const auto& id : pending_deletes_) loaded.erase(id);
  for (auto it = pending_changes_.begin(); it != pending_changes_.end();) {
    const std::string& id = it->first;
    PendingChange& c = it->second;
    auto mine = keys_.find(id);
    auto stored = loaded.find(id);
    if (mine == keys_.end()) {
      it = pending_changes_.erase(it);
      continue;
    }
    if (c.insert && stored == loaded.end()) {
      loaded.emplace(id, mine->second);  // never written: the whole row is ours
      ++it;
      continue;
    }
    c.insert = false;
    if (stored == loaded.end()) {
      // Deleted by another process: the change dies with the row.
      it = pending_changes_.erase(it);
      continue;
    }
    const APIKey& m = mine->second;
    APIKey& k = stored->second;
    if (c.revoke) k.status = KeyStatus::Revoked;
    if (c.secret) {
      k.key_hash = m.key_hash;
      k.created_at = m.created_at;
    }
    if (c.usage_count) k.usage_count = m.usage_count;
    if (c.usage_input_tokens) k.usage_input_tokens = m.usage_input_tokens;
    if (c.usage_output_tokens) k.usage_output_tokens = m.usage_output_tokens;
    if (c.limits) {
      k.quota_max_requests = m.quota_max_requests;
      k.quota_max_input_tokens = m.quota_max_input_tokens;
      k.quota_max_output_tokens = m.quota_max_output_tokens;
      k.rate_limit = m.rate_limit;
      k.expires_at = m.expires_at;
      k.updated_at = m.updated_at;
    }
    ++it;
  }
  for (auto it = pending_usage_.begin(); it != pending_usage_.end();) {
    auto stored = loaded.find(it->first);
    // Usage counted against a secret the key no longer has went with the
    // counters that the rotation reset.
    if (stored == loaded.end() || stored->second.key_hash != it->second.key_hash) {
      it = pending_usage_.erase(it);
      continue;
    }
    const PendingUsage& p = it->second;
    APIKey& k = stored->second;
    const PendingChange* c = nullptr;
    if (auto pc = pending_changes_.find(it->first); pc != pending_changes_.end()) c = &pc->second;
    if (c && c->insert) {  // the row laid over is this process's own, usage included
      ++it;
      continue;
    }
    // A counter written whole from memory already holds its increments.
    if (!c || !c->usage_count) k.usage_count = sat_add(k.usage_count, p.requests);
    if (!c || !c->usage_input_tokens) k.usage_input_tokens = sat_add(k.usage_input_tokens, p.input_tokens);
    if (!c || !c->usage_output_tokens) k.usage_output_tokens = sat_add(k.usage_output_tokens, p.output_tokens);
    if (p.last_used && (!k.last_used || *k.last_used < *p.last_used)) k.last_used = p.last_used;
    if (p.expired && k.status == KeyStatus::Active) k.status = KeyStatus::Expired;
    ++it;
  }
  replace_map(std::move(loaded), false);
}

Status<> AuthManager::refresh() {
  std::lock_guard refresh_lock(refresh_mu_);
  if (seen_data_version_ && !load_error_ && reader_) {
    auto version = reader_->data_version();
    if (!version) return Err{std::move(version).error()};
    if (*version == *seen_data_version_) return {};
  }
  auto stored = read_stored_locked();
  if (!stored) {
    load_error_ = stored.error().message();
    return Err{stored.error()};
  }
  install_loaded(std::move(stored->second));
  seen_data_version_ = stored->first;
  load_error_.reset();
  return {};
}

void AuthManager::forget_seen_version() {
  std::lock_guard refresh_lock(refresh_mu_);
  seen_data_version_.reset();
}

Status<> AuthManager::writable_locked() {
  auto fresh = refresh();
  if (!fresh) return Err{not_loaded_error(fresh.error().message())};
  return {};
}

Status<> AuthManager::flush() {
  std::lock_guard db_lock(db_mu_);
  return flush_locked();
}

// The pending change stays listed while it is written, so a reload meanwhile
// still lays it over the stored row; only a successful write removes it.
Status<> AuthManager::write_pending_locked(const std::string& key_id) {
  PendingChange change;
  APIKey row;
  {
    std::unique_lock keys_lock(keys_mu_);
    auto it = pending_changes_.find(key_id);
    if (it == pending_changes_.end()) return {};
    auto mine = keys_.find(key_id);
    if (mine == keys_.end()) {
      pending_changes_.erase(it);
      return {};
    }
    change = it->second;
    row = mine->second;
    // A counter written whole carries the increments counted so far.
    if (auto p = pending_usage_.find(key_id); p != pending_usage_.end()) {
      if (change.insert || change.usage_count) p->second.requests = 0;
      if (change.insert || change.usage_input_tokens) p->second.input_tokens = 0;
      if (change.insert || change.usage_output_tokens) p->second.output_tokens = 0;
    }
  }
  if (change.insert) {
    NORVIX_TRY(store_->upsert_api_key(row));
  } else {
    if (change.revoke) {
      auto r = store_->set_api_key_status(key_id, KeyStatus::Revoked);
      if (!r) return Err{r.error()};
    }
    const ApiKeyColumns columns{change.secret, change.usage_count, change.usage_input_tokens,
                                change.usage_output_tokens, change.limits};
    if (columns.secret || columns.usage_count || columns.usage_input_tokens || columns.usage_output_tokens ||
        columns.limits) {
      auto r = store_->write_api_key_columns(row, columns);
      if (!r) return Err{r.error()};
    }
  }
  std::unique_lock keys_lock(keys_mu_);
  pending_changes_.erase(key_id);  // nothing else changes it while db_mu_ is held
  return {};
}

Status<> AuthManager::flush_locked() {
  // Reload first: what another process changed meanwhile decides what is
  // still ours to write.
  if (auto fresh = refresh(); !fresh) return Err{not_loaded_error(fresh.error().message())};
  Status<> outcome;
  auto keep = [&](Status<> s) {
    if (!s && outcome) outcome = std::move(s);
  };
  std::vector<std::string> deletes;
  std::vector<std::string> changed;
  std::map<std::string, PendingUsage> usage;
  {
    std::shared_lock keys_lock(keys_mu_);
    deletes.assign(pending_deletes_.begin(), pending_deletes_.end());
    for (const auto& [id, change] : pending_changes_) changed.push_back(id);
  }
  for (const auto& id : deletes) {
    auto r = store_->delete_api_key(id);
    if (!r) {
      keep(Err{r.error()});
      continue;
    }
    std::unique_lock keys_lock(keys_mu_);
    pending_deletes_.erase(id);
  }
  for (const auto& id : changed) keep(write_pending_locked(id));
  {
    std::shared_lock keys_lock(keys_mu_);
    for (const auto& [id, p] : pending_usage_) {
      // Usage of a key whose new row or new secret is not stored yet waits for it.
      auto change = pending_changes_.find(id);
      if (change == pending_changes_.end() || (!change->second.insert && !change->second.secret)) usage.emplace(id, p);
    }
  }
  bool wrote_usage = false;
  for (const auto& [id, p] : usage) {
    auto r = store_->add_api_key_usage(id, {p.key_hash, p.requests, p.input_tokens, p.output_tokens, p.last_used});
    if (r && p.expired) {
      auto s = store_->set_api_key_status(id, KeyStatus::Expired, KeyStatus::Active);
      if (!s) r = Err{s.error()};
    }
    if (!r) {
      keep(Err{r.error()});
      continue;
    }
    wrote_usage = true;
    // Take off what was written; what was counted meanwhile stays pending.
    std::unique_lock keys_lock(keys_mu_);
    auto cur = pending_usage_.find(id);
    if (cur == pending_usage_.end() || cur->second.key_hash != p.key_hash) continue;
    PendingUsage& c = cur->second;
    c.requests -= std::min(c.requests, p.requests);
    c.input_tokens -= std::min(c.input_tokens, p.input_tokens);
    c.output_tokens -= std::min(c.output_tokens, p.output_tokens);
    if (c.last_used == p.last_used) c.last_used.reset();
    if (p.expired) c.expired = false;
    if (c.requests == 0 && c.input_tokens == 0 && c.output_tokens == 0 && !c.last_used && !c.expired) {
      pending_usage_.erase(cur);
    }
  }
  // A reload between a write and the bookkeeping above counted that usage
  // twice; the next refresh reloads whatever the version says.
  if (wrote_usage) forget_seen_version();
  return outcome;
}

}  // namespace norvix
