// The remote-access settings read from the environment over their defaults.
#include "remote/remote_settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace norvix {
namespace {

// Two reads of the same five variables: first all blank, then all filled in.
TEST(RemoteSettings, SetVariablesReplaceTheDefaultsAndBlankOnesKeepThem) {
  const char* names[] = {"VESMAR_ACME_DIRECTORY_URL", "VESMAR_ACME_STAGING_DIRECTORY_URL", "VESMAR_ACME_CA_FILE",
                         "VESMAR_ACME_HTTP01_LISTEN", "VESMAR_PUBLIC_IP_URL"};
  test::ScopedEnv env;
  // Two spaces rather than an unset variable: a value of nothing but whitespace must count as no
  // value and leave the default in place.
  for (const char* name : names) env.set(name, "  ");
  const RemoteSettings defaults;
  const RemoteSettings blank = remote_settings_from_env();
  EXPECT_EQ(blank.acme_directory_url, defaults.acme_directory_url);
  EXPECT_EQ(blank.acme_staging_directory_url, defaults.acme_staging_directory_url);
  EXPECT_FALSE(blank.acme_ca_file);
  // Written out as a literal, so a changed default listen address fails here, while the URL checks
  // follow whatever the struct's defaults are.
  EXPECT_EQ(blank.http01_listen, "0.0.0.0:80");
  EXPECT_EQ(blank.public_ip_url, defaults.public_ip_url);

  // The stray spaces and the newline must be gone from the values read back below.
  env.set(names[0], " https://ca.test/dir ")
      .set(names[1], "https://ca.test/staging")
      .set(names[2], "/etc/extra.pem\n")
      .set(names[3], "127.0.0.1:5002")
      .set(names[4], "https://ip.test/");
  const RemoteSettings set = remote_settings_from_env();
  EXPECT_EQ(set.acme_directory_url, "https://ca.test/dir");
  EXPECT_EQ(set.acme_staging_directory_url, "https://ca.test/staging");
  EXPECT_EQ(set.acme_ca_file, std::filesystem::path("/etc/extra.pem"));
  EXPECT_EQ(set.http01_listen, "127.0.0.1:5002");
  EXPECT_EQ(set.public_ip_url, "https://ip.test/");
}

}  // namespace
}  // namespace norvix
