/*
 * Does the cryptography for ACME with OpenSSL: base64url, an ECDSA P-256 key, ES256 signatures,
 * JWS objects and certificate requests. AcmeKey wraps the EVP_PKEY; its public_jwk is also what
 * thumbprint hashes, and its sign_es256 feeds flattened_jws, which joins the encoded header,
 * payload and signature. Failures come back as error texts, built where possible from OpenSSL's
 * error queue, while the key's export methods give an empty string instead.
 */
#include "remote/acme_crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

namespace norvix {
namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kCoordinateBytes = 32;

// The text of OpenSSL's last error (and the queue emptied), or the fallback.
std::string openssl_error(std::string_view what) {
  // Takes the oldest queued entry, then drops the rest so that a later failure does not report
  // them.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(what) + ": " + text.data();
}

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  BnPtr bn(raw);
  std::string out(kCoordinateBytes, '\0');
  // Pads on the left with zeros: a coordinate that happens to fit in 31 bytes must still give 32,
  // or the JWK and the thumbprint would be wrong.
  BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), kCoordinateBytes);
  return out;
}

bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  std::array<char, 64> group{};
  std::size_t len = 0;
  return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &len) == 1 &&
         std::string_view(group.data(), len) == "prime256v1";
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Four characters for three bytes, rounded up, with no padding: 1, 2 and 3 bytes give 2, 3 and 4
  // characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kUrlAlphabet[(v >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes are left, and the missing low bits count as zero. "Ma" is 0x4D 0x61, so v
    // is 0x4D6100 and the 6-bit groups 19, 22 and 4 give "TWE".
    const unsigned v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kUrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // One character over a multiple of four holds 6 bits, too few for a byte. Two or three over are
  // valid, and '=' padding is refused by the alphabet lookup below.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto pos = kUrlAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so every text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

void AcmeKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<AcmeKey, std::string> AcmeKey::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return Err(openssl_error("generating a P-256 key"));
  return AcmeKey(key);
}

Result<AcmeKey, std::string> AcmeKey::from_pkcs8_der(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return Err(openssl_error("reading the PKCS#8 key"));
  EVP_PKEY* raw = EVP_PKCS82PKEY(info);
  // d2i moved p past what it parsed, so p short of the end means trailing bytes.
  const bool whole = p == reinterpret_cast<const unsigned char*>(der.data() + der.size());
  PKCS8_PRIV_KEY_INFO_free(info);
  if (raw == nullptr) return Err(openssl_error("reading the PKCS#8 key"));
  // Wrapped before the two checks below, so that a refusal there frees the key through its owner.
  AcmeKey key(raw);
  if (!whole) return Err(std::string("bytes after the PKCS#8 key"));
  if (!is_p256(raw)) return Err(std::string("the key is not an ECDSA P-256 key"));
  return key;
}

std::string AcmeKey::pkcs8_der() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
  if (info == nullptr) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string AcmeKey::pkcs8_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the text is an unencrypted private key and needs the same
  // care as the DER form.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return bio_text(bio.get());
}

nlohmann::ordered_json AcmeKey::public_jwk() const {
  nlohmann::ordered_json jwk;
  // The order crv, kty, x, y is alphabetical and must stay so, with no member added: thumbprint
  // hashes this object's dump as it stands, and ordered_json keeps insertion order.
  jwk["crv"] = "P-256";
  jwk["kty"] = "EC";
  jwk["x"] = base64url_encode(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X));
  jwk["y"] = base64url_encode(coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
  return jwk;
}

std::string AcmeKey::thumbprint() const {
  // RFC 7638: the required members in lexicographic order, no white space.
  const std::string canonical = public_jwk().dump();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned len = 0;
  EVP_Digest(canonical.data(), canonical.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

Result<std::string, std::string> AcmeKey::sign_es256(std::string_view bytes) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The call with a null output just asks for the largest signature size; the second call below
  // signs and sets len to the real size, which can be smaller.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    return Err(openssl_error("signing"));
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    return Err(openssl_error("signing"));
  }
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return Err(openssl_error("reading the signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // OpenSSL gives a DER sequence of two integers, while JWS wants r and s side by side at a fixed
  // 32 bytes each, 64 in all. Both numbers still belong to sig and are not freed here.
  std::string out(2 * kCoordinateBytes, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, raw, kCoordinateBytes) < 0 || BN_bn2binpad(s, raw + kCoordinateBytes, kCoordinateBytes) < 0) {
    return Err(std::string("signature value out of range"));
  }
  return out;
}

Result<nlohmann::ordered_json, std::string> flattened_jws(const AcmeKey& key, nlohmann::ordered_json protected_header,
                                                         std::string_view payload) {
  nlohmann::ordered_json header;
  header["alg"] = "ES256";
  // alg comes first, then the caller's members in their order; an alg among those would replace
  // the value.
  for (auto& [name, value] : protected_header.items()) header[name] = std::move(value);
  const std::string protected_text = base64url_encode(header.dump());
  const std::string payload_text = base64url_encode(payload);
  // The signature covers the encoded texts, and the very same strings go into the object, so the
  // two cannot differ. An empty payload stays "" and "{}" becomes "e30".
  auto signature = key.sign_es256(protected_text + "." + payload_text);
  if (!signature) return Err(signature.error());
  nlohmann::ordered_json jws;
  jws["protected"] = protected_text;
  jws["payload"] = payload_text;
  jws["signature"] = base64url_encode(*signature);
  return jws;
}

Result<std::string, std::string> csr_for_domain(const AcmeKey& key, std::string_view domain) {
  // The name goes into OpenSSL's configuration syntax: letters, digits, dots and hyphens only.
  const bool plain = !domain.empty() && domain.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string_view::npos;
  // A wildcard such as "*.example.org" is refused too; a comma would start a second entry in the
  // text built below.
  if (!plain) return Err(std::string("not a DNS name: ") + std::string(domain));
  ReqPtr req(X509_REQ_new());
  // Version 0 is how v1 is encoded. No subject is set, so the domain stands in the subject
  // alternative name alone.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return Err(openssl_error("building the certificate request"));
  }
  const std::string san = "DNS:" + std::string(domain);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) return Err(openssl_error("building the subject alternative name"));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The stack takes over ext, and adding encodes a copy into the request, so pop_free can release
  // both right away.
  sk_X509_EXTENSION_push(exts, ext);
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because the signature covers the extensions. X509_REQ_sign returns the
  // signature's size, so 0 is a failure.
  if (added != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return Err(openssl_error("signing the certificate request"));
  }
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return Err(openssl_error("encoding the certificate request"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace norvix
