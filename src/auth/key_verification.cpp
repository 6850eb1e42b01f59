/*
 * Decides whether a request's bearer token may act. The free functions extract the token and hand
 * it to AuthManager, where verify_key and check_key share one implementation that differs in
 * whether the request is counted. That path hashes the token, refreshes the manager, then judges
 * the key record under keys_mu_, taking windows_mu_ inside it for the rate window. Rejections on
 * the key's state, quota or rate go through a throttled audit log.
 */
#include "auth/key_verification.h"

#include "base/log.h"
#include "base/text.h"
#include "auth/auth_manager.h"

namespace norvix {
namespace {

constexpr std::string_view kAuditTarget = "api_key_audit";
// At most this many rejection events per minute reach the log; the rest are
// counted and reported with the next event that is written.
constexpr std::uint32_t kRejectionEventsPerMinute = 20;

ApiErrorInfo invalid_key() { return authentication_error("Invalid API key"); }

// Whole seconds until a window that started at `start` opens again, at least one.
std::uint64_t secs_until_reset(const RateLimitWindow& w, std::chrono::steady_clock::time_point now) {
  // Rounds up so that a client waiting the stated time does not return early: 30.2 seconds left
  // gives 31.
  const auto left = w.window_start + std::chrono::seconds(w.window_secs) - now;
  const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
  return secs < 1 ? 1 : static_cast<std::uint64_t>(secs);
}

}  // namespace

// Throttles with a fixed 60-second window that starts at its first event. With 25 rejections in
// one window, 20 are written and 5 counted; the first event of the next window then carries
// suppressed=5. The counters have their own mutex, and the write itself happens after that mutex
// is released.
void AuthManager::log_rejection(std::string_view message, std::string_view reason,
                                const std::optional<std::string>& key_id, std::optional<KeyStatus> status) {
  std::uint64_t suppressed = 0;
  {
    std::lock_guard lock(reject_log_mu_);
    const auto now = clock_.monotonic();
    if (reject_logged_ == 0 || now - reject_window_start_ >= std::chrono::seconds(60)) {
      reject_window_start_ = now;
      reject_logged_ = 0;
    }
    if (reject_logged_ >= kRejectionEventsPerMinute) {
      ++reject_suppressed_;
      return;
    }
    ++reject_logged_;
    // Reading and zeroing in one step under the lock makes each suppressed event show up in a
    // single report.
    suppressed = std::exchange(reject_suppressed_, 0);
  }
  log::Fields fields{{"event", "verify"}, {"outcome", "reject"}, {"reason", reason}};
  if (key_id) fields.push_back({"key_id", *key_id});
  if (status) fields.push_back({"status", key_status_variant_name(*status)});
  if (suppressed > 0) fields.push_back({"suppressed", suppressed});
  log::warn(kAuditTarget, message, fields);
}

Result<APIKey, ApiErrorInfo> AuthManager::verify_key(std::string_view token, KeyPermission required) {
  return verify_key_impl(token, required, true);
}

Result<APIKey, ApiErrorInfo> AuthManager::check_key(std::string_view token, KeyPermission required) {
  return verify_key_impl(token, required, false);
}

// Runs the checks from cheapest to most specific: prefix, hash lookup, status, expiry, then quotas
// and rate when counting, and permission last. An unknown, inactive or expired key gets the same
// "Invalid API key" answer; the distinction goes to the audit log alone. Lock order is keys_mu_,
// then windows_mu_, with log_rejection's mutex innermost.
Result<APIKey, ApiErrorInfo> AuthManager::verify_key_impl(std::string_view token, KeyPermission required,
                                                          bool count) {
  if (!token.starts_with("sk-")) {
    log_rejection("api key rejected (missing sk- prefix)", "invalid_prefix", std::nullopt);
    return Err{invalid_key()};
  }
  const std::string hash = hash_api_key(token);
  // A change made by another process (a revocation, say) applies now. The
  // check reads through the manager's own reader connection, so it never
  // waits for a save that holds the store's connection.
  (void)refresh();
  const std::int64_t now = clock_.unix_secs();
  APIKey principal;
  {
    // A unique_lock, so the expiry branch can release it early: both calls to schedule_key_persist
    // are made without keys_mu_ held.
    std::unique_lock keys_lock(keys_mu_);
    auto id = key_ids_by_hash_.find(hash);
    // Two steps, hash to id and id to record; a miss in either ends at keys_.end() and is answered
    // as an unknown key.
    auto it = id == key_ids_by_hash_.end() ? keys_.end() : keys_.find(id->second);
    if (it == keys_.end()) {
      log_rejection("api key rejected (key id not registered)", "unknown_key_id", "unknown");
      return Err{invalid_key()};
    }
    APIKey& k = it->second;
    // Guards against the hash index pointing at a record that now carries a different hash.
    if (k.key_hash != hash) {
      log_rejection("api key rejected (hash mismatch)", "hash_mismatch", k.key_id);
      return Err{invalid_key()};
    }
    if (k.status != KeyStatus::Active) {
      log_rejection("api key rejected (not active)", "inactive", k.key_id, k.status);
      return Err{invalid_key()};
    }
    // The comparison is strict, so a key still works during the second equal to expires_at. The
    // first use after that flips the status and marks the pending entry for saving, even when
    // called through check_key.
    if (k.expires_at && now > *k.expires_at) {
      k.status = KeyStatus::Expired;
      usage_entry(k).expired = true;
      log_rejection("api key rejected (expired)", "expired", k.key_id);
      keys_lock.unlock();
      schedule_key_persist();
      return Err{invalid_key()};
    }
    if (!count) {
      // check_key stops here: quotas, rate window and usage stay untouched.
      principal = k;
    } else if (required != KeyPermission::SystemConfig) {
      // usage_count excludes the current request: with a quota of 100, a count of 99 is admitted
      // and becomes 100, and the next request is refused. Refusals in this branch return before
      // the counting below, so they use up nothing. SystemConfig requests skip the branch but are
      // still counted.
      if (k.quota_max_requests && k.usage_count >= *k.quota_max_requests) {
        log_rejection("api key request quota exceeded", "request_quota_exceeded", k.key_id);
        return Err{quota_error("API key request quota exceeded")};
      }
      // Token quotas compare what is already recorded, so a request that crosses the limit is
      // admitted and a later one is refused.
      if (k.quota_max_input_tokens && k.usage_input_tokens >= *k.quota_max_input_tokens) {
        log_rejection("api key input token quota exceeded", "input_token_quota_exceeded", k.key_id);
        return Err{quota_error("API key input token quota exceeded")};
      }
      if (k.quota_max_output_tokens && k.usage_output_tokens >= *k.quota_max_output_tokens) {
        log_rejection("api key output token quota exceeded", "output_token_quota_exceeded", k.key_id);
        return Err{quota_error("API key output token quota exceeded")};
      }
      std::lock_guard windows_lock(windows_mu_);
      // A key without an entry in windows_ has no rate limit.
      if (auto w = windows_.find(k.key_id); w != windows_.end()) {
        RateLimitWindow& win = w->second;
        const auto mono = clock_.monotonic();
        // The window is fixed, not sliding: it restarts at the first request after it ran out.
        // Resetting before the limit test keeps a full but stale window from refusing that
        // request.
        if (mono - win.window_start >= std::chrono::seconds(win.window_secs)) {
          win.count = 0;
          win.window_start = mono;
        }
        if (win.count >= win.limit) {
          log_rejection("api key rate limit exceeded", "rate_limited", k.key_id);
          return Err{rate_limit_error(secs_until_reset(win, mono))};
        }
        ++win.count;
      }
    }
    if (count) {
      k.last_used = now;
      // Counters stick at the maximum instead of wrapping to zero, which would reopen a spent
      // quota.
      k.usage_count = k.usage_count == UINT64_MAX ? UINT64_MAX : k.usage_count + 1;
      PendingUsage& p = usage_entry(k);
      p.requests = p.requests == UINT64_MAX ? UINT64_MAX : p.requests + 1;
      p.last_used = now;
      // Copied after the update, so the returned principal includes this request and stays usable
      // once the lock is gone.
      principal = k;
    }
  }
  if (count) schedule_key_persist();
  // Permission is tested after counting, so a counted request refused here has already used its
  // place in the quota and rate window.
  if (!has_permission(principal.permissions, required)) {
    return Err{permission_error("Insufficient permissions")};
  }
  return principal;
}

// Reports the requests left and whole seconds to the reset without altering the window. A window
// that has run out reads as the full limit and 0 seconds; the reset itself is left to the next
// verify_key. With 12.5 of 60 seconds elapsed, the time left is cut to 47.
std::optional<RateLimitStatus> AuthManager::rate_limit_status(const std::string& key_id) {
  std::lock_guard windows_lock(windows_mu_);
  auto it = windows_.find(key_id);
  if (it == windows_.end()) return std::nullopt;
  const RateLimitWindow& w = it->second;
  const auto elapsed = std::max(clock_.monotonic() - w.window_start, std::chrono::steady_clock::duration::zero());
  const auto window = std::chrono::seconds(w.window_secs);
  if (elapsed >= window) return RateLimitStatus{w.limit, 0};
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(window - elapsed).count();
  // The comparison keeps the unsigned subtraction from wrapping if count exceeds limit.
  return RateLimitStatus{w.count > w.limit ? 0u : w.limit - w.count, static_cast<std::uint64_t>(left)};
}

std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  for (unsigned char c : *authorization) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  const std::string_view value = trim(*authorization);
  // Eight is the seven characters of "bearer " plus at least one of token.
  if (value.size() < 8 || ascii_lower(value.substr(0, 7)) != "bearer ") return std::nullopt;
  const std::string_view token = trim(value.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// The bearer token checked by verify_key (`count`) or check_key.
static Result<APIKey, ApiErrorInfo> authorize_token(AuthManager* manager, std::optional<std::string_view> authorization,
                                                    KeyPermission required, bool count) {
  // Without a manager the header is not looked at, so even a malformed one gets the anonymous
  // principal.
  if (manager == nullptr) return anonymous_principal();
  auto token = bearer_token(authorization);
  if (!token) return Err{authentication_error(std::string(kApiKeyRequired))};
  return count ? manager->verify_key(*token, required) : manager->check_key(*token, required);
}

Result<APIKey, ApiErrorInfo> authorize_request(AuthManager* manager, std::optional<std::string_view> authorization,
                                               KeyPermission required) {
  return authorize_token(manager, authorization, required, true);
}

Result<APIKey, ApiErrorInfo> authorize_key_admin_request(AuthManager* manager,
                                                         std::optional<std::string_view> authorization) {
  // Must come before authorize_request, which would answer a null manager with the anonymous
  // principal instead of a refusal.
  if (manager == nullptr) {
    return Err{key_admin_unavailable_error(
        "API key administration is not available on this server (AuthManager not configured)")};
  }
  return authorize_request(manager, authorization, KeyPermission::SystemConfig);
}

Result<APIKey, ApiErrorInfo> check_request_key(AuthManager* manager, std::optional<std::string_view> authorization,
                                               KeyPermission required) {
  return authorize_token(manager, authorization, required, false);
}

Result<AuthManager*, ApiErrorInfo> require_auth_manager(AuthManager* manager) {
  if (manager == nullptr) return Err{key_admin_unavailable_error("AuthManager not configured")};
  return manager;
}

}  // namespace norvix
