/*
 * Keeps an ACME account in a JSON file and turns it back into a client that can sign requests.
 * open_acme_account is the entry: it reads and parses a stored file, rebuilds the key and opens a
 * client on it, or else generates a key, registers it with the CA and writes the result through
 * acme_account_text. The parsing helpers throw std::invalid_argument, which parse_acme_account
 * turns into an error value. kRequiredUrls drives both reading and writing of the endpoints, so
 * the two stay in step.
 */
#include "remote/acme_account.h"

#include <array>

#include "base/json_bounded.h"
#include "platform/replace_file.h"
#include "platform/small_file.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxAccountFileBytes = 64u << 10;

// With `required` set, a call that returns holds a value, because absent and null both throw;
// callers rely on this when they dereference the result at once. A value of another type throws in
// either mode, so a numeric "directory" is an error and not an absent one.
std::optional<std::string> text_or_null(const nlohmann::json& doc, const char* key, bool required) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    if (required) throw std::invalid_argument(std::string(key) + " is missing");
    return std::nullopt;
  }
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return it->get<std::string>();
}

// The directory's endpoint members, in the file's order.
using UrlMember = std::pair<const char*, std::string AcmeDirectory::*>;
constexpr std::array<UrlMember, 5> kRequiredUrls = {{
    {"newNonce", &AcmeDirectory::new_nonce},
    {"newAccount", &AcmeDirectory::new_account},
    {"newOrder", &AcmeDirectory::new_order},
    {"revokeCert", &AcmeDirectory::revoke_cert},
    {"keyChange", &AcmeDirectory::key_change},
}};

AcmeDirectory read_urls(const nlohmann::json& urls) {
  if (!urls.is_object()) throw std::invalid_argument("urls is not an object");
  AcmeDirectory d;
  for (const auto& [key, member] : kRequiredUrls) d.*member = *text_or_null(urls, key, true);
  d.new_authz = text_or_null(urls, "newAuthz", false);
  return d;
}

Result<AcmeAccountFile, std::string> read_account_file(const fs::path& path) {
  auto text = platform::read_small_file(path, kMaxAccountFileBytes);
  if (!text) {
    if (text.error().fault == platform::SmallFileFault::TooLarge) return Err(path.string() + " is too large");
    return Err("reading " + path.string() + ": " + text.error().message);
  }
  return parse_acme_account(*text);
}

}  // namespace

fs::path acme_account_path(const fs::path& data_dir) { return data_dir / "remote_ssl" / "acme_account.json"; }

std::string acme_account_text(const AcmeAccountFile& account) {
  nlohmann::ordered_json j;
  j["id"] = account.id;
  j["key_pkcs8"] = account.key_pkcs8;
  j["directory"] = account.directory ? nlohmann::ordered_json(*account.directory) : nlohmann::ordered_json(nullptr);
  if (account.urls) {
    nlohmann::ordered_json urls;
    for (const auto& [key, member] : kRequiredUrls) {
      // newAuthz is optional and so not in the table; it is slipped in before revokeCert to give
      // the order newNonce, newAccount, newOrder, newAuthz, revokeCert, keyChange. An absent one
      // is written as null, which read_urls takes back as nullopt.
      if (std::string_view(key) == "revokeCert") {
        urls["newAuthz"] = account.urls->new_authz ? nlohmann::ordered_json(*account.urls->new_authz) : nullptr;
      }
      urls[key] = (*account.urls).*member;
    }
    j["urls"] = std::move(urls);
  }
  return j.dump(2);
}

Result<AcmeAccountFile, std::string> parse_acme_account(std::string_view text) {
  auto doc = try_parse_json_bounded(text);
  if (!doc || !doc->is_object()) return Err(std::string("account file is not a JSON object"));
  try {
    AcmeAccountFile account;
    account.id = *text_or_null(*doc, "id", true);
    account.key_pkcs8 = *text_or_null(*doc, "key_pkcs8", true);
    account.directory = text_or_null(*doc, "directory", false);
    if (auto urls = doc->find("urls"); urls != doc->end() && !urls->is_null()) account.urls = read_urls(*urls);
    return account;
  } catch (const std::invalid_argument& e) {
    return Err("account file: " + std::string(e.what()));
  }
}

Status<std::string> write_private_file(const fs::path& path, std::string_view bytes) {
  return platform::replace_file(path, bytes, 0600);
}

Result<AcmeClient, std::string> open_acme_account(const RemoteSettings& settings, const fs::path& data_dir,
                                                  const std::string& directory_url, std::string_view email,
                                                  std::chrono::steady_clock::time_point deadline) {
  const fs::path path = acme_account_path(data_dir);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto stored = read_account_file(path);
    // An unreadable or malformed file ends the call here instead of leading to a new account, so
    // the stored key is not overwritten.
    if (!stored) return Err(stored.error());
    if (!stored->directory || *stored->directory == directory_url) {
      auto der = base64url_decode(stored->key_pkcs8);
      if (!der) return Err(std::string("account file: key_pkcs8 is not base64url"));
      auto key = AcmeKey::from_pkcs8_der(*der);
      if (!key) return Err("account file: " + key.error());
      // A file with a directory has its endpoints fetched anew and its stored urls ignored. Those
      // serve the files without one, through restore, which makes no request and takes no
      // deadline, hence the set_deadline call.
      if (stored->directory) {
        return AcmeClient::open(settings, *stored->directory, std::move(key).value(), stored->id, deadline);
      }
      if (!stored->urls) return Err(std::string("account file names neither directory nor urls"));
      AcmeClient client = AcmeClient::restore(settings, "", *stored->urls, std::move(key).value(), stored->id);
      client.set_deadline(deadline);
      return client;
    }
    // Another CA's account: the directory chosen now decides, a new account replaces the file.
  }
  auto key = AcmeKey::generate();
  if (!key) return Err(key.error());
  auto client = AcmeClient::open(settings, directory_url, std::move(key).value(), std::nullopt, deadline);
  if (!client) return Err(client.error());
  auto id = client->new_account(email);
  if (!id) return Err(id.error());
  // The key was moved into the client, so it is read back from there. The record is built once the
  // CA has given an account URL, so a failed registration leaves an old file as it was.
  const AcmeAccountFile account{*id, base64url_encode(client->account_key().pkcs8_der()), directory_url,
                                client->directory()};
  // create_directories returns false for a directory that is already there, so ec is what tells
  // success.
  fs::create_directories(path.parent_path(), ec);
  // A failed store keeps the issuance going with the account in memory.
  if (!ec) (void)write_private_file(path, acme_account_text(account));
  return client;
}

}  // namespace norvix
