// The ACME key material (base64url, PKCS#8, JWK thumbprint, ES256 as r||s,
// flattened JWS, the certificate request) and the ACME client against a real
// CA on loopback (Debian's pebble): account, order, HTTP-01 validation of
// "localhost", finalize and certificate, with pebble rejecting half the nonces.
#include "remote/acme_client.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "support/loopback_server.h"
#include "support/pebble_fixture.h"

namespace norvix {
namespace {

TEST(Base64Url, EncodesWithoutPaddingAndDecodesStrictly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {std::string("\xfb\xff", 2), "-_8"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
  for (const char* bad : {"Zg==", "Z", "+/8", "Zh", "Zm9v Yg"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

// The public key a JWK names, built from its coordinates alone.
EVP_PKEY* key_from_jwk(const nlohmann::ordered_json& jwk) {
  const std::string point = "\x04" + *base64url_decode(jwk["x"].get<std::string>()) +
                            *base64url_decode(jwk["y"].get<std::string>());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// Checks an r||s ES256 signature with OpenSSL's DER verifier.
bool verifies(EVP_PKEY* key, const std::string& signed_text, const std::string& raw) {
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(len),
                                   reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

std::string der_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

TEST(AcmeKey, Pkcs8RoundTripKeepsTheKeyAndRefusesOthers) {
  auto key = AcmeKey::generate();
  ASSERT_TRUE(key.ok()) << key.error();
  auto back = AcmeKey::from_pkcs8_der(key->pkcs8_der());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->public_jwk(), key->public_jwk());
  EXPECT_EQ(back->thumbprint(), key->thumbprint());
  EXPECT_TRUE(key->pkcs8_pem().starts_with("-----BEGIN PRIVATE KEY-----\n"));

  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  const std::pair<std::string, std::string> refused[] = {
      {der_of(p384), "not an ECDSA P-256 key"},
      {der_of(ed), "not an ECDSA P-256 key"},
      {key->pkcs8_der() + "x", "bytes after"},
      {"garbage", "reading the PKCS#8 key"},
  };
  EVP_PKEY_free(p384);
  EVP_PKEY_free(ed);
  for (const auto& [der, why] : refused) {
    auto r = AcmeKey::from_pkcs8_der(der);
    ASSERT_FALSE(r.ok()) << why;
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  }
}

TEST(AcmeKey, FlattenedJwsIsSignedAsRAndSUnderTheJwk) {
  auto key = AcmeKey::generate();
  ASSERT_TRUE(key.ok());
  const auto jwk = key->public_jwk();
  std::vector<std::string> members;
  for (const auto& [name, value] : jwk.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"crv", "kty", "x", "y"}));

  EVP_PKEY* pub = key_from_jwk(jwk);
  ASSERT_NE(pub, nullptr);
  for (const std::string& payload : {std::string(R"({"identifiers":[]})"), std::string()}) {
    auto jws = flattened_jws(*key, {{"nonce", "n1"}, {"url", "https://ca.test/x"}}, payload);
    ASSERT_TRUE(jws.ok()) << jws.error();
    const auto header = nlohmann::ordered_json::parse(*base64url_decode((*jws)["protected"].get<std::string>()));
    EXPECT_EQ(header.dump(), R"({"alg":"ES256","nonce":"n1","url":"https://ca.test/x"})");
    EXPECT_EQ(base64url_decode((*jws)["payload"].get<std::string>()), payload);
    const std::string signed_text = (*jws)["protected"].get<std::string>() + "." + (*jws)["payload"].get<std::string>();
    std::string raw = *base64url_decode((*jws)["signature"].get<std::string>());
    EXPECT_TRUE(verifies(pub, signed_text, raw));
    raw[5] ^= 1;
    EXPECT_FALSE(verifies(pub, signed_text, raw));
  }
  EVP_PKEY_free(pub);
}

TEST(AcmeKey, CertificateRequestNamesOnlyTheDomain) {
  auto key = AcmeKey::generate();
  ASSERT_TRUE(key.ok());
  auto der = csr_for_domain(*key, "example.org");
  ASSERT_TRUE(der.ok()) << der.error();
  auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req)), 0);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))), "example.org");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  for (const char* bad : {"", "a.org,DNS:evil.org", "a.org\n"}) EXPECT_FALSE(csr_for_domain(*key, bad).ok()) << bad;
}

TEST(RetryAfter, SecondsOrDatesCutToTheBound) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::pair<const char*, std::optional<std::chrono::seconds>> cases[] = {
      {"3", std::chrono::seconds(3)},
      {" 0 ", std::chrono::seconds(0)},
      {"86400", kAcmeMaxRetryAfter},
      {"-5", std::chrono::seconds(0)},
      {"Sun, 06 Nov 1994 08:49:42 GMT", std::chrono::seconds(5)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", std::chrono::seconds(0)},
      {"Mon, 07 Nov 1994 08:49:37 GMT", kAcmeMaxRetryAfter},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"3s", std::nullopt},
  };
  for (const auto& [header, wait] : cases) EXPECT_EQ(bounded_retry_after(header, now), wait) << header;
}

// Answers pebble's HTTP-01 requests: GET /.well-known/acme-challenge/<token>
// with the key authorization set for that token, 404 for anything else.
class ChallengeResponder {
 public:
  int port() const { return server_.port(); }
  void answer(const std::string& token, const std::string& key_authorization) {
    std::lock_guard lock(mu_);
    answers_[token] = key_authorization;
  }

 private:
  void serve(int c) {
    const auto req = test::LoopbackServer::read_head(c);
    if (!req) return;
    const std::string prefix = "GET /.well-known/acme-challenge/";
    std::string body;
    int status = 404;
    if (req->starts_with(prefix)) {
      const std::string token = req->substr(prefix.size(), req->find(' ', prefix.size()) - prefix.size());
      std::lock_guard lock(mu_);
      if (auto it = answers_.find(token); it != answers_.end()) {
        status = 200;
        body = it->second;
      }
    }
    test::LoopbackServer::send_all(c, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                                          "\r\nContent-Length: " + std::to_string(body.size()) +
                                          "\r\nConnection: close\r\n\r\n" + body);
  }

  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  test::LoopbackServer server_{[this](int c) { serve(c); }};  // last: stops before the answers go
};

class AcmeAgainstPebble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    responder_ = new ChallengeResponder();
    pebble_ = new test::PebbleFixture({responder_->port(), 50, 0});
  }
  static void TearDownTestSuite() {
    delete pebble_;
    delete responder_;
  }

  RemoteSettings settings() const {
    RemoteSettings s;
    s.acme_directory_url = pebble_->directory_url();
    s.acme_ca_file = pebble_->ca_file();
    return s;
  }
  Result<AcmeClient, std::string> open(std::optional<AcmeKey> key = std::nullopt,
                                       std::optional<std::string> account = std::nullopt) {
    if (!key) key = AcmeKey::generate().value();
    return AcmeClient::open(settings(), pebble_->directory_url(), std::move(*key), std::move(account));
  }

  // Polls the order until it leaves "pending"/"processing" (pebble validates at once).
  static Result<AcmeOrder, std::string> settle(AcmeClient& client, AcmeOrder order) {
    for (int i = 0; i < 200 && (order.status == "pending" || order.status == "processing"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto next = client.fetch_order(order.url);
      if (!next) return next;
      order = std::move(*next);
    }
    return order;
  }

  // One HTTP-01 run for "localhost" whose responder answers `answer_of(token)`.
  // The order as it ended.
  static Result<AcmeOrder, std::string> validate(AcmeClient& client,
                                                 const std::function<std::string(const std::string&)>& answer_of) {
    auto order = client.new_order("localhost");
    if (!order) return order;
    for (const auto& url : order->authorizations) {
      auto authz = client.fetch_authorization(url);
      if (!authz) return Err(authz.error());
      if (authz->status != "pending") continue;
      for (const auto& c : authz->challenges) {
        if (c.type != "http-01") continue;
        responder_->answer(c.token, answer_of(c.token));
        if (auto sent = client.respond_to_challenge(c.url); !sent) return Err(sent.error());
      }
    }
    return settle(client, std::move(*order));
  }

  static inline ChallengeResponder* responder_ = nullptr;
  static inline test::PebbleFixture* pebble_ = nullptr;
};

// The chain's first certificate holds `key`, names localhost and verifies up to the root.
void expect_issued_for(const std::string& chain, const AcmeKey& key, const std::filesystem::path& root_file) {
  BIO* bio = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(leaf, nullptr);
  STACK_OF(X509)* rest = sk_X509_new_null();
  while (X509* more = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(rest, more);
  BIO_free(bio);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf), key.get()), 1);
  EXPECT_EQ(X509_check_host(leaf, "localhost", 0, 0, nullptr), 1);
  X509_STORE* store = X509_STORE_new();
  ASSERT_EQ(X509_STORE_load_file(store, root_file.c_str()), 1);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, rest);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  sk_X509_pop_free(rest, X509_free);
  X509_free(leaf);
}

TEST_F(AcmeAgainstPebble, IssuesACertificateWhileHalfTheNoncesAreRejected) {
  auto client = open();
  ASSERT_TRUE(client.ok()) << client.error();
  auto account = client->new_account("ops@example.org");
  ASSERT_TRUE(account.ok()) << account.error();
  EXPECT_TRUE(account->starts_with("https://")) << *account;

  // Pebble checks the key authorization against its own thumbprint of our key.
  auto order = validate(*client, [&](const std::string& token) { return client->key_authorization(token); });
  ASSERT_TRUE(order.ok()) << order.error();
  ASSERT_EQ(order->status, "ready");

  auto cert_key = AcmeKey::generate();
  ASSERT_TRUE(cert_key.ok());
  auto csr = csr_for_domain(*cert_key, "localhost");
  ASSERT_TRUE(csr.ok());
  auto finalized = client->finalize(*order, *csr);
  ASSERT_TRUE(finalized.ok()) << finalized.error();
  auto done = settle(*client, std::move(*finalized));
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_EQ(done->status, "valid");
  ASSERT_TRUE(done->certificate);
  auto chain = client->fetch_certificate(*done->certificate);
  ASSERT_TRUE(chain.ok()) << chain.error();
  expect_issued_for(*chain, *cert_key, pebble_->root_file());

  // The account restored from its stored key and URL signs by "kid" and is accepted.
  auto again = open(AcmeKey::from_pkcs8_der(client->account_key().pkcs8_der()).value(), *account);
  ASSERT_TRUE(again.ok()) << again.error();
  auto second = again->new_order("localhost");
  EXPECT_TRUE(second.ok()) << second.error();
}

TEST_F(AcmeAgainstPebble, AWrongKeyAuthorizationInvalidatesTheOrder) {
  auto client = open();
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(client->new_account("ops@example.org").ok());
  auto order = validate(*client, [&](const std::string& token) { return client->key_authorization(token) + "x"; });
  ASSERT_TRUE(order.ok()) << order.error();
  EXPECT_EQ(order->status, "invalid");
}

TEST_F(AcmeAgainstPebble, DirectoriesAreHttpsOnlyAndVerified) {
  RemoteSettings s = settings();
  std::string plain = pebble_->directory_url();
  plain.replace(0, 5, "http");
  auto r = AcmeClient::open(s, plain, AcmeKey::generate().value(), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "directory: not an https URL: " + plain);

  // Pebble's certificate is no system root: without the extra CA file the directory is refused.
  s.acme_ca_file.reset();
  r = AcmeClient::open(s, pebble_->directory_url(), AcmeKey::generate().value(), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("directory: ")) << r.error();
}

}  // namespace
}  // namespace norvix
