// The certificate pair: what a pair must be to be installed, and that a
// refused pair leaves the old files exactly as they were.
#include "remote/certificate_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "issue_fixtures.h"
#include "support/temp_dir.h"
#include "test_certificates.h"

namespace norvix {
namespace {

using test::files_in;

TEST(CertificatePair, RefusesPairsThatCannotServeTheDomainAndKeepsTheOldPair) {
  const std::string key = test::make_key_pem();
  const std::string other_key = test::make_key_pem();
  const std::string chain = test::make_certificate_pem(key, {.dns_name = "example.org"});
  struct Case {
    const char* label;
    std::string chain;
    std::string key;
    const char* why;
  };
  const Case refused[] = {
      {"two keys", chain, key + other_key, "holds 2 private keys"},
      {"no key", chain, chain, "holds 0 private keys"},
      {"key not matching the chain", chain, other_key, "does not hold the private key"},
      {"another domain", test::make_certificate_pem(key, {.dns_name = "other.org"}), key, "does not name example.org"},
      {"no certificate", key, key, "no readable certificate"},
      {"broken key", chain, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "no readable private key"},
  };
  test::TempDir dir;
  const auto paths = remote_tls_file_paths(dir.path());
  const std::string old_key = test::make_key_pem();
  ASSERT_TRUE(install_certificate_pair(dir.path(), test::make_certificate_pem(old_key, {.dns_name = "example.org"}),
                                       old_key, "example.org")
                  .ok());
  const auto before = files_in(dir.path());
  for (const auto& c : refused) {
    auto checked = check_certificate_pair(c.chain, c.key, "example.org");
    ASSERT_FALSE(checked.ok()) << c.label;
    EXPECT_NE(checked.error().find(c.why), std::string::npos) << c.label << ": " << checked.error();
    auto installed = install_certificate_pair(dir.path(), c.chain, c.key, "example.org");
    ASSERT_FALSE(installed.ok()) << c.label;
    EXPECT_EQ(files_in(dir.path()), before) << c.label;
  }

  // The pair that fits replaces both files; no temporary file stays behind.
  ASSERT_TRUE(install_certificate_pair(dir.path(), chain, key, "example.org").ok());
  const auto after = files_in(dir.path());
  EXPECT_EQ(after, (std::map<std::string, std::string>{{"remote_ssl/fullchain.pem", chain},
                                                        {"remote_ssl/privkey.pem", key}}));
  // Loading a served pair names no domain.
  EXPECT_TRUE(check_certificate_pair(chain, key, std::nullopt).ok());
  EXPECT_FALSE(check_certificate_pair(chain, key + key, std::nullopt).ok());
}

// The chain cannot be put in place (a folder holds its name) after the key
// was: the old key comes back, and neither the new files' temporaries nor a
// key temporary that a killed earlier install left behind remain.
TEST(CertificatePair, AFailedInstallRestoresTheOldKeyAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const auto paths = remote_tls_file_paths(dir.path());
  const std::string old_key = test::make_key_pem();
  ASSERT_TRUE(install_certificate_pair(dir.path(), test::make_certificate_pem(old_key, {.dns_name = "example.org"}),
                                       old_key, "example.org")
                  .ok());
  std::filesystem::remove(paths.fullchain);
  test::write_file(paths.fullchain / "kept", "a folder in the chain's place");
  const pid_t gone = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  const auto leftover = paths.privkey.string() + ".tmp-" + std::to_string(gone) + "-7";
  test::write_file(leftover, "half a key");

  const std::string key = test::make_key_pem();
  auto installed = install_certificate_pair(dir.path(), test::make_certificate_pem(key, {.dns_name = "example.org"}),
                                            key, "example.org");
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().find(paths.fullchain.string()), std::string::npos) << installed.error();
  EXPECT_EQ(files_in(dir.path()), (std::map<std::string, std::string>{
                                      {"remote_ssl/fullchain.pem/kept", "a folder in the chain's place"},
                                      {"remote_ssl/privkey.pem", old_key}}));
}

}  // namespace
}  // namespace norvix
