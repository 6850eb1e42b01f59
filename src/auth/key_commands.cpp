/*
 * Carries out the desktop front end's key commands on an AuthManager passed in by the caller. A
 * command checks its arguments where it has rules for them, writes a log line, makes one manager
 * call and shapes the answer as JSON or a short text. The normalising functions, new_key_params
 * and key_limits_update sit between request and manager; the administration routes use them too,
 * so a change to a default or a sentinel affects both. No state is held here.
 */
#include "auth/key_commands.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/log_text.h"
#include "base/text.h"
#include "auth/auth_manager.h"

namespace norvix {
namespace {

constexpr std::string_view kLogTarget = "tarvel::commands::api_keys";

// The manager's NotFound in the words of the key page.
AppError unknown_key(const AppError& e, const std::string& key_id) {
  // Only NotFound is reworded. Other kinds pass through unchanged, so a failing store is not shown
  // as an unknown key.
  if (e.kind() == AppError::Kind::NotFound) return AppError::not_found("未知 key_id: " + key_id);
  return e;
}

// For log lines: 500 prints as "Some(500)" and an absent value as "None", which keeps an absent
// value distinct from 0.
template <class T>
std::string opt_text(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

// Stops at the first unknown name and returns it with its original casing, so the message shows
// what the user typed.
Result<std::vector<KeyPermission>, std::string> normalize_permission_names(const std::vector<std::string>& names) {
  std::vector<KeyPermission> out;
  for (const std::string& name : names) {
    // The six names are ASCII, so ASCII lower-casing matches exactly what a
    // full Unicode lower-casing would.
    auto p = permission_from_name(ascii_lower(name));
    if (!p) return Err{name};
    // Keeps the order of first appearance, so ["Inference", "inference"] gives one entry. The
    // linear search is cheap, as the list cannot outgrow the six permissions.
    if (std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  }
  // Reached with nothing in `out` only when `names` was empty, since an unknown name has already
  // returned.
  if (out.empty()) out.push_back(KeyPermission::Inference);
  return out;
}

// The set both drops duplicates and sorts, so [" b ", "a", "b"] becomes ["a", "b"]; the order sent
// is not kept.
std::vector<std::string> normalize_allowed_models(const std::vector<std::string>& models) {
  std::set<std::string> unique;
  for (const std::string& m : models) {
    if (const std::string_view t = trim(m); !t.empty()) unique.emplace(t);
  }
  // A list that names entries of which none is left asked for a restricted
  // key: one blank entry stays, which the key check refuses, rather than the
  // empty list that allows every model.
  if (unique.empty() && !models.empty()) return {std::string()};
  return {unique.begin(), unique.end()};
}

std::optional<std::string> normalize_description(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  const std::string_view t = trim(*description);
  if (t.empty()) return std::nullopt;
  // Copied because the trimmed view points into the argument.
  return std::string(t);
}

// Does no checking of its own: a blank name or a zero quota would go straight through, so callers
// must refuse those first.
GenerateKeyParams new_key_params(const GenerateApiKeyArgs& args, std::vector<KeyPermission> permissions) {
  GenerateKeyParams p;
  p.name = std::string(trim(args.name));
  p.permissions = std::move(permissions);
  p.expires_in_days = args.expires_in_days;
  // `value_or(0)` covers absent and 0 in one test, and the dereference happens only when a
  // non-zero value is present.
  p.rate_limit = args.rate_limit.value_or(0) != 0 ? *args.rate_limit : 100;
  // An absent list becomes an empty one, which allows every model, whereas a list such as [" "]
  // becomes one blank entry and does not.
  p.allowed_models = normalize_allowed_models(args.allowed_models.value_or(std::vector<std::string>{}));
  p.description = normalize_description(args.description);
  p.quota_max_requests = args.quota_max_requests;
  p.quota_max_input_tokens = args.quota_max_input_tokens;
  p.quota_max_output_tokens = args.quota_max_output_tokens;
  return p;
}

Result<nlohmann::ordered_json> generate_api_key(AuthManager& state, const GenerateApiKeyArgs& args) {
  const std::string name(trim(args.name));
  // All argument checks come before the log line and the manager call, so a refused request
  // creates nothing.
  if (name.empty()) return Err{AppError::invalid_argument("名称不能为空")};
  auto permissions = normalize_permission_names(args.permissions);
  if (!permissions) return Err{AppError::invalid_argument("未知权限: " + permissions.error())};
  if (args.quota_max_requests == 0u) return Err{AppError::invalid_argument("总请求上限须大于 0，或留空表示不限")};
  if (args.quota_max_input_tokens == 0u) {
    return Err{AppError::invalid_argument("输入 token 上限须大于 0，或留空表示不限")};
  }
  if (args.quota_max_output_tokens == 0u) {
    return Err{AppError::invalid_argument("输出 token 上限须大于 0，或留空表示不限")};
  }
  // Logs the name alone. The secret exists only after the call below and must stay out of the log.
  log::info(kLogTarget, "Generating API key: " + loggable_text(name));
  auto created = state.generate_key(new_key_params(args, std::move(*permissions)));
  if (!created) return Err{created.error()};
  nlohmann::ordered_json out;
  out["key_id"] = created->key_id;
  out["key"] = created->secret;
  return out;
}

Result<nlohmann::ordered_json> list_api_keys(AuthManager& state) {
  log::debug(kLogTarget, "Listing API keys");
  auto keys = state.read_keys();
  if (!keys) return Err{keys.error()};
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (APIKey& k : *keys) {
    // The secret is cleared before serialising, so it cannot reach the list.
    k.key.reset();
    out.push_back(serialize_api_key(k));
  }
  return out;
}

// The id is used exactly as given, without trimming, and there is no lookup beforehand: an unknown
// key shows up as the manager's NotFound.
Result<std::string> revoke_api_key(AuthManager& state, const std::string& key_id) {
  log::info(kLogTarget, "Revoking API key: " + loggable_text(key_id));
  auto r = state.revoke_key(key_id);
  if (!r) return Err{unknown_key(r.error(), key_id)};
  return std::string("API Key 已撤销");
}

Result<std::string> rotate_api_key(AuthManager& state, const std::string& key_id) {
  log::info(kLogTarget, "Rotating API key: " + loggable_text(key_id));
  auto secret = state.rotate_key(key_id);
  if (!secret) return Err{unknown_key(secret.error(), key_id)};
  // The result is the secret itself, so it is passed to the caller and not logged.
  return secret;
}

Result<std::string> delete_api_key(AuthManager& state, const std::string& key_id) {
  log::info(kLogTarget, "Deleting API key: " + loggable_text(key_id));
  auto r = state.delete_key(key_id);
  if (!r) return Err{unknown_key(r.error(), key_id)};
  return std::string("API Key 已删除");
}

Result<nlohmann::ordered_json> get_api_key_rate_limit(AuthManager& state, const std::string& key_id) {
  log::debug(kLogTarget, "Getting rate limit for key: " + loggable_text(key_id));
  auto status = state.rate_limit_status(key_id);
  // The NotFound is built here and not through unknown_key, because no manager error is passed on.
  if (!status) return Err{AppError::not_found("未知 key_id: " + key_id)};
  nlohmann::ordered_json out;
  out["remaining"] = status->remaining;
  out["reset_in_secs"] = status->reset_in_secs;
  return out;
}

KeyLimitsUpdate key_limits_update(const KeyLimitsRequest& r) {
  KeyLimitsUpdate u;
  u.quota_max_requests = r.quota_max_requests;
  u.quota_max_input_tokens = r.quota_max_input_tokens;
  u.quota_max_output_tokens = r.quota_max_output_tokens;
  u.rate_limit = r.rate_limit;
  // The sentinel replaces absent values only: an explicit 0 stays 0 and is passed on as a change,
  // while an explicit -1 cannot be told from an omitted member.
  u.usage_count_update = r.usage_count_update.value_or(-1);
  u.usage_input_tokens_update = r.usage_input_tokens_update.value_or(-1);
  u.usage_output_tokens_update = r.usage_output_tokens_update.value_or(-1);
  u.expires_in_days_update = r.expires_in_days_update.value_or(-1);
  return u;
}

Result<std::string> update_api_key_quota(AuthManager& state, const UpdateApiKeyQuotaArgs& args) {
  const std::string key_id(trim(args.key_id));
  if (key_id.empty()) return Err{AppError::invalid_argument("key_id 不能为空")};
  const KeyLimitsRequest& l = args.limits;
  // Here 0 is an error, while the update route treats it as "no change". key_limits_update would
  // pass a 0 on as it is, so each caller has to deal with it beforehand.
  if (l.rate_limit == 0u) return Err{AppError::invalid_argument("速率须大于 0")};
  if (l.quota_max_requests == 0u || l.quota_max_input_tokens == 0u || l.quota_max_output_tokens == 0u) {
    return Err{AppError::invalid_argument("各配额须大于 0，或留空表示不限")};
  }
  const KeyLimitsUpdate u = key_limits_update(args.limits);
  // Logs the converted values, so an update that sets only a request quota of 500 shows
  // requests=Some(500), rate=None and usage=(-1, -1, -1).
  log::info(kLogTarget, "Updating API key limits: key_id=" + loggable_text(key_id) + ", requests=" + opt_text(u.quota_max_requests) +
                            ", in_tok=" + opt_text(u.quota_max_input_tokens) + ", out_tok=" +
                            opt_text(u.quota_max_output_tokens) + ", rate=" + opt_text(u.rate_limit) + ", usage=(" +
                            std::to_string(u.usage_count_update) + ", " + std::to_string(u.usage_input_tokens_update) +
                            ", " + std::to_string(u.usage_output_tokens_update) +
                            "), exp_days=" + std::to_string(u.expires_in_days_update));
  auto r = state.update_key_limits(key_id, u);
  if (!r) return Err{unknown_key(r.error(), key_id)};
  return std::string("API Key 限制已更新");
}

}  // namespace norvix
