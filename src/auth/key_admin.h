// The key-administration API (/api/v1/keys...) without the HTTP transport:
// each handler takes the server's optional AuthManager, the request's
// "authorization" header value, the decoded path key id and the parsed body,
// and answers a JSON reply or an API error. The HTTP router only extracts
// those pieces and writes the answer. Also the strict body readers.
// Safe from any thread; blocking like the manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "auth/api_error.h"
#include "storage/api_key.h"
#include "auth/key_commands.h"
#include "auth/auth_manager.h"

namespace norvix {

class AuthManager;

// The body of POST /api/v1/keys carries the same fields as the desktop command.
using CreateApiKeyBody = GenerateApiKeyArgs;

// The body of PUT /api/v1/keys/:key_id carries the same fields as the command.
using UpdateApiKeyBody = KeyLimitsRequest;

// Body readers: other members are ignored; a member of the wrong type or out
// of range fails with a text naming it (the HTTP layer answers 422 with it).
Result<CreateApiKeyBody, std::string> parse_create_api_key_body(const nlohmann::json& body);
Result<UpdateApiKeyBody, std::string> parse_update_api_key_body(const nlohmann::json& body);

// One key as the routes show it: every field but key_hash and key, in
// declaration order, absent optionals as null.
nlohmann::ordered_json api_key_admin_view(const APIKey& key);

using AdminReply = Result<nlohmann::ordered_json, ApiErrorInfo>;
using Authorization = std::optional<std::string_view>;

// What the create handler makes of its body before it looks at the caller:
// the body's own refusal (a blank name, a zero quota, an unknown permission),
// else the new key's normalised fields and the refusal of their bounds, if
// any. Pure, and linear in the body, so a server reads it where it reads the
// body; the handler answers the caller's refusals first.
struct NewKeyRequest {
  std::optional<ApiErrorInfo> refusal;
  GenerateKeyParams params;
  std::optional<ApiErrorInfo> fields_refusal;
};
NewKeyRequest read_new_key(const CreateApiKeyBody& body);

AdminReply list_keys_handler(AuthManager* manager, Authorization auth);
AdminReply create_key_handler(AuthManager* manager, Authorization auth, const NewKeyRequest& request);
AdminReply create_key_handler(AuthManager* manager, Authorization auth, const CreateApiKeyBody& body);
AdminReply get_key_handler(AuthManager* manager, Authorization auth, std::string_view key_id);
AdminReply update_key_handler(AuthManager* manager, Authorization auth, std::string_view key_id,
                              const UpdateApiKeyBody& body);
AdminReply delete_key_handler(AuthManager* manager, Authorization auth, std::string_view key_id);
AdminReply revoke_key_handler(AuthManager* manager, Authorization auth, std::string_view key_id);
AdminReply rotate_key_handler(AuthManager* manager, Authorization auth, std::string_view key_id);

}  // namespace norvix
