// Whole issuances against Debian's pebble on loopback: with half the nonces
// rejected; a challenge the CA cannot reach; files created owner-only under
// umask 000; two CAs as production and staging; reused authorizations while
// the challenge address is taken.
#include "remote/acme_issue.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "issue_fixtures.h"
#include "remote/acme_account.h"
#include "remote/certificate_files.h"
#include "remote/certificate_info.h"
#include "remote/http01_server.h"
#include "support/pebble_fixture.h"
#include "support/temp_dir.h"
#include "test_certificates.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

const AcmeIssueRequest kStaging{"localhost", "ops@example.org", true};
const AcmeIssueRequest kProduction{"localhost", "ops@example.org", false};

struct Ca {
  explicit Ca(test::PebbleOptions options) : http_port(options.http_port), pebble(options) {}
  int http_port;
  test::PebbleFixture pebble;
};

test::PebbleOptions options(int nonce_reject_pct = 0, int authz_reuse_pct = 0) {
  return {test::free_loopback_port(), nonce_reject_pct, authz_reuse_pct};
}

// Production and staging both at `production` unless a staging CA is given.
RemoteSettings settings_for(const Ca& production, const Ca* staging = nullptr) {
  RemoteSettings s;
  s.acme_directory_url = production.pebble.directory_url();
  s.acme_staging_directory_url = (staging != nullptr ? staging : &production)->pebble.directory_url();
  s.acme_ca_file = production.pebble.ca_file();
  s.http01_listen = "127.0.0.1:" + std::to_string(production.http_port);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

AcmeAccountFile account_of(const fs::path& data_dir) {
  return parse_acme_account(read_file(acme_account_path(data_dir))).value();
}

// Whether the chain's first certificate verifies up to the root in `root_file`.
bool verifies_to(const std::string& chain, const fs::path& root_file) {
  BIO* bio = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  STACK_OF(X509)* rest = sk_X509_new_null();
  while (X509* more = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(rest, more);
  BIO_free(bio);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, root_file.c_str());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, rest);
  const bool ok = leaf != nullptr && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  sk_X509_pop_free(rest, X509_free);
  X509_free(leaf);
  return ok;
}

class IssueAgainstPebble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new Ca(options(50)); }
  static void TearDownTestSuite() { delete ca_; }
  static inline Ca* ca_ = nullptr;
};

TEST_F(IssueAgainstPebble, IssuesAndRenewsWithTheSameAccountWhileHalfTheNoncesAreRejected) {
  test::TempDir dir;
  const auto paths = remote_tls_file_paths(dir.path());
  ASSERT_TRUE(acme_issue_certificate(settings_for(*ca_), dir.path(), kStaging).ok());
  const std::string chain = read_file(paths.fullchain);
  EXPECT_TRUE(check_certificate_pair(chain, read_file(paths.privkey), "localhost").ok());
  EXPECT_TRUE(verifies_to(chain, ca_->pebble.root_file()));
  EXPECT_EQ(mode_of(paths.privkey), 0600u);
  const auto account = account_of(dir.path());
  EXPECT_EQ(account.directory, ca_->pebble.directory_url());

  // Pebble issues for ten days: the summary counts nine whole days left.
  auto info = read_remote_certificate_info(paths.fullchain);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->days_remaining, 9);
  EXPECT_TRUE(info->is_valid);
  EXPECT_TRUE(info->issuer.starts_with("CN=Pebble Intermediate CA")) << info->issuer;

  ASSERT_TRUE(acme_issue_certificate(settings_for(*ca_), dir.path(), kStaging).ok());
  EXPECT_NE(read_file(paths.fullchain), chain);
  EXPECT_EQ(account_of(dir.path()).id, account.id);
}

TEST_F(IssueAgainstPebble, AnUnreachableChallengeFailsValidationAndKeepsTheOldPair) {
  test::TempDir dir;
  const std::string old_key = test::make_key_pem();
  ASSERT_TRUE(install_certificate_pair(dir.path(), test::make_certificate_pem(old_key, {}), old_key, "localhost").ok());
  const auto before = test::files_in(dir / "remote_ssl");
  // Pebble fetches the challenge from 127.0.0.1; our listener answers on 127.0.0.2 only.
  RemoteSettings s = settings_for(*ca_);
  s.http01_listen = "127.0.0.2:" + std::to_string(ca_->http_port);

  const auto r = acme_issue_certificate(s, dir.path(), kStaging);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::ValidationError);
  // The text the caller records as the last error.
  EXPECT_EQ(r.error().to_string(), "验证错误: 域名验证失败：请确认 DNS 指向本机且 80 端口可从公网访问");
  auto after = test::files_in(dir / "remote_ssl");
  after.erase("acme_account.json");
  EXPECT_EQ(after, before);
  EXPECT_TRUE(Http01Server::start(s.http01_listen, "t", "k").ok());
}

// Reads the names of files created in the watched folder, following renames
// to where each one ended.
std::set<std::string> created_files(int fd) {
  std::map<std::string, std::string> renamed;  // from -> to
  std::map<std::uint32_t, std::string> moving;
  std::vector<std::string> created;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      const std::string name = e->len > 0 ? e->name : "";
      if (e->mask & IN_CREATE) created.push_back(name);
      if (e->mask & IN_MOVED_FROM) moving[e->cookie] = name;
      if ((e->mask & IN_MOVED_TO) && moving.contains(e->cookie)) renamed[moving[e->cookie]] = name;
      p += sizeof(inotify_event) + e->len;
    }
  }
  std::set<std::string> out;
  for (std::string name : created) {
    while (renamed.contains(name)) name = renamed[name];
    out.insert(name);
  }
  return out;
}

TEST_F(IssueAgainstPebble, EveryFileIsCreatedOwnerOnlyUnderUmaskZero) {
  test::TempDir dir;
  const fs::path ssl = remote_ssl_dir(dir.path());
  fs::create_directories(ssl);
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, ssl.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  const mode_t old_mask = ::umask(0);
  const auto r = acme_issue_certificate(settings_for(*ca_), dir.path(), kStaging);
  ::umask(old_mask);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto created = created_files(fd);
  ::close(fd);
  for (const char* name : {"privkey.pem", "fullchain.pem", "acme_account.json"}) {
    EXPECT_TRUE(created.contains(name)) << name;
  }
  // A temporary file that was renamed is checked where it ended (the same inode).
  for (const auto& name : created) EXPECT_EQ(mode_of(ssl / name), 0600u) << name;
}

TEST(IssueAgainstTwoCas, TheDirectoryChosenNowDecidesTheAccountAndTheIssuer) {
  Ca production(options());
  Ca staging(options());
  test::TempDir dir;
  const auto paths = remote_tls_file_paths(dir.path());

  RemoteSettings s = settings_for(production, &staging);
  // Each pebble has its own TLS certificate: trust both.
  std::ofstream(dir / "both-cas.pem") << read_file(production.pebble.ca_file()) << read_file(staging.pebble.ca_file());
  s.acme_ca_file = dir / "both-cas.pem";
  s.http01_listen = "127.0.0.1:" + std::to_string(staging.http_port);
  ASSERT_TRUE(acme_issue_certificate(s, dir.path(), kStaging).ok());
  const auto staging_account = account_of(dir.path());
  EXPECT_EQ(staging_account.directory, staging.pebble.directory_url());
  EXPECT_TRUE(verifies_to(read_file(paths.fullchain), staging.pebble.root_file()));
  EXPECT_FALSE(verifies_to(read_file(paths.fullchain), production.pebble.root_file()));
  const auto staging_issuer = read_remote_certificate_info(paths.fullchain)->issuer;

  // Staging turned off: a new account at production replaces the stored one.
  s.http01_listen = "127.0.0.1:" + std::to_string(production.http_port);
  ASSERT_TRUE(acme_issue_certificate(s, dir.path(), kProduction).ok());
  const auto production_account = account_of(dir.path());
  EXPECT_EQ(production_account.directory, production.pebble.directory_url());
  EXPECT_NE(production_account.id, staging_account.id);
  EXPECT_TRUE(verifies_to(read_file(paths.fullchain), production.pebble.root_file()));
  EXPECT_NE(read_remote_certificate_info(paths.fullchain)->issuer, staging_issuer);

  // Production again: the stored account is reused.
  ASSERT_TRUE(acme_issue_certificate(s, dir.path(), kProduction).ok());
  EXPECT_EQ(account_of(dir.path()).id, production_account.id);
}

TEST(IssueWithReusedAuthorizations, NeedsNoChallengeListener) {
  Ca ca(options(0, 100));
  test::TempDir dir;
  const RemoteSettings s = settings_for(ca);
  ASSERT_TRUE(acme_issue_certificate(s, dir.path(), kStaging).ok());
  const std::string first = read_file(remote_tls_file_paths(dir.path()).fullchain);

  auto holder = Http01Server::start(s.http01_listen, "t", "k");
  ASSERT_TRUE(holder.ok()) << holder.error();
  const auto r = acme_issue_certificate(s, dir.path(), kStaging);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_NE(read_file(remote_tls_file_paths(dir.path()).fullchain), first);
}

}  // namespace
}  // namespace norvix
