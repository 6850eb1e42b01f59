// An ACME client (RFC 8555) over libcurl: the directory, fresh nonces from
// Replay-Nonce, signed POSTs (flattened JWS, ES256) retried on badNonce with
// the nonce of the refusal a bounded number of times, and the account, order,
// authorization, challenge, finalize and certificate exchanges the HTTP-01
// issuance needs. Only https URLs are used, verified against the system roots
// plus the settings' extra CA file; every request has the settings' time-outs.
//
// One client serves one thread at a time and blocks in libcurl (run it on the
// blocking pool). Errors are English texts (a problem document gives its
// type and detail); callers wrap them in their step's message.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "remote/acme_crypto.h"
#include "remote/remote_settings.h"

namespace norvix {

// How many times one signed request is sent again after a badNonce refusal.
inline constexpr int kAcmeBadNonceRetries = 15;
// The longest Retry-After the client honours; longer ones are cut to this.
inline constexpr std::chrono::seconds kAcmeMaxRetryAfter{10};

struct AcmeDirectory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::optional<std::string> new_authz;
  std::string revoke_cert;
  std::string key_change;
};

struct AcmeOrder {
  std::string url;
  std::string status;  // "pending", "ready", "processing", "valid", "invalid"
  std::vector<std::string> authorizations;
  std::string finalize;
  std::optional<std::string> certificate;
  // The server's Retry-After, bounded by kAcmeMaxRetryAfter.
  std::optional<std::chrono::seconds> retry_after;
};

struct AcmeChallenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
};

struct AcmeAuthorization {
  std::string status;  // "pending", "valid", "invalid", "revoked", "expired", ...
  std::string identifier;
  std::vector<AcmeChallenge> challenges;
};

// A Retry-After value as a bounded wait: delay-seconds, or an HTTP date
// against `now`; nullopt when absent or unreadable.
std::optional<std::chrono::seconds> bounded_retry_after(std::string_view header,
                                                        std::chrono::system_clock::time_point now);

class AcmeClient {
 public:
  // Reads the directory (an https URL). The account key signs every request;
  // `account_url` (the JWS "kid") is set when the account is known. Requests
  // end by `deadline` (see set_deadline).
  static Result<AcmeClient, std::string> open(
      const RemoteSettings& settings, std::string directory_url, AcmeKey account_key,
      std::optional<std::string> account_url,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // From endpoint URLs already known (a stored account), without asking for
  // the directory; `directory_url` may then be empty.
  static AcmeClient restore(const RemoteSettings& settings, std::string directory_url, AcmeDirectory directory,
                            AcmeKey account_key, std::optional<std::string> account_url);
  AcmeClient(AcmeClient&&) noexcept;
  AcmeClient& operator=(AcmeClient&&) noexcept;
  ~AcmeClient();

  // Each later request's time-out is cut to what is left before `deadline`;
  // once it has passed, requests fail without being sent.
  void set_deadline(std::chrono::steady_clock::time_point deadline);

  const AcmeDirectory& directory() const;
  const std::string& directory_url() const;
  const AcmeKey& account_key() const;
  const std::optional<std::string>& account_url() const;

  // Creates the account (terms agreed, contact "mailto:{email}") and keeps its URL.
  Result<std::string, std::string> new_account(std::string_view email);
  Result<AcmeOrder, std::string> new_order(std::string_view domain);
  Result<AcmeOrder, std::string> fetch_order(const std::string& url);
  Result<AcmeAuthorization, std::string> fetch_authorization(const std::string& url);
  // Tells the server the challenge may be validated now.
  Status<std::string> respond_to_challenge(const std::string& url);
  Result<AcmeOrder, std::string> finalize(const AcmeOrder& order, std::string_view csr_der);
  // The certificate chain as PEM text, exactly as delivered.
  Result<std::string, std::string> fetch_certificate(const std::string& url);

  // token "." thumbprint of the account key (RFC 8555 section 8.1).
  std::string key_authorization(std::string_view token) const;

 private:
  struct Impl;
  explicit AcmeClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvix
