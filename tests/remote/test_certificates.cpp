/*
 * Builds a P-256 key and a self-signed certificate through OpenSSL and hands both out as PEM text.
 * The key travels between the two steps as PEM and is parsed again for signing, so callers hold no
 * OpenSSL objects.
 */
#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace norvix::test {
namespace {

// Takes ownership of the BIO. The data pointer refers to the BIO's own buffer, so the text is
// copied before the free.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

EVP_PKEY* read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("not a private key");
  return key;
}

}  // namespace

std::string make_key_pem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(key);
  return bio_text(bio);
}

std::string make_certificate_pem(const std::string& key_pem, const CertificateSpec& spec) {
  EVP_PKEY* key = read_key(key_pem);
  X509* cert = X509_new();
  // X.509 versions count from zero: 2 means v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME* name = X509_NAME_new();
  for (const auto& a : spec.name) {
    // A last argument of -1 joins the previous RDN, 0 starts a new one.
    X509_NAME_add_entry_by_txt(name, a.key.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(a.value.c_str()), -1, -1, a.joined ? -1 : 0);
  }
  X509_set_subject_name(cert, name);
  X509_set_issuer_name(cert, name);
  X509_NAME_free(name);
  // Counting back from the end keeps the dates in order even for an expired certificate.
  ASN1_TIME_set(X509_getm_notBefore(cert), spec.not_after - 30 * 86'400);
  ASN1_TIME_set(X509_getm_notAfter(cert), spec.not_after);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::string san = "DNS:" + spec.dns_name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above.
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  X509_free(cert);
  EVP_PKEY_free(key);
  return bio_text(bio);
}

}  // namespace norvix::test
