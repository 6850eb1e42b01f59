#include "cli/api_key_handlers.h"

#include "base/log.h"
#include "base/log_text.h"
#include "base/text.h"
#include "auth/auth_manager.h"
#include "storage/api_key.h"
#include "cli/api_key_args.h"
#include "cli/json_output.h"
#include "cli/output_check.h"
#include "cli/overload.h"
#include "cli/table_text.h"

namespace norvix::cli {
namespace {

constexpr const char* kTarget = "tarvel::cli::handler";

using Outcome = Status<std::string>;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// A manager failure as the command prints it.
std::string failure(const AppError& e, const std::string& key_id) {
  if (e.kind() == AppError::Kind::NotFound) return "未找到 key_id: " + key_id;
  return e.to_string();
}

// What another program made of a new key whose take-back found it changed,
// read back from the table; ends ready for the key id.
std::string changed_meanwhile(AuthManager& auth, const APIKey& created) {
  auto now = auth.find_key(created.key_id);
  if (!now) return "该 Key 已被另一程序改动，未删除（无法读回其现状: " + now.error().to_string() + "）: ";
  if (!*now) return "该 Key 已被另一程序删除: ";
  if ((*now)->key_hash != created.key_hash) return "该 Key 已被另一程序轮换（其新密钥有效），未删除: ";
  if ((*now)->status == KeyStatus::Revoked) return "该 Key 已被另一程序撤销，未删除: ";
  return "但该 Key 已被另一程序改动，未删除: ";
}

// After a rotation whose new secret (hash `lost_hash`) reached nobody: the
// advice that is true for the row as it is now; ends ready for the key id.
std::string after_lost_rotation(AuthManager& auth, const std::string& key_id, const std::string& lost_hash) {
  auto now = auth.find_key(key_id);
  if (!now) return "；无法读回该 Key 的现状（" + now.error().to_string() + "），请先用 api-key info 查看: ";
  if (!*now) return "；该 Key 已被另一程序删除，无需再轮换: ";
  if ((*now)->key_hash != lost_hash) return "；该 Key 随后已被另一程序轮换，其新密钥有效，请勿再次轮换: ";
  if ((*now)->status == KeyStatus::Revoked) return "；该 Key 已被另一程序撤销，无需再轮换: ";
  return "，请再次轮换该 Key: ";
}

Outcome create(const ApiKeyCreate& c, AuthManager& auth, std::ostream& out) {
  log::info(kTarget, "创建 API Key: " + loggable_text(c.name));
  auto names = parse_permission_names(c.permissions);
  if (!names) return Err{names.error()};
  GenerateKeyParams params;
  params.name = std::string(trim(c.name));
  for (const auto& name : *names) params.permissions.push_back(*permission_from_name(name));
  if (c.expires) params.expires_in_days = static_cast<std::uint64_t>(*c.expires);
  params.rate_limit = c.rate_limit;
  params.allowed_models = parse_allowed_models(c.models);
  params.description = clean_description(c.description);
  auto key = auth.generate_key(params);
  if (!key) return Err{key.error().to_string()};
  out << "API Key 已写入数据库:\n";
  out << "  key_id: " << key->key_id << "\n";
  out << "  key:    " << key->secret << "\n";
  out << "⚠ 请妥善保存，关闭终端后完整密钥仅可通过轮换再次获得。\n";
  // A key whose secret reached nobody would stay usable by no one but a thief
  // of the terminal's output: it is removed again, unless another program
  // changed it meanwhile (rotated it and handed out that secret, revoked it,
  // changed its limits): that change is kept.
  if (auto lost = unwritten_output(out)) {
    auto undone = auth.take_back_key(key->stored);
    if (!undone) return Err{*lost + "；新 Key 未能删除 (" + key->key_id + "): " + undone.error().to_string()};
    if (!*undone) return Err{*lost + "；密钥未送达，" + changed_meanwhile(auth, key->stored) + key->key_id};
    return Err{*lost + "；密钥未送达，新 Key 已删除: " + key->key_id};
  }
  return {};
}

// The new secret only counts once it was written out. The old one stays
// dead all the same (it is rotated because it may have leaked). What to do
// next depends on the row as it is now, which another program may have
// changed meanwhile.
Outcome rotate(const ApiKeyRotate& c, AuthManager& auth, std::ostream& out) {
  auto secret = auth.rotate_key(c.key_id);
  if (!secret) return Err{failure(secret.error(), c.key_id)};
  out << "新密钥: " << *secret << "\n";
  if (auto lost = unwritten_output(out)) {
    return Err{*lost + "；新密钥未能写出，旧密钥已失效" + after_lost_rotation(auth, c.key_id, hash_api_key(*secret)) +
               c.key_id};
  }
  return {};
}

Outcome list(const ApiKeyList& c, AuthManager& auth, std::ostream& out) {
  const auto read = auth.read_keys();
  if (!read) return Err{read.error().to_string()};
  const std::vector<APIKey>& keys = *read;
  if (c.format == "json") {
    auto array = nlohmann::ordered_json::array();
    for (const auto& k : keys) array.push_back(serialize_api_key(k));
    print_json(out, array);
    return {};
  }
  print_api_key_table(keys, out);
  return {};
}

Outcome info(const ApiKeyInfo& c, AuthManager& auth, std::ostream& out) {
  const auto read = auth.find_key(c.key_id);
  if (!read) return Err{read.error().to_string()};
  const auto& key = *read;
  if (!key) {
    out << "未找到 key_id: " << c.key_id << "\n";
    return {};
  }
  print_json(out, serialize_api_key(*key));
  return {};
}

Outcome test_key(const ApiKeyTest& c, std::ostream& out) {
  out << "向 " << c.endpoint << " 校验 Key 需运行中的 HTTP 服务；CLI 未自动启动服务端点。\n";
  out << "（已收到 key 前缀: " << cut_prefix(c.key, 12) << "…）\n";
  return {};
}

}  // namespace

void print_api_key_table(const std::vector<APIKey>& keys, std::ostream& out) {
  out << pad_right("key_id", 14) << " " << pad_right("name", 24) << " " << pad_right("status", 12) << " "
      << pad_right("rpm", 10) << " models\n";
  out << std::string(90, '-') << "\n";
  for (const auto& k : keys) {
    out << pad_right(cut_text(k.key_id, 14), 14) << " " << pad_right(cut_text(k.name, 24), 24) << " "
        << pad_right(key_status_variant_name(k.status), 12) << " " << pad_right(std::to_string(k.rate_limit), 10)
        << " " << (k.allowed_models.empty() ? std::string("*") : cut_text(joined(k.allowed_models), 40)) << "\n";
  }
}

Status<std::string> run_api_key_command(const ApiKeyCommand& command, CliContext& context, std::ostream& out) {
  AuthManager& auth = *context.auth;
  return std::visit(Overload{
                        [&](const ApiKeyCreate& c) { return create(c, auth, out); },
                        [&](const ApiKeyList& c) { return list(c, auth, out); },
                        [&](const ApiKeyRevoke& c) -> Outcome {
                          if (auto done = auth.revoke_key(c.key_id); !done) return Err{failure(done.error(), c.key_id)};
                          out << "已撤销: " << c.key_id << "\n";
                          return {};
                        },
                        [&](const ApiKeyRotate& c) { return rotate(c, auth, out); },
                        [&](const ApiKeyDelete& c) -> Outcome {
                          // Also removes a row that cannot be read; "deleted" only when a row went.
                          if (auto done = auth.delete_key(c.key_id); !done) return Err{failure(done.error(), c.key_id)};
                          out << "已删除: " << c.key_id << "\n";
                          return {};
                        },
                        [&](const ApiKeyInfo& c) { return info(c, auth, out); },
                        [&](const ApiKeyTest& c) { return test_key(c, out); },
                    },
                    command);
}

}  // namespace norvix::cli
