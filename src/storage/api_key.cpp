/*
 * Converts API key records to JSON and back, and makes and hashes new key secrets. Enumerations
 * become text by using their value as an index into the name tables, and come back by a search of
 * the same tables, so table order and enumerator order must stay equal. serialize_api_key writes a
 * record; api_key_from_json reads one through a FieldReader, which collects the first error for a
 * single check at the end. Permission lists and statuses have parsers of their own that can also
 * be called alone. Bad input comes back as text in a Result.
 */
#include "storage/api_key.h"

#include <algorithm>
#include <array>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/json_bounded.h"
#include "base/json_optional.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace norvix {
namespace {

// Indexed by the KeyStatus value: Revoked is 2 and gives "revoked". The status column of the
// api_keys table holds the same texts, so changing one here would make rows already stored
// unreadable.
constexpr std::array<std::string_view, 4> kStatusTexts{"active", "suspended", "revoked", "expired"};
constexpr std::array<std::string_view, 4> kStatusVariants{"Active", "Suspended", "Revoked", "Expired"};
// Indexed by the KeyPermission value and matched exactly, so "Training" is not found. These names
// are also what the permissions_json column holds.
constexpr std::array<std::string_view, 6> kPermissionNames{"inference",       "modelmanagement", "training",
                                                           "cachemanagement", "systemconfig",    "fullaccess"};

// Member names of the JSON form, in order (also the order of the array form).
constexpr std::array<std::string_view, 18> kJsonMembers{
    "key_id",          "key",          "name",
    "permissions",     "status",       "created_at",
    "expires_at",      "last_used",    "usage_count",
    "rate_limit",      "allowed_models", "quota_max_requests",
    "quota_max_input_tokens", "quota_max_output_tokens", "usage_input_tokens",
    "usage_output_tokens",    "updated_at",              "description"};

// Stored text as JSON can write it: a row written by an older build may hold
// bytes that are not UTF-8, and the JSON writers refuse those.
std::string json_text(std::string_view stored) { return is_valid_utf8(stored) ? std::string(stored) : utf8_lossy(stored); }

std::string uuid_hex() {
  // Boost's generator draws every UUID from the operating system's entropy source.
  thread_local boost::uuids::random_generator gen;
  // The text form is 36 characters, 32 digits and four hyphens; the next line leaves the digits.
  std::string s = boost::uuids::to_string(gen());
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

// Reads one member of the JSON form with the value type it must have.
struct FieldReader {
  // A reference, so the JSON value must outlive the reader.
  const nlohmann::json& src;
  bool array_form;
  std::string error;

  // Null means the member is absent; a JSON null comes back as a value, so callers can tell the
  // two apart. In the array form the index is the position: an array of 12 values has no member 12
  // or later, and elements after the 18th are not looked at.
  const nlohmann::json* get(std::size_t index) {
    if (array_form) return index < src.size() ? &src[index] : nullptr;
    auto it = src.find(std::string(kJsonMembers[index]));
    return it == src.end() ? nullptr : &*it;
  }
  // Only the first error is kept, so a "missing field" reported as a consequence of a wrong type
  // does not hide the real cause.
  void fail(std::size_t index, std::string_view what) {
    if (error.empty()) error = std::string(kJsonMembers[index]) + ": " + std::string(what);
  }
  std::string text(std::size_t i) {
    const auto* v = get(i);
    // fail() returns nothing; the comma lets one statement record the error and return a
    // placeholder, which api_key_from_json drops with the whole record.
    if (v == nullptr) return fail(i, "missing field"), "";
    if (!v->is_string()) return fail(i, "expected a string"), "";
    return v->get<std::string>();
  }
  std::optional<std::string> opt_text(std::size_t i) {
    const auto* v = get(i);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail(i, "expected a string or null"), std::nullopt;
    return v->get<std::string>();
  }
  std::optional<std::int64_t> opt_i64(std::size_t i) {
    const auto* v = get(i);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_number_integer()) return fail(i, "expected an integer or null"), std::nullopt;
    // The JSON parser stores non-negative integers as unsigned, so 9223372036854775808 arrives
    // here as a valid integer and would turn negative in the conversion below.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(i, "integer out of range"), std::nullopt;
    }
    return v->get<std::int64_t>();
  }
  std::optional<std::uint64_t> opt_u64(std::size_t i) {
    const auto* v = get(i);
    if (v == nullptr || v->is_null()) return std::nullopt;
    // Parsed -1 is a signed number and 1.0 a floating one, so both are refused here.
    if (!v->is_number_unsigned()) return fail(i, "expected an unsigned integer or null"), std::nullopt;
    return v->get<std::uint64_t>();
  }
  // An absent member is 0 when it is not required. A JSON null is an error either way: opt_u64
  // gives no value and no error for it, and the check below then reports a missing field.
  std::uint64_t u64(std::size_t i, bool required) {
    const auto* v = get(i);
    if (v == nullptr && !required) return 0;
    auto r = opt_u64(i);
    if (!r && error.empty()) fail(i, "missing field");
    return r.value_or(0);
  }
};

}  // namespace

std::string_view key_status_text(KeyStatus s) { return kStatusTexts[static_cast<std::size_t>(s)]; }
std::string_view key_status_variant_name(KeyStatus s) { return kStatusVariants[static_cast<std::size_t>(s)]; }

std::optional<KeyStatus> key_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<KeyStatus>(i);
  }
  return std::nullopt;
}

std::string_view permission_name(KeyPermission p) { return kPermissionNames[static_cast<std::size_t>(p)]; }

// An empty list grants nothing; FullAccess in the list satisfies whichever permission is asked
// for.
bool has_permission(const std::vector<KeyPermission>& granted, KeyPermission required) {
  return std::any_of(granted.begin(), granted.end(),
                     [&](KeyPermission p) { return p == required || p == KeyPermission::FullAccess; });
}

std::string generate_api_key_secret() { return "sk-" + uuid_hex(); }
std::string generate_api_key_id() { return uuid_hex(); }

// The secret is hashed exactly as given, so the "sk-" prefix is part of the input and must be
// there when a key is compared.
std::string hash_api_key(std::string_view secret) { return sha256_hex(secret); }

// Members are added in the order of kJsonMembers, which ordered_json keeps. api_key_from_json can
// read the result back, except that key_hash is lost and replaced text stays replaced.
nlohmann::ordered_json serialize_api_key(const APIKey& key) {
  nlohmann::ordered_json j;
  j["key_id"] = json_text(key.key_id);
  if (key.key) j["key"] = json_text(*key.key);
  j["name"] = json_text(key.name);
  auto perms = nlohmann::ordered_json::array();
  for (KeyPermission p : key.permissions) perms.push_back(permission_name(p));
  j["permissions"] = std::move(perms);
  j["status"] = key_status_text(key.status);
  j["created_at"] = key.created_at;
  j["expires_at"] = json_or_null(key.expires_at);
  j["last_used"] = json_or_null(key.last_used);
  j["usage_count"] = key.usage_count;
  j["rate_limit"] = key.rate_limit;
  auto models = nlohmann::ordered_json::array();
  for (const std::string& m : key.allowed_models) models.push_back(json_text(m));
  j["allowed_models"] = std::move(models);
  j["quota_max_requests"] = json_or_null(key.quota_max_requests);
  j["quota_max_input_tokens"] = json_or_null(key.quota_max_input_tokens);
  j["quota_max_output_tokens"] = json_or_null(key.quota_max_output_tokens);
  j["usage_input_tokens"] = key.usage_input_tokens;
  j["usage_output_tokens"] = key.usage_output_tokens;
  j["updated_at"] = json_or_null(key.updated_at);
  j["description"] = key.description ? nlohmann::ordered_json(json_text(*key.description)) : nlohmann::ordered_json();
  return j;
}

// The views returned point to string literals, so they stay valid after the arguments are gone.
std::optional<std::string_view> invalid_utf8_key_text(std::string_view name, const std::optional<std::string>& description,
                                                      const std::vector<std::string>& allowed_models) {
  if (!is_valid_utf8(name)) return "name";
  if (description && !is_valid_utf8(*description)) return "description";
  for (const std::string& m : allowed_models) {
    if (!is_valid_utf8(m)) return "allowed_models";
  }
  return std::nullopt;
}

Result<KeyPermission, std::string> permission_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPermissionNames.size(); ++i) {
    if (kPermissionNames[i] == name) return static_cast<KeyPermission>(i);
  }
  std::string msg = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < kPermissionNames.size(); ++i) {
    msg += (i ? ", `" : "`") + std::string(kPermissionNames[i]) + "`";
  }
  return Err{msg};
}

// Accepts ["training"] and [{"training": null}] alike. The first bad element fails the whole list;
// an empty list is valid, and order and duplicates are kept.
Result<std::vector<KeyPermission>, std::string> permissions_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return Err{std::string("invalid type: expected a sequence of permissions")};
  std::vector<KeyPermission> out;
  for (const auto& el : value) {
    std::string name;
    if (el.is_string()) {
      name = el.get<std::string>();
    } else if (el.is_object() && el.size() == 1 && el.begin().value().is_null()) {
      name = el.begin().key();
    } else {
      return Err{std::string("invalid type: expected a permission name")};
    }
    auto p = permission_from_name(name);
    if (!p) return Err{std::move(p).error()};
    out.push_back(*p);
  }
  return out;
}

Result<std::vector<KeyPermission>, std::string> parse_permissions_json(std::string_view text) {
  auto value = try_parse_json_bounded(text);
  if (!value) return Err{std::string("invalid JSON in permission list")};
  return permissions_from_json(*value);
}

std::string permissions_to_json(const std::vector<KeyPermission>& permissions) {
  nlohmann::json arr = nlohmann::json::array();
  for (KeyPermission p : permissions) arr.push_back(permission_name(p));
  return arr.dump();
}

Result<KeyStatus, std::string> deserialize_key_status(const nlohmann::json& value) {
  std::optional<KeyStatus> s;
  if (value.is_string()) {
    s = key_status_from_text(value.get<std::string>());
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    s = key_status_from_text(value.begin().key());
  }
  if (!s) return Err{std::string("unknown key status, expected one of `active`, `suspended`, `revoked`, `expired`")};
  return *s;
}

// Reads all members before looking at the error, so the values set after a failure are
// placeholders that never reach the caller.
Result<APIKey, std::string> api_key_from_json(const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) return Err{std::string("invalid type: expected an API key record")};
  FieldReader r{value, value.is_array(), {}};
  APIKey k;
  k.key_id = r.text(0);
  k.key = r.opt_text(1);
  k.name = r.text(2);
  if (const auto* p = r.get(3)) {
    auto perms = permissions_from_json(*p);
    if (!perms) r.fail(3, perms.error());
    else k.permissions = std::move(*perms);
  } else {
    r.fail(3, "missing field");
  }
  if (const auto* s = r.get(4)) {
    auto st = deserialize_key_status(*s);
    if (!st) r.fail(4, st.error());
    else k.status = *st;
  } else {
    r.fail(4, "missing field");
  }
  const auto created = r.opt_i64(5);
  // Also runs after a type error on the same member, where fail() keeps the earlier message.
  if (!created) r.fail(5, "missing field");
  k.created_at = created.value_or(0);
  k.expires_at = r.opt_i64(6);
  k.last_used = r.opt_i64(7);
  k.usage_count = r.u64(8, true);
  const std::uint64_t rate = r.u64(9, true);
  // The cast below would cut 4294967296 to 0; the error recorded here keeps such a record from
  // being returned.
  if (rate > UINT32_MAX) r.fail(9, "integer out of range");
  k.rate_limit = static_cast<std::uint32_t>(rate);
  // An empty array passes the test and stands for every model, so any other shape has to be an
  // error rather than an empty list.
  if (const auto* m = r.get(10); m && m->is_array() &&
                                 std::all_of(m->begin(), m->end(), [](const auto& e) { return e.is_string(); })) {
    k.allowed_models = m->get<std::vector<std::string>>();
  } else {
    r.fail(10, m ? "expected a list of strings" : "missing field");
  }
  k.quota_max_requests = r.opt_u64(11);
  k.quota_max_input_tokens = r.opt_u64(12);
  k.quota_max_output_tokens = r.opt_u64(13);
  // The two token counters may be absent and then start at 0, unlike usage_count above.
  k.usage_input_tokens = r.u64(14, false);
  k.usage_output_tokens = r.u64(15, false);
  k.updated_at = r.opt_i64(16);
  k.description = r.opt_text(17);
  if (!r.error.empty()) return Err{r.error};
  return k;
}

}  // namespace norvix
