// The seven API-key commands of the desktop front end, as plain functions the
// command bridge calls with the shared AuthManager: argument checks with the
// GUI's messages and defaults, one manager call, the JSON answer. Also the
// argument normalisation shared with the key-administration routes.
// Safe from any thread; blocking like the manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/api_key.h"

namespace norvix {

class AuthManager;

// Each name lower-cased (not trimmed) must be one of the six permissions;
// repeats count once; an empty result is [inference]. On failure the entry
// as sent.
Result<std::vector<KeyPermission>, std::string> normalize_permission_names(const std::vector<std::string>& names);
// Trimmed, blank entries and duplicates dropped; a list of blank entries
// only becomes one empty entry, for the refusal (an empty list allows every
// model, which the caller did not ask for).
std::vector<std::string> normalize_allowed_models(const std::vector<std::string>& models);
// Trimmed; empty becomes absent.
std::optional<std::string> normalize_description(const std::optional<std::string>& description);

// A new key as the front end and the create route describe it.
struct GenerateApiKeyArgs {
  std::string name;
  std::vector<std::string> permissions;
  std::optional<std::uint64_t> expires_in_days;
  std::optional<std::uint32_t> rate_limit;
  std::optional<std::vector<std::string>> allowed_models;
  std::optional<std::string> description;
  std::optional<std::uint64_t> quota_max_requests;
  std::optional<std::uint64_t> quota_max_input_tokens;
  std::optional<std::uint64_t> quota_max_output_tokens;
};

struct GenerateKeyParams;
// The manager's arguments from a checked request: trimmed name, the given
// permissions, rate limit 100 when absent or 0, normalised models and
// description, the rest as sent.
GenerateKeyParams new_key_params(const GenerateApiKeyArgs& args, std::vector<KeyPermission> permissions);

// A limits change as the front end and the update route describe it: the
// quotas replace the stored ones (absent clears), the rest change only when set.
struct KeyLimitsRequest {
  std::optional<std::uint64_t> quota_max_requests;
  std::optional<std::uint64_t> quota_max_input_tokens;
  std::optional<std::uint64_t> quota_max_output_tokens;
  std::optional<std::uint32_t> rate_limit;
  std::optional<std::int64_t> usage_count_update;
  std::optional<std::int64_t> usage_input_tokens_update;
  std::optional<std::int64_t> usage_output_tokens_update;
  std::optional<std::int64_t> expires_in_days_update;
};

struct KeyLimitsUpdate;
// The manager's arguments: every absent update becomes -1 ("no change").
KeyLimitsUpdate key_limits_update(const KeyLimitsRequest& request);

struct UpdateApiKeyQuotaArgs {
  std::string key_id;
  KeyLimitsRequest limits;
};

// {"key_id", "key"}: the only answer that carries a secret.
Result<nlohmann::ordered_json> generate_api_key(AuthManager& state, const GenerateApiKeyArgs& args);
// The keys as serialize_api_key writes them (never a secret or hash), or the
// store's failure when the table cannot be read.
Result<nlohmann::ordered_json> list_api_keys(AuthManager& state);
// An unknown key id is NotFound "未知 key_id: {}" for these three and the
// limits update.
Result<std::string> revoke_api_key(AuthManager& state, const std::string& key_id);  // "API Key 已撤销"
Result<std::string> rotate_api_key(AuthManager& state, const std::string& key_id);  // the new secret
Result<std::string> delete_api_key(AuthManager& state, const std::string& key_id);  // "API Key 已删除"
// {"remaining", "reset_in_secs"}, or NotFound "未知 key_id: {}".
Result<nlohmann::ordered_json> get_api_key_rate_limit(AuthManager& state, const std::string& key_id);
Result<std::string> update_api_key_quota(AuthManager& state, const UpdateApiKeyQuotaArgs& args);  // "API Key 限制已更新"

}  // namespace norvix
