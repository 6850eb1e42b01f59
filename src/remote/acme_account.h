// The stored ACME account ("remote_ssl/acme_account.json" in the data
// directory): its URL, its P-256 key as base64url PKCS#8 DER, the directory it
// belongs to and, when known, the directory's endpoint URLs. The file holds a
// private key: it is written to a temporary file created 0600, then renamed.
//
// Plain functions; the caller serialises issuances (one writer at a time).
// Errors are English texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remote/acme_client.h"

namespace norvix {

struct AcmeAccountFile {
  std::string id;  // the account URL
  std::string key_pkcs8;
  std::optional<std::string> directory;
  std::optional<AcmeDirectory> urls;
};

std::filesystem::path acme_account_path(const std::filesystem::path& data_dir);

// Pretty-printed with two-space indentation, keys in the order above; `urls`
// only when present.
std::string acme_account_text(const AcmeAccountFile& account);
Result<AcmeAccountFile, std::string> parse_acme_account(std::string_view text);

// Replaces `path` with `bytes` through platform::replace_file, owner-only (0600)
// from the start.
Status<std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The account an issuance signs with: the stored one when its directory is the
// chosen one (or it names none), else a new account at `directory_url` with the
// contact "mailto:{email}", stored in place of the old file (a failed write
// leaves the account in memory only). Its requests end by `deadline`.
Result<AcmeClient, std::string> open_acme_account(const RemoteSettings& settings,
                                                  const std::filesystem::path& data_dir,
                                                  const std::string& directory_url, std::string_view email,
                                                  std::chrono::steady_clock::time_point deadline =
                                                      std::chrono::steady_clock::time_point::max());

}  // namespace norvix
