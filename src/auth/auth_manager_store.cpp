// AuthManager's side of the shared table: loading, reloading with this
// process's unwritten changes laid over the stored rows, and writing those
// changes row by row and column by column.
#include "auth/auth_manager.h"

#include <algorithm>

#include "base/log.h"
#include "base/log_text.h"
#include "storage/app_store.h"

namespace norvix {
namespace {

constexpr std::string_view kAuditTarget = "api_key_audit";
// More changed rows than this since the last read are read in one pass over
// the table rather than one by one.
constexpr std::size_t kRowsReadOneByOne = 256;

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

Result<std::pair<std::int64_t, StoredKeys>> AuthManager::read_stored_locked() {
  if (!reader_) {
    auto opened = store_->open_reader();
    if (!opened) return Err{std::move(opened).error()};
    reader_ = std::make_unique<StoreReader>(std::move(*opened));
  }
  auto version = reader_->data_version();
  if (!version) return Err{std::move(version).error()};
  auto loaded = reader_->read_api_keys();
  if (!loaded) return Err{std::move(loaded).error()};
  return std::pair{*version, std::move(*loaded)};
}

void AuthManager::log_damaged(const DamagedKeyRows& rows) {
  for (const auto& [id, reason] : rows) {
    log::warn(kAuditTarget, "api key row left out: it cannot be read (`vesm api-key delete <key_id>` removes it)",
              {{"event", "damaged"}, {"key_id", loggable_text(id)}, {"reason", reason}});
  }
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
  DamagedKeyRows fresh;
  {
    std::unique_lock keys_lock(keys_mu_);
    pending_usage_.clear();
    pending_changes_.clear();
    pending_deletes_.clear();
    for (const auto& [id, reason] : stored->second.damaged) {
      if (auto seen = damaged_.find(id); seen == damaged_.end() || seen->second != reason) fresh.emplace(id, reason);
    }
    damaged_ = std::move(stored->second.damaged);
    replace_map(std::move(stored->second.keys));
  }
  log_damaged(fresh);
  seen_data_version_ = stored->first;
  seen_change_ = stored->second.last_change;
  reread_.clear();
  load_error_.reset();
  return {};
}

void AuthManager::lay_change(const PendingChange& c, const APIKey& mine, APIKey& k) {
  if (c.revoke) k.status = KeyStatus::Revoked;
  if (c.secret) {
    k.key_hash = mine.key_hash;
    k.created_at = mine.created_at;
  }
  if (c.usage_count) k.usage_count = mine.usage_count;
  if (c.usage_input_tokens) k.usage_input_tokens = mine.usage_input_tokens;
  if (c.usage_output_tokens) k.usage_output_tokens = mine.usage_output_tokens;
  if (c.limits) {
    k.quota_max_requests = mine.quota_max_requests;
    k.quota_max_input_tokens = mine.quota_max_input_tokens;
    k.quota_max_output_tokens = mine.quota_max_output_tokens;
    k.rate_limit = mine.rate_limit;
    k.expires_at = mine.expires_at;
    k.updated_at = mine.updated_at;
  }
}

void AuthManager::lay_pending_locked(const std::string& id, std::optional<APIKey>& stored) {
  if (pending_deletes_.contains(id)) stored.reset();
  auto mine = keys_.find(id);
  if (auto pc = pending_changes_.find(id); pc != pending_changes_.end()) {
    PendingChange& c = pc->second;
    if (mine == keys_.end()) {
      pending_changes_.erase(pc);
    } else if (c.insert && !stored) {
      stored = mine->second;  // never written: the whole row is ours
    } else {
      c.insert = false;
      if (stored) {
        lay_change(c, mine->second, *stored);
      } else {
        pending_changes_.erase(pc);  // deleted by another process: the change dies with the row
      }
    }
  }
  auto pu = pending_usage_.find(id);
  if (pu == pending_usage_.end()) return;
  // Usage counted against a secret the key no longer has went with the
  // counters that the rotation reset.
  if (!stored || stored->key_hash != pu->second.key_hash) {
    pending_usage_.erase(pu);
    return;
  }
  const PendingUsage& p = pu->second;
  APIKey& k = *stored;
  const PendingChange* c = nullptr;
  if (auto pc = pending_changes_.find(id); pc != pending_changes_.end()) c = &pc->second;
  if (c && c->insert) return;  // the row laid over is this process's own, usage included
  // A counter written whole from memory already holds its increments.
  if (!c || !c->usage_count) k.usage_count = sat_add(k.usage_count, p.requests);
  if (!c || !c->usage_input_tokens) k.usage_input_tokens = sat_add(k.usage_input_tokens, p.input_tokens);
  if (!c || !c->usage_output_tokens) k.usage_output_tokens = sat_add(k.usage_output_tokens, p.output_tokens);
  if (p.last_used && (!k.last_used || *k.last_used < *p.last_used)) k.last_used = p.last_used;
  if (p.expired && k.status == KeyStatus::Active) k.status = KeyStatus::Expired;
}

void AuthManager::set_row_locked(const std::string& id, std::optional<APIKey> row) {
  auto it = keys_.find(id);
  if (it != keys_.end()) {
    if (auto h = key_ids_by_hash_.find(it->second.key_hash); h != key_ids_by_hash_.end() && h->second == id) {
      key_ids_by_hash_.erase(h);
    }
  }
  if (!row) {
    if (it != keys_.end()) keys_.erase(it);
    windows_.erase(id);
    return;
  }
  key_ids_by_hash_[row->key_hash] = id;
  if (auto w = windows_.find(id); w == windows_.end() || w->second.limit != row->rate_limit) {
    windows_[id] = new_window(row->rate_limit);
  }
  keys_.insert_or_assign(id, std::move(*row));
}

DamagedKeyRows AuthManager::install_rows(std::map<std::string, std::optional<APIKey>> rows, DamagedKeyRows damaged,
                                         bool complete) {
  std::unique_lock keys_lock(keys_mu_);
  if (complete) {
    for (const auto& [id, key] : keys_) rows.try_emplace(id);  // not read: gone from the table
  }
  DamagedKeyRows next = complete ? DamagedKeyRows{} : damaged_;
  for (const auto& [id, row] : rows) next.erase(id);
  DamagedKeyRows fresh;
  for (auto& [id, reason] : damaged) {
    if (auto seen = damaged_.find(id); seen == damaged_.end() || seen->second != reason) fresh.emplace(id, reason);
    rows[id].reset();  // a damaged row is out of the working set
    next[id] = std::move(reason);
  }
  damaged_ = std::move(next);
  std::lock_guard windows_lock(windows_mu_);
  for (auto& [id, row] : rows) {
    lay_pending_locked(id, row);
    set_row_locked(id, std::move(row));
  }
  return fresh;
}

Status<> AuthManager::refresh() {
  std::lock_guard refresh_lock(refresh_mu_);
  if (seen_data_version_ && !load_error_ && reader_) {
    auto version = reader_->data_version();
    if (!version) return Err{std::move(version).error()};
    if (*version == *seen_data_version_ && reread_.empty()) return {};
    // Only the rows named in the change log since the last read (and those
    // this process asked to re-read) are read again.
    auto changes = reader_->api_key_changes_since(seen_change_);
    if (!changes) return Err{std::move(changes).error()};
    if (changes->complete && changes->key_ids.size() + reread_.size() <= kRowsReadOneByOne) {
      std::set<std::string> ids(reread_.begin(), reread_.end());
      ids.insert(changes->key_ids.begin(), changes->key_ids.end());
      std::map<std::string, std::optional<APIKey>> rows;
      DamagedKeyRows damaged;
      for (const std::string& id : ids) {
        auto row = reader_->read_api_key(id);
        if (!row) return Err{std::move(row).error()};
        rows.emplace(id, std::move(row->key));
        if (row->damage) damaged.emplace(id, std::move(*row->damage));
      }
      if (!rows.empty()) log_damaged(install_rows(std::move(rows), std::move(damaged), false));
      seen_data_version_ = *version;
      seen_change_ = changes->last_change;
      reread_.clear();
      return {};
    }
  }
  auto stored = read_stored_locked();
  if (!stored) {
    load_error_ = stored.error().message();
    return Err{stored.error()};
  }
  std::map<std::string, std::optional<APIKey>> rows;
  for (auto& [id, key] : stored->second.keys) rows.emplace(id, std::move(key));
  log_damaged(install_rows(std::move(rows), std::move(stored->second.damaged), true));
  seen_data_version_ = stored->first;
  seen_change_ = stored->second.last_change;
  reread_.clear();
  load_error_.reset();
  return {};
}

void AuthManager::reread_rows(std::set<std::string> ids) {
  std::lock_guard refresh_lock(refresh_mu_);
  reread_.merge(ids);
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
  std::set<std::string> written;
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
    written.insert(id);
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
  // twice; the next refresh reads those rows again.
  reread_rows(std::move(written));
  return outcome;
}

}  // namespace norvix
