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

// The store could not be read: the server's failure, not the caller's.
AppError not_loaded_error(const std::string& cause) {
  return AppError::io_error("API keys could not be loaded from the store, so changes are not saved: " + cause);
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

void AuthManager::lay_pending_locked(const std::string& id, std::optional<APIKey>& stored) {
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
  k.usage_count = sat_add(k.usage_count, p.requests);
  k.usage_input_tokens = sat_add(k.usage_input_tokens, p.input_tokens);
  k.usage_output_tokens = sat_add(k.usage_output_tokens, p.output_tokens);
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

std::uint64_t AuthManager::usage_write_seq() {
  std::shared_lock keys_lock(keys_mu_);
  return usage_write_seq_;
}

DamagedKeyRows AuthManager::install_rows(std::map<std::string, std::optional<APIKey>> rows, DamagedKeyRows damaged,
                                         bool complete, std::uint64_t reload_began, std::set<std::string>& unsettled) {
  std::unique_lock keys_lock(keys_mu_);
  if (complete) {
    for (const auto& [id, key] : keys_) rows.try_emplace(id);  // not read: gone from the table
  }
  // The stored row and the pending usage laid over it must be of one moment:
  // before the save's write (the usage still pending) or after it (taken off).
  auto unsure = [&](const std::string& id) {
    if (usage_writing_ == id) return true;
    auto ended = usage_write_ended_.find(id);
    return ended != usage_write_ended_.end() && ended->second > reload_began;
  };
  // Only the usage counters are unsure: everything else of the stored row (a
  // revocation, a new secret, a removal) holds at once, with this process's
  // counters kept until the next refresh reads the row again.
  std::set<std::string> counted_here;
  for (auto it = rows.begin(); it != rows.end();) {
    const std::string& id = it->first;
    if (!it->second || !unsure(id)) {
      ++it;
      continue;
    }
    unsettled.insert(id);
    auto known = keys_.find(id);
    if (!damaged.contains(id) && known != keys_.end() && known->second.key_hash == it->second->key_hash) {
      APIKey& row = *it->second;
      row.usage_count = known->second.usage_count;
      row.usage_input_tokens = known->second.usage_input_tokens;
      row.usage_output_tokens = known->second.usage_output_tokens;
      row.last_used = known->second.last_used;
      counted_here.insert(id);
      ++it;
      continue;
    }
    damaged.erase(id);
    it = rows.erase(it);
  }
  DamagedKeyRows next = complete ? DamagedKeyRows{} : damaged_;
  for (const auto& [id, row] : rows) next.erase(id);
  for (const std::string& id : unsettled) {
    if (auto known = damaged_.find(id); known != damaged_.end()) next.insert(*known);
  }
  DamagedKeyRows fresh;
  for (auto& [id, reason] : damaged) {
    if (auto seen = damaged_.find(id); seen == damaged_.end() || seen->second != reason) fresh.emplace(id, reason);
    rows[id].reset();  // a damaged row is out of the working set
    next[id] = std::move(reason);
  }
  damaged_ = std::move(next);
  std::lock_guard windows_lock(windows_mu_);
  for (auto& [id, row] : rows) {
    if (!counted_here.contains(id)) {
      lay_pending_locked(id, row);
    } else if (auto p = pending_usage_.find(id); p != pending_usage_.end() && p->second.expired &&
               row->status == KeyStatus::Active) {
      row->status = KeyStatus::Expired;
    }
    set_row_locked(id, std::move(row));
  }
  return fresh;
}

Status<> AuthManager::refresh() {
  std::lock_guard refresh_lock(refresh_mu_);
  const std::uint64_t began = usage_write_seq();
  std::set<std::string> unsettled;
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
      if (!rows.empty()) log_damaged(install_rows(std::move(rows), std::move(damaged), false, began, unsettled));
      seen_data_version_ = *version;
      seen_change_ = changes->last_change;
      reread_ = std::move(unsettled);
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
  log_damaged(install_rows(std::move(rows), std::move(stored->second.damaged), true, began, unsettled));
  seen_data_version_ = stored->first;
  seen_change_ = stored->second.last_change;
  reread_ = std::move(unsettled);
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

Status<> AuthManager::flush_locked(bool background) {
  // Reload first: what another process changed meanwhile decides what is
  // still ours to write.
  if (auto fresh = refresh(); !fresh) return Err{not_loaded_error(fresh.error().message())};
  Status<> outcome;
  auto keep = [&](Status<> s) {
    if (!s && outcome) outcome = std::move(s);
  };
  std::map<std::string, PendingUsage> usage;
  {
    std::shared_lock keys_lock(keys_mu_);
    usage = pending_usage_;
  }
  const auto busy_wait = background ? kUsageSaveBusyWait : kStoreBusyWait;
  for (const auto& [id, p] : usage) {
    {
      std::unique_lock keys_lock(keys_mu_);
      usage_writing_ = id;
    }
    // Two writes, each committed on its own: the counts, then an expired
    // status. Counts that were written are taken off even when the status
    // write fails after them, or the next save would add them again.
    auto counted = noted(
        store_->add_api_key_usage(id, {p.key_hash, p.requests, p.input_tokens, p.output_tokens, p.last_used}, busy_wait));
    Result<bool> status_written = true;
    if (counted && p.expired) {
      status_written = noted(store_->set_api_key_status(id, KeyStatus::Expired, KeyStatus::Active, busy_wait));
    }
    // Take off what was written (one step with ending the write, see
    // install_rows); what was counted meanwhile stays pending.
    std::unique_lock keys_lock(keys_mu_);
    usage_writing_.reset();
    usage_write_ended_[id] = ++usage_write_seq_;
    if (counted) {
      if (auto cur = pending_usage_.find(id); cur != pending_usage_.end() && cur->second.key_hash == p.key_hash) {
        PendingUsage& c = cur->second;
        c.requests -= std::min(c.requests, p.requests);
        c.input_tokens -= std::min(c.input_tokens, p.input_tokens);
        c.output_tokens -= std::min(c.output_tokens, p.output_tokens);
        if (c.last_used == p.last_used) c.last_used.reset();
        if (p.expired && status_written) c.expired = false;
        if (c.requests == 0 && c.input_tokens == 0 && c.output_tokens == 0 && !c.last_used && !c.expired) {
          pending_usage_.erase(cur);
        }
      }
    }
    if (!counted || !status_written) {
      // The next row would meet the same held or failing database: stop here
      // (what is left stays pending) rather than wait for it once per key.
      keep(Err{counted ? status_written.error() : counted.error()});
      break;
    }
  }
  return outcome;
}

}  // namespace norvix
