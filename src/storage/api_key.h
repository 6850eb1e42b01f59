// APIKey: one API key record, its status and permission enumerations, the
// secret and hash formats, and the JSON codecs used by the command line, the
// store's row mapping and the legacy key-file import.
//
// Plain value types and pure functions; safe from any thread. A record kept by
// the key manager or read from the store never holds the plain secret (`key`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace norvix {

enum class KeyStatus : std::uint8_t { Active, Suspended, Revoked, Expired };

enum class KeyPermission : std::uint8_t {
  Inference,
  ModelManagement,
  Training,
  CacheManagement,
  SystemConfig,
  FullAccess,
};

struct APIKey {
  std::string key_id;
  std::string key_hash;  // SHA-256 of the secret, 64 lower-case hex digits
  std::optional<std::string> key;  // plain secret, only in a fresh create/rotate answer
  std::string name;
  std::vector<KeyPermission> permissions;
  KeyStatus status = KeyStatus::Active;
  std::int64_t created_at = 0;  // Unix seconds
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> last_used;
  std::uint64_t usage_count = 0;
  std::uint32_t rate_limit = 0;
  std::vector<std::string> allowed_models;  // empty: every model
  std::optional<std::uint64_t> quota_max_requests;
  std::optional<std::uint64_t> quota_max_input_tokens;
  std::optional<std::uint64_t> quota_max_output_tokens;
  std::uint64_t usage_input_tokens = 0;
  std::uint64_t usage_output_tokens = 0;
  std::optional<std::int64_t> updated_at;
  std::optional<std::string> description;

  bool operator==(const APIKey&) const = default;
};

// Stored key rows that cannot be used, by key id: why (the store's label and
// message, cut and escaped for a log line).
using DamagedKeyRows = std::map<std::string, std::string>;

std::string_view key_status_text(KeyStatus s);          // "active", ...
std::string_view key_status_variant_name(KeyStatus s);  // "Active", ...
// Exact lower-case text; nullopt for anything else.
std::optional<KeyStatus> key_status_from_text(std::string_view text);
std::string_view permission_name(KeyPermission p);

// true when `granted` holds `required` or full access.
bool has_permission(const std::vector<KeyPermission>& granted, KeyPermission required);

// "sk-" + 32 lower-case hex digits (a fresh random version-4 UUID, no hyphens).
std::string generate_api_key_secret();
// 32 lower-case hex digits of an independent random version-4 UUID.
std::string generate_api_key_id();
// SHA-256 of the UTF-8 bytes of the secret as 64 lower-case hex digits.
std::string hash_api_key(std::string_view secret);

// JSON form for printing: "key" only when present; absent optionals as null;
// key_hash never written. Stored text that is not valid UTF-8 is written with
// U+FFFD in place of the bad bytes, so dumping the result never throws.
nlohmann::ordered_json serialize_api_key(const APIKey& key);

// The member name ("name", "description" or "allowed_models") of the first
// text of a new key that is not valid UTF-8; nullopt when all are.
std::optional<std::string_view> invalid_utf8_key_text(std::string_view name, const std::optional<std::string>& description,
                                                      const std::vector<std::string>& allowed_models);

Result<KeyPermission, std::string> permission_from_name(std::string_view name);
// A JSON array of names, or of one-entry objects {"<name>": null}.
Result<std::vector<KeyPermission>, std::string> parse_permissions_json(std::string_view text);
Result<std::vector<KeyPermission>, std::string> permissions_from_json(const nlohmann::json& value);
// Compact JSON array of the names, in the list's order.
std::string permissions_to_json(const std::vector<KeyPermission>& permissions);
// "active" or {"active": null}; anything else is an error listing the four names.
Result<KeyStatus, std::string> deserialize_key_status(const nlohmann::json& value);
// The JSON form (object with the 18 member names, or an array of the values in
// that order); key_hash is left empty.
Result<APIKey, std::string> api_key_from_json(const nlohmann::json& value);

}  // namespace norvix
