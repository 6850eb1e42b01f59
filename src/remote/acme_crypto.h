// The key material of ACME (RFC 8555): ECDSA P-256 keys, their PKCS#8 and PEM
// forms, the public JWK and its RFC 7638 thumbprint, ES256 signatures in JWS
// form (the 64-byte r||s, not DER), flattened JWS objects, and the PKCS#10
// request for one DNS name.
//
// AcmeKey owns an OpenSSL key; it is moved, not copied. Its const members may
// be used from several threads at once (OpenSSL keys are safe to share for
// signing). Errors are short English texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace norvix {

// URL-safe base64 without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

class AcmeKey {
 public:
  // A new P-256 key.
  static Result<AcmeKey, std::string> generate();
  // From PKCS#8 DER; refuses any key that is not a P-256 EC private key.
  static Result<AcmeKey, std::string> from_pkcs8_der(std::string_view der);

  std::string pkcs8_der() const;
  // Unencrypted PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
  std::string pkcs8_pem() const;
  // {"crv":"P-256","kty":"EC","x":...,"y":...}: the members in the order RFC
  // 7638 hashes them.
  nlohmann::ordered_json public_jwk() const;
  // base64url SHA-256 of the JWK's canonical text (RFC 7638).
  std::string thumbprint() const;
  // ES256 over the bytes: r||s, 32 bytes each.
  Result<std::string, std::string> sign_es256(std::string_view bytes) const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  explicit AcmeKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// A flattened JWS (RFC 7515 section 7.2.2) over `payload` (empty text: the
// empty payload of a POST-as-GET), with the protected header as given plus
// "alg":"ES256".
Result<nlohmann::ordered_json, std::string> flattened_jws(const AcmeKey& key, nlohmann::ordered_json protected_header,
                                                         std::string_view payload);

// PKCS#10 DER: empty subject, the one DNS name as the only subject alternative
// name, signed with ECDSA-SHA256 by the key.
Result<std::string, std::string> csr_for_domain(const AcmeKey& key, std::string_view domain);

}  // namespace norvix
