// The stored ACME account: its file form, and which account an issuance
// signs with against a real CA (pebble): created and stored 0600, reused, or
// replaced when it belongs to another directory.
#include "remote/acme_account.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/pebble_fixture.h"
#include "support/temp_dir.h"

namespace norvix {
namespace {

TEST(AcmeAccountFile, TextRoundTripsAndBadFilesAreRefused) {
  AcmeDirectory urls{"https://ca.test/nonce", "https://ca.test/acct", "https://ca.test/order", std::nullopt,
                     "https://ca.test/revoke", "https://ca.test/key"};
  const AcmeAccountFile account{"https://ca.test/acct/1", "a2V5", std::nullopt, urls};
  const std::string text = acme_account_text(account);
  EXPECT_EQ(text,
            "{\n  \"id\": \"https://ca.test/acct/1\",\n  \"key_pkcs8\": \"a2V5\",\n  \"directory\": null,\n"
            "  \"urls\": {\n    \"newNonce\": \"https://ca.test/nonce\",\n    \"newAccount\": \"https://ca.test/acct\",\n"
            "    \"newOrder\": \"https://ca.test/order\",\n    \"newAuthz\": null,\n"
            "    \"revokeCert\": \"https://ca.test/revoke\",\n    \"keyChange\": \"https://ca.test/key\"\n  }\n}");
  auto back = parse_acme_account(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->id, account.id);
  EXPECT_EQ(back->key_pkcs8, account.key_pkcs8);
  EXPECT_FALSE(back->directory);
  ASSERT_TRUE(back->urls);
  EXPECT_EQ(back->urls->new_order, urls.new_order);
  EXPECT_FALSE(back->urls->new_authz);

  for (const char* bad : {"[]", "{", R"({"key_pkcs8":"a"})", R"({"id":"x","key_pkcs8":1})",
                          R"({"id":"x","key_pkcs8":"a","urls":[]})", R"({"id":"x","key_pkcs8":"a","urls":{"newNonce":"n"}})"}) {
    EXPECT_FALSE(parse_acme_account(bad).ok()) << bad;
  }
}

class AcmeAccountAgainstPebble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pebble_ = new test::PebbleFixture({1, 0, 0}); }
  static void TearDownTestSuite() { delete pebble_; }

  RemoteSettings settings() const {
    RemoteSettings s;
    s.acme_ca_file = pebble_->ca_file();
    return s;
  }
  Result<AcmeClient, std::string> open() {
    return open_acme_account(settings(), data.path(), pebble_->directory_url(), "ops@example.org");
  }
  AcmeAccountFile stored() { return parse_acme_account(test::read_file(acme_account_path(data.path()))).value(); }

  test::TempDir data;
  static inline test::PebbleFixture* pebble_ = nullptr;
};

TEST_F(AcmeAccountAgainstPebble, CreatedOnceStoredPrivatelyThenReused) {
  const mode_t old = ::umask(0);
  auto first = open();
  ::umask(old);
  ASSERT_TRUE(first.ok()) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(acme_account_path(data.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const AcmeAccountFile file = stored();
  EXPECT_EQ(file.id, first->account_url());
  EXPECT_EQ(file.directory, pebble_->directory_url());
  ASSERT_TRUE(file.urls);
  EXPECT_EQ(file.urls->new_order, first->directory().new_order);

  auto second = open();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->account_url(), file.id);
  EXPECT_EQ(second->account_key().thumbprint(), first->account_key().thumbprint());
  EXPECT_TRUE(second->new_order("localhost").ok());

  // Named by its endpoint URLs alone, the account is restored without the directory.
  AcmeAccountFile by_urls = file;
  by_urls.directory.reset();
  ASSERT_TRUE(write_private_file(acme_account_path(data.path()), acme_account_text(by_urls)).ok());
  auto restored = open();
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored->account_url(), file.id);
  EXPECT_TRUE(restored->new_order("localhost").ok());
}

TEST_F(AcmeAccountAgainstPebble, AnotherDirectorysAccountIsReplacedAndACorruptFileRefused) {
  ASSERT_TRUE(open().ok());
  AcmeAccountFile other = stored();
  other.directory = "https://ca.test/directory";
  ASSERT_TRUE(write_private_file(acme_account_path(data.path()), acme_account_text(other)).ok());
  auto replaced = open();
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_NE(replaced->account_url(), other.id);
  EXPECT_EQ(stored().directory, pebble_->directory_url());
  EXPECT_EQ(stored().id, replaced->account_url());

  const std::string corrupt = "{\"id\": ";
  ASSERT_TRUE(write_private_file(acme_account_path(data.path()), corrupt).ok());
  auto refused = open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "account file is not a JSON object");
  EXPECT_EQ(test::read_file(acme_account_path(data.path())), corrupt);
}

}  // namespace
}  // namespace norvix
