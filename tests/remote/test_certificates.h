// Certificates made in-process for the remote-access tests: a P-256 key and
// a certificate signed by itself with a chosen issuer/subject, DNS name and
// end of validity, both as PEM text. Plain functions; any test thread.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace norvix::test {

// One attribute of a distinguished name; `joined` adds it to the previous
// relative name (a multi-valued RDN) instead of starting a new one.
struct NameAttribute {
  std::string key;  // "CN", "O", ...
  std::string value;
  bool joined = false;
};

struct CertificateSpec {
  std::vector<NameAttribute> name = {{"CN", "test"}};
  std::string dns_name = "localhost";
  std::time_t not_after = std::time(nullptr) + 10 * 86'400;
};

// A new P-256 key as unencrypted PKCS#8 PEM.
std::string make_key_pem();
// A certificate for the key (PEM of make_key_pem), signed by that key.
std::string make_certificate_pem(const std::string& key_pem, const CertificateSpec& spec);

}  // namespace norvix::test
