/*
 * Answers the key-administration routes by turning JSON bodies into typed requests and calling
 * AuthManager. The parse functions read members through BodyReader, and read_new_key then
 * normalises and checks a create request. Each handler runs inside gated, which admits the caller
 * before the handler's own checks and its manager call. Handlers that create, update or rotate a
 * key also compare the caller's permissions with those of the key concerned. Failures leave as
 * ApiErrorInfo through manager_error and field_error. Nothing is kept between calls here; the
 * stored keys are reached through the manager.
 */
#include "auth/key_admin.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "auth/auth_manager.h"
#include "auth/key_commands.h"
#include "auth/key_fields.h"
#include "auth/key_verification.h"

namespace norvix {
namespace {

// Reads typed members of a request body, remembering the first failure.
struct BodyReader {
  // Held by reference, so the parsed body must outlive the reader. The values handed out are
  // copies and do not depend on it.
  const nlohmann::json& body;
  std::string error;

  // A null member counts as absent, so for the readers below {"rate_limit": null} and {} give the
  // same empty optional and no error.
  const nlohmann::json* member(const char* name) {
    auto it = body.find(name);
    return it == body.end() || it->is_null() ? nullptr : &*it;
  }
  // The first failure wins. The parse functions keep reading after one, so the order of their
  // calls decides which field is reported when several are wrong.
  void fail(const char* name, std::string_view what) {
    if (error.empty()) {
      error = std::string(name) + ": " + std::string(what);
    }
  }
  // An empty result means absent or refused; only `error` tells the two apart, so callers must
  // check it before using the values. Numbers such as -1 and 5.0 are refused, because the JSON
  // library does not hold them as unsigned integers. The "(u32)" hint appears only when a smaller
  // maximum was asked for.
  std::optional<std::uint64_t> u64(const char* name, std::uint64_t max = UINT64_MAX) {
    const auto* v = member(name);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
      fail(name, "invalid value, expected an unsigned integer" + std::string(max == UINT64_MAX ? "" : " (u32)"));
      return std::nullopt;
    }
    return v->get<std::uint64_t>();
  }
  std::optional<std::int64_t> i64(const char* name) {
    const auto* v = member(name);
    if (v == nullptr) return std::nullopt;
    // The library stores non-negative integers as unsigned, and is_number_integer accepts those
    // too. The second test stops values that would wrap to negative in the conversion:
    // 9223372036854775808 is one above INT64_MAX and is refused.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      fail(name, "invalid value, expected a signed 64-bit integer");
      return std::nullopt;
    }
    return v->get<std::int64_t>();
  }
  std::optional<std::string> text(const char* name) {
    const auto* v = member(name);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) {
      fail(name, "invalid type, expected a string");
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  std::optional<std::vector<std::string>> texts(const char* name) {
    const auto* v = member(name);
    if (v == nullptr) return std::nullopt;
    // One wrong element refuses the whole list, so ["a", 1] fails. An empty array passes and gives
    // an empty vector, which is distinct from an absent member.
    if (!v->is_array() || !std::all_of(v->begin(), v->end(), [](const auto& e) { return e.is_string(); })) {
      fail(name, "invalid type, expected a sequence of strings");
      return std::nullopt;
    }
    return v->get<std::vector<std::string>>();
  }
  std::optional<std::uint32_t> u32(const char* name) {
    auto v = u64(name, UINT32_MAX);
    if (!v) return std::nullopt;
    // The cast cannot lose bits, since u64 has already refused anything above UINT32_MAX.
    return static_cast<std::uint32_t>(*v);
  }
};

// The members of the key routes' bodies. A refusal whose message begins with
// one of them ("name must be non-empty"), or with an article and one of them
// ("an allowed_models entry is too long"), names it in `param`.
constexpr std::array<std::string_view, 12> kKeyFields = {
    "name",           "description",          "allowed_models",         "permissions",
    "expires_in_days", "quota_max_requests",  "quota_max_input_tokens", "quota_max_output_tokens",
    "rate_limit",     "key_id",               "usage_count_update",     "expires_in_days_update"};

// Finds the field from the message text itself, so rewording a message can change `param`. "an
// allowed_models entry is too long" loses "an ", is cut at the next space and yields
// "allowed_models". A first word outside kKeyFields leaves `param` absent.
ApiErrorInfo field_error(std::string message) {
  std::string_view head = message;
  for (std::string_view article : {"a ", "an "}) {
    if (head.starts_with(article)) head.remove_prefix(article.size());
  }
  head = head.substr(0, head.find_first_of(" :"));
  std::optional<std::string> param;
  // `head` is a view into `message`, so the name is copied out here before the message is moved
  // below.
  if (std::find(kKeyFields.begin(), kKeyFields.end(), head) != kKeyFields.end()) param = std::string(head);
  return invalid_request_error(std::move(message), std::move(param));
}

// A manager failure as the routes answer it: an unknown key is 404, a
// database held by another program 503 (worth a retry), a failing store 500,
// and what the request itself got wrong 400.
ApiErrorInfo manager_error(const AppError& e, std::string_view key_id) {
  // `key_id` is used for NotFound alone; calls that concern no existing key pass an empty one. The
  // remaining kinds go through field_error, so a manager message that begins with a field name
  // also gets its `param`.
  switch (e.kind()) {
    case AppError::Kind::NotFound:
      return unknown_key_id_error(key_id);
    case AppError::Kind::Timeout:
      return store_busy_error(e.message());
    case AppError::Kind::IoError:
      return store_failed_error(e.message());
    default:
      return field_error(e.message());
  }
}

nlohmann::ordered_json ok_reply(nlohmann::json sorted) {
  // Replies built as maps keep their members in ascending byte order.
  return nlohmann::ordered_json::parse(sorted.dump());
}

// `fn` receives the manager and the caller's key.
template <class Fn>
AdminReply gated(AuthManager* manager, Authorization auth, Fn&& fn) {
  // `fn` runs only once both steps succeed, and it runs before this function returns. That is why
  // the handlers' lambdas may capture their arguments by reference. The principal lives in this
  // frame, so `fn` must not keep the reference it receives.
  auto principal = authorize_key_admin_request(manager, auth);
  if (!principal) return Err{std::move(principal).error()};
  auto m = require_auth_manager(manager);
  if (!m) return Err{std::move(m).error()};
  return fn(**m, *principal);
}

// A caller hands out only what it holds: a new key's permissions, and the
// secret or the limits of an existing key, must be within the caller's own.
std::optional<ApiErrorInfo> grant_refusal(const APIKey& caller, const std::vector<KeyPermission>& wanted) {
  // Collects every missing permission instead of stopping at the first, so one answer tells the
  // caller all it lacks. An empty `wanted` list is never refused.
  std::string missing;
  for (KeyPermission p : wanted) {
    if (has_permission(caller.permissions, p)) continue;
    if (!missing.empty()) missing += ", ";
    missing += permission_name(p);
  }
  if (missing.empty()) return std::nullopt;
  return permission_error("Insufficient permissions: this key cannot grant " + missing);
}

// Key `id` as stored now: an unknown id is the route's 404, a table that
// cannot be read its 500.
Result<APIKey, ApiErrorInfo> existing_key(AuthManager& m, const std::string& id) {
  // Two layers to unwrap: the outer result fails when the lookup itself failed, the inner one is
  // empty when the lookup worked but found no such key.
  auto key = m.find_key(id);
  if (!key) return Err{manager_error(key.error(), id)};
  if (!*key) return Err{unknown_key_id_error(id)};
  return std::move(**key);
}

// The refusal for acting on key `id` as `caller` (see grant_refusal), or
// existing_key's.
std::optional<ApiErrorInfo> key_refusal(AuthManager& m, const APIKey& caller, const std::string& id) {
  // The key is read first because its stored permissions are what the caller must hold. An unknown
  // id therefore answers 404 before any permission refusal.
  auto key = existing_key(m, id);
  if (!key) return std::move(key).error();
  return grant_refusal(caller, key->permissions);
}

}  // namespace

Result<CreateApiKeyBody, std::string> parse_create_api_key_body(const nlohmann::json& body) {
  if (!body.is_object()) return Err{std::string("expected an object")};
  BodyReader r{body, {}};
  CreateApiKeyBody out;
  // `text` returns empty both for a missing name and for one of the wrong type. The latter has
  // already set `error`, so the branch below is left with an absent or null name.
  if (auto name = r.text("name")) {
    out.name = *name;
  } else if (r.error.empty()) {
    r.fail("name", "missing field `name`");
  }
  out.description = r.text("description");
  out.expires_in_days = r.u64("expires_in_days");
  out.rate_limit = r.u32("rate_limit");
  out.allowed_models = r.texts("allowed_models");
  // The reader treats null as absent, so a null list has to be caught separately. `contains` must
  // come first: indexing a const object with a missing name is undefined in the JSON library.
  if (body.contains("permissions") && body["permissions"].is_null()) {
    r.fail("permissions", "invalid type: null, expected a sequence");
  }
  // An absent list becomes an empty one here, which normalize_permission_names later turns into
  // [inference].
  out.permissions = r.texts("permissions").value_or(std::vector<std::string>{});
  out.quota_max_requests = r.u64("quota_max_requests");
  out.quota_max_input_tokens = r.u64("quota_max_input_tokens");
  out.quota_max_output_tokens = r.u64("quota_max_output_tokens");
  if (!r.error.empty()) return Err{r.error};
  return out;
}

Result<UpdateApiKeyBody, std::string> parse_update_api_key_body(const nlohmann::json& body) {
  // Needed because looking up a member in a non-object finds nothing. Without this check a body
  // such as [] would read as an update with every member absent, quotas included.
  if (!body.is_object()) return Err{std::string("expected an object")};
  BodyReader r{body, {}};
  UpdateApiKeyBody out;
  // Absent and null quotas stay empty and are passed on that way, so a client that wants to keep a
  // quota has to send it again with each update.
  out.quota_max_requests = r.u64("quota_max_requests");
  out.quota_max_input_tokens = r.u64("quota_max_input_tokens");
  out.quota_max_output_tokens = r.u64("quota_max_output_tokens");
  out.rate_limit = r.u32("rate_limit");
  out.usage_count_update = r.i64("usage_count_update");
  out.usage_input_tokens_update = r.i64("usage_input_tokens_update");
  out.usage_output_tokens_update = r.i64("usage_output_tokens_update");
  out.expires_in_days_update = r.i64("expires_in_days_update");
  if (!r.error.empty()) return Err{r.error};
  return out;
}

nlohmann::ordered_json api_key_admin_view(const APIKey& key) {
  APIKey copy = key;
  // The secret is removed from a copy, so the caller's key stays intact.
  copy.key.reset();
  return serialize_api_key(copy);  // the same members in the same order, never the hash
}

AdminReply list_keys_handler(AuthManager* manager, Authorization auth) {
  return gated(manager, auth, [](AuthManager& m, const APIKey&) -> AdminReply {
    auto read = m.read_keys();
    if (!read) return Err{manager_error(read.error(), "")};
    std::vector<APIKey>& keys = *read;
    // Sorting by id in byte order makes the reply independent of the order in which the manager
    // returns the keys.
    std::sort(keys.begin(), keys.end(), [](const APIKey& a, const APIKey& b) { return a.key_id < b.key_id; });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const APIKey& k : keys) out.push_back(api_key_admin_view(k));
    return out;
  });
}

NewKeyRequest read_new_key(const CreateApiKeyBody& body) {
  NewKeyRequest out;
  // Moves `out` away, so each use must be followed by a return, as below.
  auto refuse = [&](ApiErrorInfo e) {
    out.refusal = std::move(e);
    return std::move(out);
  };
  if (trim(body.name).empty()) return refuse(field_error("name must be non-empty"));
  // An empty optional never equals 0, so an omitted quota passes and only an explicit 0 is
  // refused.
  if (body.quota_max_requests == 0u) return refuse(field_error("quota_max_requests must be > 0 or omitted"));
  if (body.quota_max_input_tokens == 0u) return refuse(field_error("quota_max_input_tokens must be > 0 or omitted"));
  if (body.quota_max_output_tokens == 0u) {
    return refuse(field_error("quota_max_output_tokens must be > 0 or omitted"));
  }
  auto permissions = normalize_permission_names(body.permissions);
  // The message starts with "unknown", from which field_error could not find the field, so `param`
  // is given directly.
  if (!permissions) return refuse(invalid_request_error("unknown permission: " + permissions.error(), "permissions"));
  out.params = new_key_params(body, std::move(*permissions));
  // The bounds are checked on the normalised values, so surrounding blanks in a name do not count.
  // The refusal is stored apart from `refusal` and `params` stays filled, because the create
  // handler still needs the permissions.
  if (auto refused = key_fields_refusal(out.params.name, out.params.description, out.params.allowed_models)) {
    out.fields_refusal = field_error(std::move(*refused));
  }
  return out;
}

AdminReply create_key_handler(AuthManager* manager, Authorization auth, const NewKeyRequest& request) {
  return gated(manager, auth, [&](AuthManager& m, const APIKey& caller) -> AdminReply {
    // The order matters. When `refusal` is set, `params` was never filled and must not be used.
    // The caller's permissions come next, and only then the bounds of the fields.
    if (request.refusal) return Err{*request.refusal};
    if (auto refused = grant_refusal(caller, request.params.permissions)) return Err{std::move(*refused)};
    if (request.fields_refusal) return Err{*request.fields_refusal};
    auto created = m.generate_key(request.params);
    if (!created) return Err{manager_error(created.error(), "")};
    return ok_reply({{"key", created->secret},
                     {"key_id", created->key_id},
                     {"warning", "Store the key securely; it cannot be retrieved again."}});
  });
}

AdminReply create_key_handler(AuthManager* manager, Authorization auth, const CreateApiKeyBody& body) {
  // The body is read before the caller is authorised, but a refusal found there is only recorded
  // in the request, so the caller's own refusal is still answered first.
  return create_key_handler(manager, auth, read_new_key(body));
}

AdminReply get_key_handler(AuthManager* manager, Authorization auth, std::string_view key_id) {
  return gated(manager, auth, [&](AuthManager& m, const APIKey&) -> AdminReply {
    const std::string id(trim(key_id));
    auto key = existing_key(m, id);
    if (!key) return Err{std::move(key).error()};
    return api_key_admin_view(*key);
  });
}

AdminReply update_key_handler(AuthManager* manager, Authorization auth, std::string_view key_id,
                              const UpdateApiKeyBody& body) {
  return gated(manager, auth, [&](AuthManager& m, const APIKey& caller) -> AdminReply {
    const std::string id(trim(key_id));
    if (id.empty()) return Err{field_error("key_id must be non-empty")};
    // The message begins with "quota", which is not a known field, so this answer carries no
    // `param`; it does not say which of the three was 0.
    if (body.quota_max_requests == 0u || body.quota_max_input_tokens == 0u || body.quota_max_output_tokens == 0u) {
      return Err{field_error("quota fields must be > 0 or omitted (null) for unlimited")};
    }
    if (auto refused = key_refusal(m, caller, id)) return Err{std::move(*refused)};
    // A copy, since the rate limit may be cleared below while `body` is const.
    KeyLimitsRequest request = body;
    if (request.rate_limit == 0u) request.rate_limit.reset();  // 0 means "no change" here
    const KeyLimitsUpdate u = key_limits_update(request);
    auto updated = m.update_key_limits(id, u);
    if (!updated) return Err{manager_error(updated.error(), id)};
    // Read again after the change, so the reply shows the key as stored and not an echo of the
    // request. If the key has gone in the meantime, the answer is 404.
    auto key = existing_key(m, id);
    if (!key) return Err{std::move(key).error()};
    // Converting to the sorted JSON type puts the nested key's members in byte order as well,
    // unlike the list and get replies, which keep declaration order.
    nlohmann::json view = nlohmann::json::parse(api_key_admin_view(*key).dump());
    return ok_reply({{"key", std::move(view)}, {"ok", true}});
  });
}

AdminReply delete_key_handler(AuthManager* manager, Authorization auth, std::string_view key_id) {
  return gated(manager, auth, [&](AuthManager& m, const APIKey&) -> AdminReply {
    const std::string id(trim(key_id));
    // Looked up for its existence alone; the key's permissions are not compared with the caller's,
    // as deleting hands nothing out.
    if (auto key = existing_key(m, id); !key) return Err{std::move(key).error()};
    auto r = m.delete_key(id);
    if (!r) return Err{manager_error(r.error(), id)};
    return ok_reply({{"deleted", true}, {"key_id", id}, {"ok", true}});
  });
}

AdminReply revoke_key_handler(AuthManager* manager, Authorization auth, std::string_view key_id) {
  return gated(manager, auth, [&](AuthManager& m, const APIKey&) -> AdminReply {
    const std::string id(trim(key_id));
    if (auto key = existing_key(m, id); !key) return Err{std::move(key).error()};
    auto r = m.revoke_key(id);
    if (!r) return Err{manager_error(r.error(), id)};
    // The status is fixed text, not read back from the store.
    return ok_reply({{"key_id", id}, {"ok", true}, {"status", "revoked"}});
  });
}

AdminReply rotate_key_handler(AuthManager* manager, Authorization auth, std::string_view key_id) {
  return gated(manager, auth, [&](AuthManager& m, const APIKey& caller) -> AdminReply {
    const std::string id(trim(key_id));
    // Must come before rotate_key: the reply carries a working secret, and a caller must not
    // receive one for permissions it lacks. After the rotation the old secret would already be
    // replaced.
    if (auto refused = key_refusal(m, caller, id)) return Err{std::move(*refused)};
    auto secret = m.rotate_key(id);
    if (!secret) return Err{manager_error(secret.error(), id)};
    return ok_reply({{"key", *secret},
                     {"key_id", id},
                     {"ok", true},
                     {"warning", "Store the new key; the old secret no longer works."}});
  });
}

}  // namespace norvix
