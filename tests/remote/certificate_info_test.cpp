// The certificate summary: names as text, the end of validity in its fixed
// form, whole days left truncated toward zero, and what is not a certificate.
#include "remote/certificate_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "test_certificates.h"

namespace norvix {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 5 March 2026 09:03:07 UTC.
constexpr std::time_t kMarch5 = 1772701387;

TEST(CertificateSummary, DaysLeftValidityAndEndText) {
  const std::string key = test::make_key_pem();
  struct Case {
    const char* label;
    std::time_t not_after;
    std::int64_t left;  // seconds from now to the end
    std::int64_t days;
    bool valid;
    const char* end_text;
  };
  const Case cases[] = {
      {"12 h left", kMarch5, 43'200, 0, false, "Mar  5 09:03:07 2026 +00:00"},
      {"12 h past", kMarch5, -43'200, 0, false, "Mar  5 09:03:07 2026 +00:00"},
      {"two days past", kMarch5, -2 * 86'400, -2, false, "Mar  5 09:03:07 2026 +00:00"},
      {"one second short of a day", kMarch5, 86'399, 0, false, "Mar  5 09:03:07 2026 +00:00"},
      {"exactly one day", kMarch5, 86'400, 1, true, "Mar  5 09:03:07 2026 +00:00"},
      {"ten days less an hour", kMarch5, 10 * 86'400 - 3'600, 9, true, "Mar  5 09:03:07 2026 +00:00"},
      {"two-digit day", kMarch5 + 20 * 86'400 + 14 * 3'600, 5, 0, false, "Mar 25 23:03:07 2026 +00:00"},
  };
  for (const auto& c : cases) {
    const std::string pem = test::make_certificate_pem(key, {.not_after = c.not_after});
    const auto now = system_clock::from_time_t(c.not_after) - seconds(c.left);
    auto info = summarize_certificate(pem, now);
    ASSERT_TRUE(info) << c.label;
    EXPECT_EQ(info->days_remaining, c.days) << c.label;
    EXPECT_EQ(info->is_valid, c.valid) << c.label;
    EXPECT_EQ(info->not_after, c.end_text) << c.label;
  }
}

TEST(CertificateSummary, NamesInCertificateOrderWithJoinedAttributes) {
  const std::string key = test::make_key_pem();
  struct Case {
    std::vector<test::NameAttribute> name;
    const char* text;
  };
  const Case cases[] = {
      {{{"CN", "Pebble Intermediate CA 1a2b3c"}}, "CN=Pebble Intermediate CA 1a2b3c"},
      {{{"C", "DE"}, {"O", "Örtlich GmbH"}, {"CN", "R3"}}, "C=DE, O=Örtlich GmbH, CN=R3"},
      {{{"O", "Acme"}, {"OU", "Ops", true}, {"CN", "host"}}, "O=Acme + OU=Ops, CN=host"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto info = summarize_certificate(test::make_certificate_pem(key, {.name = c.name}), system_clock::now());
    ASSERT_TRUE(info) << c.text;
    EXPECT_EQ(info->issuer, c.text);
    EXPECT_EQ(info->subject, c.text);
  }
}

TEST(CertificateSummary, AbsentForWhatIsNoCertificateOrAClockBefore1970) {
  const std::string key = test::make_key_pem();
  const std::string pem = test::make_certificate_pem(key, {.not_after = std::time(nullptr) + 10 * 86'400 - 60});
  EXPECT_FALSE(summarize_certificate(pem, system_clock::from_time_t(-5)));
  for (const std::string& text : {std::string(), key, std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                                  pem.substr(0, pem.size() / 2)}) {
    EXPECT_FALSE(summarize_certificate(text, system_clock::now())) << text;
  }

  test::TempDir dir;
  EXPECT_FALSE(read_remote_certificate_info(dir / "fullchain.pem"));
  std::ofstream(dir / "fullchain.pem") << pem << key;
  auto info = read_remote_certificate_info(dir / "fullchain.pem");
  ASSERT_TRUE(info);
  EXPECT_EQ(to_json(*info).dump(),
            nlohmann::ordered_json({{"issuer", "CN=test"}, {"subject", "CN=test"}, {"notAfter", info->not_after},
                                    {"daysRemaining", 9}, {"isValid", true}})
                .dump());
}

}  // namespace
}  // namespace norvix
