// The issuance flow against a scripted CA on loopback: refusals before any
// traffic, the order polls and their delays, authorization outcomes, a CA
// that hangs at each step, the certificate deadline, and a delivered chain
// that does not hold our key. Each failure leaves the certificate pair alone
// and the challenge port free.
#include "remote/acme_issue.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "fake_acme_ca.h"
#include "issue_fixtures.h"
#include "remote/acme_crypto.h"
#include "remote/certificate_files.h"
#include "remote/http01_server.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "test_certificates.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;
using Kind = AppError::Kind;

const AcmeIssueRequest kRequest{"localhost", "ops@example.org", true};

RemoteSettings settings_for(const test::FakeAcmeCa& ca) {
  RemoteSettings s;
  s.acme_directory_url = ca.directory_url();
  s.acme_staging_directory_url = ca.directory_url();
  s.acme_ca_file = ca.ca_file();
  s.http01_listen = "127.0.0.1:0";
  s.connect_timeout = std::chrono::seconds(5);
  s.request_timeout = std::chrono::seconds(5);
  return s;
}

std::vector<std::int64_t> delays(std::vector<std::int64_t> head, std::int64_t repeated, int times) {
  head.insert(head.end(), static_cast<std::size_t>(times), repeated);
  return head;
}

struct Outcome {
  std::optional<Kind> kind;  // nullopt: success
  std::string message;
};

void expect_outcome(const Status<AppError>& got, const Outcome& want, const std::string& label) {
  if (!want.kind) {
    EXPECT_TRUE(got.ok()) << label << ": " << got.error().to_string();
    return;
  }
  ASSERT_FALSE(got.ok()) << label;
  EXPECT_EQ(got.error().kind(), *want.kind) << label << ": " << got.error().to_string();
  EXPECT_TRUE(got.error().message().starts_with(want.message)) << label << ": " << got.error().message();
}

TEST(AcmeIssue, RefusesBadInputBeforeAnyTraffic) {
  std::atomic<int> connections = 0;
  test::LoopbackServer directory([&](int) { ++connections; });
  RemoteSettings s;
  s.acme_directory_url = s.acme_staging_directory_url = "https://127.0.0.1:" + std::to_string(directory.port()) + "/dir";
  struct Case {
    AcmeIssueRequest request;
    const char* message;
  };
  const Case cases[] = {
      {{"", "ops@example.org", true}, "请填写域名"},
      {{" \t", "no-at-sign", false}, "请填写域名"},
      {{"localhost", "", true}, "请填写有效的 ACME 邮箱"},
      {{"localhost", "   ", true}, "请填写有效的 ACME 邮箱"},
      {{"localhost", "ops.example.org", true}, "请填写有效的 ACME 邮箱"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    auto r = acme_issue_certificate(s, dir.path(), c.request);
    expect_outcome(r, {Kind::InvalidArgument, c.message}, c.request.domain + "/" + c.request.acme_email);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(connections, 0);
  EXPECT_TRUE(test::files_in(dir.path()).empty());
}

TEST(AcmeIssue, ACorruptAccountFileFailsEveryIssuanceAndIsLeftAsItIs) {
  std::atomic<int> connections = 0;
  test::LoopbackServer directory([&](int) { ++connections; });
  RemoteSettings s;
  s.acme_directory_url = s.acme_staging_directory_url = "https://127.0.0.1:" + std::to_string(directory.port()) + "/dir";
  const std::string key = base64url_encode(AcmeKey::generate()->pkcs8_der());
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"id\": "},
      {"an array", "[]"},
      {"no key", R"({"id":"https://ca.test/acct/1","directory":null})"},
      {"key not base64url", R"({"id":"https://ca.test/acct/1","key_pkcs8":"a+b/","directory":null})"},
      {"key not P-256", R"({"id":"https://ca.test/acct/1","key_pkcs8":"AAAA","directory":null})"},
      {"neither directory nor urls", R"({"id":"https://ca.test/acct/1","key_pkcs8":")" + key + R"(","directory":null})"},
  };
  for (const auto& [label, text] : cases) {
    test::TempDir dir;
    fs::create_directories(dir / "remote_ssl");
    std::ofstream(dir / "remote_ssl/acme_account.json") << text;
    const auto before = test::files_in(dir.path());
    for (int attempt = 0; attempt < 2; ++attempt) {
      expect_outcome(acme_issue_certificate(s, dir.path(), kRequest), {Kind::Network, "ACME 账户: "}, label);
    }
    EXPECT_EQ(test::files_in(dir.path()), before) << label;
  }
  EXPECT_EQ(connections, 0);
}

TEST(AcmeIssue, PollsTheOrderWithDoublingDelaysUpToItsLimit) {
  struct Case {
    const char* label;
    std::vector<std::string> ca_options;
    std::chrono::milliseconds issuance_deadline;
    Outcome outcome;
    std::vector<std::int64_t> slept_ms;  // the listener's settle time first
  };
  const Case cases[] = {
      {"stays pending", {"--polls", "pending"}, std::chrono::minutes(10), {Kind::Timeout, "等待证书订单就绪超时"},
       delays({300, 500, 1000, 2000, 4000}, 8000, 21)},
      {"ready at the third refresh", {"--polls", "processing,pending,ready"}, std::chrono::minutes(10), {},
       {300, 500, 1000, 2000, 1000, 1000}},
      {"invalid", {"--polls", "pending,invalid"}, std::chrono::minutes(10),
       {Kind::ValidationError, "域名验证失败：请确认 DNS 指向本机且 80 端口可从公网访问"}, {300, 500, 1000}},
      {"issuance deadline before the fifth refresh", {"--polls", "pending"}, std::chrono::seconds(10),
       {Kind::Timeout, "等待证书订单就绪超时"}, {300, 500, 1000, 2000, 4000}},
      {"certificate never ready", {"--after-finalize", "processing"}, std::chrono::minutes(10),
       {Kind::Network, "拉取证书: no certificate within 120 s"}, delays({300, 500}, 1000, 120)},
      {"order invalid after finalize", {"--after-finalize", "processing,invalid"}, std::chrono::minutes(10),
       {Kind::Network, "拉取证书: the order became invalid"}, {300, 500, 1000, 1000}},
  };
  for (const auto& c : cases) {
    test::FakeAcmeCa ca(c.ca_options);
    RemoteSettings s = settings_for(ca);
    s.issuance_deadline = c.issuance_deadline;
    test::TempDir dir;
    test::FakeWaits waits;
    expect_outcome(acme_issue_certificate(s, dir.path(), kRequest, waits.waits()), c.outcome, c.label);
    EXPECT_EQ(waits.slept_ms(), c.slept_ms) << c.label;
    const auto paths = remote_tls_file_paths(dir.path());
    EXPECT_EQ(fs::exists(paths.privkey), !c.outcome.kind) << c.label;
  }
}

TEST(AcmeIssue, AuthorizationOutcomes) {
  // An address that is taken: binding the challenge listener there fails.
  auto holder = Http01Server::start("127.0.0.1:0", "t", "k");
  ASSERT_TRUE(holder.ok());
  const std::string taken = "127.0.0.1:" + std::to_string(holder->port());
  struct Case {
    std::vector<std::string> ca_options;
    Outcome outcome;
  };
  const Case cases[] = {
      {{"--authz", "invalid"}, {Kind::Network, "授权状态异常: Invalid"}},
      {{"--authz", "expired"}, {Kind::Network, "授权状态异常: Expired"}},
      {{"--challenge-type", "dns-01"}, {Kind::Network, "未找到 HTTP-01 挑战"}},
      {{}, {Kind::Io, "无法绑定 " + std::to_string(holder->port()) + " 端口进行 HTTP-01 校验（Linux 需 root 或 CAP_NET_BIND_SERVICE）: "}},
      // Nothing to validate: no listener is needed, so the taken address does not matter.
      {{"--authz", "valid", "--polls", "ready"}, {}},
      {{"--authz", "valid", "--polls", "processing"}, {Kind::Network, "订单未就绪: Processing"}},
  };
  for (const auto& c : cases) {
    test::FakeAcmeCa ca(c.ca_options);
    RemoteSettings s = settings_for(ca);
    s.http01_listen = taken;
    test::TempDir dir;
    test::FakeWaits waits;
    const std::string label = c.ca_options.empty() ? "defaults" : c.ca_options.back();
    const auto got = acme_issue_certificate(s, dir.path(), kRequest, waits.waits());
    expect_outcome(got, c.outcome, label);
    if (!got.ok() && c.outcome.kind == Kind::Io) {
      EXPECT_NE(got.error().message().find(taken), std::string::npos);
    }
  }
}

// The step under test never answers, and the client's own request time-out
// (the 5 s of settings_for, the same for every step) ends it: a bound short
// enough to wait out, long enough that a normal step on a busy machine is no
// failure.
TEST(AcmeIssue, EachHangingStepEndsInItsOwnError) {
  const std::pair<const char*, Outcome> cases[] = {
      {"directory", {Kind::Network, "ACME 账户: "}},   {"nonce", {Kind::Network, "ACME 账户: "}},
      {"account", {Kind::Network, "ACME 账户: "}},     {"order", {Kind::Network, "创建订单失败: "}},
      {"authz", {Kind::Network, "授权信息: "}},        {"challenge", {Kind::Network, "提交挑战: "}},
      {"poll", {Kind::Network, "轮询订单: "}},         {"finalize", {Kind::Network, "finalize: "}},
      {"cert-poll", {Kind::Network, "拉取证书: "}},    {"certificate", {Kind::Network, "拉取证书: "}},
  };
  const std::string listen = "127.0.0.7:" + std::to_string(test::free_loopback_port("127.0.0.7"));
  for (const auto& [step, outcome] : cases) {
    test::FakeAcmeCa ca({"--hang", step});
    RemoteSettings s = settings_for(ca);
    s.http01_listen = listen;
    test::TempDir dir;
    expect_outcome(acme_issue_certificate(s, dir.path(), kRequest), outcome, step);
    EXPECT_FALSE(fs::exists(remote_tls_file_paths(dir.path()).privkey)) << step;
    // The challenge listener is gone with the failure.
    auto rebound = Http01Server::start(listen, "t", "k");
    EXPECT_TRUE(rebound.ok()) << step << ": " << rebound.error();
  }
}

TEST(AcmeIssue, AChainWithoutOurKeyLeavesTheOldPairWhole) {
  test::TempDir dir;
  const std::string old_key = test::make_key_pem();
  ASSERT_TRUE(install_certificate_pair(dir.path(), test::make_certificate_pem(old_key, {}), old_key, "localhost").ok());
  const std::string stranger = test::make_key_pem();
  std::ofstream(dir / "foreign.pem") << test::make_certificate_pem(stranger, {});
  test::FakeAcmeCa ca({"--chain", (dir / "foreign.pem").string()});
  const auto before = test::files_in(dir / "remote_ssl");

  test::FakeWaits waits;
  expect_outcome(acme_issue_certificate(settings_for(ca), dir.path(), kRequest, waits.waits()),
                 {Kind::Network, "拉取证书: the chain's first certificate does not hold the private key"}, "foreign");
  auto after = test::files_in(dir / "remote_ssl");
  EXPECT_TRUE(after.erase("acme_account.json"));  // the new account is kept
  EXPECT_EQ(after, before);
}

TEST(AcmeIssue, InstallsTheSignedChainWithOurKey) {
  test::FakeAcmeCa ca;
  test::TempDir dir;
  test::FakeWaits waits;
  ASSERT_TRUE(acme_issue_certificate(settings_for(ca), dir.path(), kRequest, waits.waits()).ok());
  const auto files = test::files_in(dir / "remote_ssl");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(check_certificate_pair(files.at("fullchain.pem"), files.at("privkey.pem"), "localhost").ok());
  EXPECT_NE(files.at("fullchain.pem").find("-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----"),
            std::string::npos);  // the root follows the leaf as delivered
}

}  // namespace
}  // namespace norvix
