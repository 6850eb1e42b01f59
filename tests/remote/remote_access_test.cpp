// Remote access: the domain as stored, the configuration file, the status and
// its cached lookups, the renewal a status starts, and the HTTPS server over
// real TLS on loopback with certificates of a throwaway root.
#include "remote/remote_access.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "remote/tls_files.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace norvix {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using Clock = std::chrono::system_clock;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

using test::eventually;

// The outside world of a state: a clock the test moves, lookups and an issuer
// that count their calls, and a certificate summary with chosen days left.
struct World {
  std::mutex mu;
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'900'000'000));
  std::vector<std::string> resolved_domains;
  int public_ip_calls = 0;
  std::vector<std::string> dns_answer = {"203.0.113.7"};
  std::optional<std::string> public_ip = "198.51.100.1";
  std::optional<std::int64_t> days_left;  // none: no certificate
  int issuances = 0;
  std::function<Status<>(const RemoteAccessConfig&)> issue;  // the issuer's work, when set

  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mu);
    now += by;
  }
  int issued() {
    std::lock_guard lock(mu);
    return issuances;
  }
  void set_issuer(std::function<Status<>(const RemoteAccessConfig&)> work) {
    std::lock_guard lock(mu);
    issue = std::move(work);
  }
  void set_days_left(std::optional<std::int64_t> days) {
    std::lock_guard lock(mu);
    days_left = days;
  }

  RemoteAccessDeps deps() {
    RemoteAccessDeps d;
    d.lookups.now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    d.now = d.lookups.now;
    d.lookups.resolve_ipv4 = [this](const std::string& domain) {
      std::lock_guard lock(mu);
      resolved_domains.push_back(domain);
      return dns_answer;
    };
    d.lookups.public_ipv4 = [this] {
      std::lock_guard lock(mu);
      ++public_ip_calls;
      return public_ip;
    };
    d.read_certificate = [this](const std::filesystem::path&,
                                Clock::time_point) -> std::optional<RemoteCertificateInfo> {
      std::lock_guard lock(mu);
      if (!days_left) return std::nullopt;
      return RemoteCertificateInfo{"CN=Test CA", "CN=a.example", "Jan  1 00:00:00 2030 +00:00", *days_left,
                                   *days_left > 0};
    };
    d.issue_certificate = [this](const RemoteAccessConfig& config) -> Status<> {
      std::function<Status<>(const RemoteAccessConfig&)> work;
      {
        std::lock_guard lock(mu);
        ++issuances;
        work = issue;
      }
      return work ? work(config) : Status<>{};
    };
    d.listen_host = "127.0.0.1";
    return d;
  }
};

std::unique_ptr<RemoteAccessState> new_state(const std::filesystem::path& dir, World& world,
                                             RemoteAccessConfig config = {}) {
  auto state = std::make_unique<RemoteAccessState>(dir, ServerHandles{}, world.deps());
  state->restore_config(std::move(config));
  return state;
}

TEST(RemoteDomain, StoredAsHostNameAlone) {
  struct Case {
    std::string typed;
    std::string stored;
  };
  const Case cases[] = {
      {"  HTTPS://My.Host.Example:8443/api  ", "my.host.example"},
      {" HTTP://My.Host.Example:80/path", "my.host.example"},
      {"https://", ""},
      {"", ""},
      {"http://https://x.example", "https"},  // one prefix only
      {"Example.COM/", "example.com"},
      {"\t ex.example:\n", "ex.example"},
      {"https:// spaced.example /x", "spaced.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_remote_domain(c.typed), c.stored) << "'" << c.typed << "'";
}

TEST(RemoteAccessConfigFile, EveryMemberThereIsTakenAndAFaultIsNamed) {
  const std::string full =
      R"({"domain":"a.example","acmeEmail":"me@a.example","useStaging":false,"autoRenew":false,"httpsPort":9443,"enabled":true})";
  const RemoteAccessConfig stored{"a.example", "me@a.example", false, false, 9443, true};
  auto with = [&](auto change) {
    RemoteAccessConfig c = stored;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    std::optional<std::string> text;
    RemoteAccessConfig expected;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, {}, std::nullopt},
      {"all six keys", full, stored, std::nullopt},
      {"unknown key ignored", full.substr(0, full.size() - 1) + R"(,"extra":1})", stored, std::nullopt},
      {"one key missing takes its default alone",
       R"({"domain":"a.example","acmeEmail":"me@a.example","useStaging":false,"autoRenew":false,"httpsPort":9443})",
       with([](RemoteAccessConfig& c) { c.enabled = false; }), std::nullopt},
      {"wrong type", R"({"domain":"a.example","acmeEmail":"me@a.example","useStaging":"no","autoRenew":false,"httpsPort":9443,"enabled":true})",
       with([](RemoteAccessConfig& c) { c.use_staging = true; }), "wrong type for useStaging"},
      {"port too large", R"({"domain":"a.example","acmeEmail":"me@a.example","useStaging":false,"autoRenew":false,"httpsPort":70000,"enabled":true})",
       with([](RemoteAccessConfig& c) { c.https_port = 8443; }), "wrong type for httpsPort"},
      {"port zero", R"({"domain":"a.example","acmeEmail":"me@a.example","useStaging":false,"autoRenew":false,"httpsPort":0,"enabled":true})",
       with([](RemoteAccessConfig& c) { c.https_port = 8443; }), "wrong type for httpsPort"},
      {"not json", "{", {}, "not valid JSON"},
      {"an array", "[]", {}, "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.text) write_file(remote_access_config_path(dir.path()), *c.text);
    const auto read = read_remote_access_config(dir.path());
    EXPECT_EQ(read.config, c.expected);
    EXPECT_EQ(read.problem, c.problem);
    EXPECT_EQ(load_remote_access_config(dir.path()), c.expected);
  }
}

// A file that could not be read whole shows in the status, and the next save
// keeps it beside the new file instead of writing over what the user had.
TEST(RemoteAccessSave, AnUnreadableFileIsShownAndKeptBesideTheNewOne) {
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"damaged", R"({"domain":"a.example","acmeEmail":"me@a.ex)", true},
      {"a member of the wrong type", R"({"domain":"a.example","acmeEmail":"me@a.example","httpsPort":"9443"})", true},
      // A port no save accepts: kept aside, and the save without a port works.
      {"port zero", R"({"domain":"a.example","acmeEmail":"me@a.example","httpsPort":0})", true},
      {"a member missing", R"({"domain":"a.example","acmeEmail":"me@a.example","httpsPort":9443})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    World world;
    const auto path = remote_access_config_path(dir.path());
    write_file(path, c.text);
    write_file(dir / "remote_access.json.unreadable", "an earlier one");
    auto read = read_remote_access_config(dir.path());
    auto state = std::make_unique<RemoteAccessState>(dir.path(), ServerHandles{}, world.deps());
    state->restore_config(read.config, read.problem);
    EXPECT_EQ(state->status()["configReadError"].is_string(), c.kept) << state->status()["configReadError"];

    RemoteAccessConfigPatch patch;
    patch.enabled = false;
    auto saved = state->save_config(patch);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ((*saved)["configReadError"], nullptr);
    EXPECT_EQ(read_file(dir / "remote_access.json.unreadable"), "an earlier one");
    EXPECT_EQ(std::filesystem::exists(dir / "remote_access.json.unreadable.1"), c.kept);
    if (c.kept) {
      EXPECT_EQ(read_file(dir / "remote_access.json.unreadable.1"), c.text);
    }
    const auto now = load_remote_access_config(dir.path());
    EXPECT_EQ(now, state->config());
    if (!c.kept) {
      EXPECT_EQ(now, (RemoteAccessConfig{"a.example", "me@a.example", true, true, 9443, false}));
    }
  }
}

TEST(RemoteAccessSave, PatchIsNormalizedWrittenAndReadBack) {
  TempDir dir;
  World world;
  auto state = new_state(dir.path(), world, {"Old.Example:80", "me@old.example", true, true, 8443, false});
  RemoteAccessConfigPatch patch;
  patch.enabled = true;
  auto saved = state->save_config(patch);
  ASSERT_TRUE(saved) << saved.error().to_string();
  const RemoteAccessConfig expected{"old.example", "me@old.example", true, true, 8443, true};
  EXPECT_EQ(state->config(), expected);
  EXPECT_EQ((*saved)["config"], to_json(expected));
  const auto text = read_file(remote_access_config_path(dir.path()));
  EXPECT_EQ(text, to_json(expected).dump(2));
  EXPECT_EQ(load_remote_access_config(dir.path()), expected);
}

TEST(RemoteAccessSave, RefusalsAndFailedWritesChangeNothing) {
  World world;
  const RemoteAccessConfig before{"a.example", "me@a.example", true, true, 8443, false};
  {
    TempDir dir;
    write_file(remote_access_config_path(dir.path()), "kept");
    auto state = new_state(dir.path(), world, before);
    RemoteAccessConfigPatch patch;
    patch.https_port = 0;
    patch.domain = "b.example";
    auto saved = state->save_config(patch);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), AppError::Kind::InvalidArgument);
    EXPECT_EQ(saved.error().message(), "HTTPS 端口不能为 0");
    EXPECT_EQ(state->config(), before);
    EXPECT_EQ(read_file(remote_access_config_path(dir.path())), "kept");
  }
  {
    // The data directory cannot be made: the write fails before the state changes.
    TempDir dir;
    write_file(dir / "blocker", "a file");
    auto state = new_state(dir / "blocker" / "data", world, before);
    RemoteAccessConfigPatch patch;
    patch.domain = "b.example";
    auto saved = state->save_config(patch);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(saved.error().message().starts_with("写入远程访问配置: ")) << saved.error().message();
    EXPECT_EQ(state->config(), before);
  }
}

TEST(RemoteAccessStatus, LookupsAreCachedFailuresForLessAndANewDomainLooksAgain) {
  TempDir dir;
  World world;
  auto state = new_state(dir.path(), world, {"a.example", "", true, true, 8443, false});
  auto status = state->status();
  EXPECT_EQ(status["dnsIpv4"], nlohmann::json({"203.0.113.7"}));
  EXPECT_EQ(status["publicIpv4"], "198.51.100.1");
  EXPECT_EQ(status["certificate"], nullptr);
  EXPECT_EQ(status["httpsRunning"], false);
  EXPECT_EQ(status["acmeInProgress"], false);

  struct Step {
    std::chrono::seconds advance;
    std::size_t dns_calls;  // in total after this status
    int ip_calls;
  };
  // Answers stay a minute.
  for (const Step& s : {Step{0s, 1, 1}, Step{59s, 1, 1}, Step{1s, 2, 2}, Step{30s, 2, 2}}) {
    world.advance(s.advance);
    state->status();
    std::lock_guard lock(world.mu);
    EXPECT_EQ(world.resolved_domains.size(), s.dns_calls);
    EXPECT_EQ(world.public_ip_calls, s.ip_calls);
  }
  // Failures stay a short while only.
  {
    std::lock_guard lock(world.mu);
    world.dns_answer.clear();
    world.public_ip.reset();
  }
  world.advance(60s);
  state->status();  // both fail now
  world.advance(11s);
  status = state->status();
  {
    std::lock_guard lock(world.mu);
    EXPECT_EQ(world.resolved_domains.size(), 4u);
    EXPECT_EQ(world.public_ip_calls, 4);
  }
  EXPECT_EQ(status["dnsIpv4"], nlohmann::json::array());
  EXPECT_EQ(status["publicIpv4"], nullptr);

  // A new domain is looked up at once; the public address stays cached.
  RemoteAccessConfigPatch patch;
  patch.domain = "B.example";
  ASSERT_TRUE(state->save_config(patch));
  std::lock_guard lock(world.mu);
  EXPECT_EQ(world.resolved_domains.back(), "b.example");
}

TEST(RemoteAccessStatus, ConcurrentStatusesShareOneLookupAndBothLookupsRunAtOnce) {
  TempDir dir;
  World world;
  std::promise<void> ip_started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> dns_calls{0};
  std::atomic<bool> ran_together{false};
  auto deps = world.deps();
  auto ip_started_future = ip_started.get_future().share();
  deps.lookups.resolve_ipv4 = [&](const std::string&) {
    ++dns_calls;
    // The public-IP lookup starts while this one still runs.
    ran_together = ip_started_future.wait_for(20s) == std::future_status::ready;
    released.wait();
    return std::vector<std::string>{"203.0.113.9"};
  };
  deps.lookups.public_ipv4 = [&]() -> std::optional<std::string> {
    ip_started.set_value();
    released.wait();
    return "198.51.100.2";
  };
  RemoteAccessState state(dir.path(), ServerHandles{}, deps);
  state.restore_config({"a.example", "", true, true, 8443, false});
  auto first = std::async(std::launch::async, [&] { return state.status(); });
  ASSERT_EQ(ip_started_future.wait_for(20s), std::future_status::ready);
  auto second = std::async(std::launch::async, [&] { return state.status(); });
  release.set_value();
  EXPECT_EQ(first.get()["dnsIpv4"], nlohmann::json({"203.0.113.9"}));
  EXPECT_EQ(second.get()["publicIpv4"], "198.51.100.2");
  EXPECT_EQ(dns_calls.load(), 1);
  EXPECT_TRUE(ran_together.load());
}

TEST(RemoteAccessDns, ExplanationNamesTheDomainItsAddressesAndThePublicAddress) {
  TempDir dir;
  World world;
  auto state = new_state(dir.path(), world);
  EXPECT_EQ(state->explain_dns(), "请先保存域名");
  {
    std::lock_guard lock(world.mu);
    EXPECT_TRUE(world.resolved_domains.empty());
    EXPECT_EQ(world.public_ip_calls, 0);
    world.dns_answer = {"203.0.113.7", "203.0.113.8"};
  }
  state->restore_config({"HTTPS://Host.Example/x", "", true, true, 8443, false});
  EXPECT_EQ(state->explain_dns(),
            "域名: host.example\n解析到的 IPv4: 203.0.113.7, 203.0.113.8\n本机出口公网 IP（参考）: 198.51.100.1\n"
            "\n请在 DNS 控制台添加 A 记录，将 host.example 指向你的公网 IP；HTTP-01 需从互联网访问本机 80 端口。\n");
  {
    std::lock_guard lock(world.mu);
    world.dns_answer.clear();
    world.public_ip.reset();
  }
  state->restore_config({"nowhere.example", "", true, true, 8443, false});
  world.advance(3600s);
  EXPECT_EQ(state->explain_dns(),
            "域名: nowhere.example\n解析到的 IPv4: (无)\n本机出口公网 IP（参考）: (未知)\n"
            "\n请在 DNS 控制台添加 A 记录，将 nowhere.example 指向你的公网 IP；HTTP-01 需从互联网访问本机 80 端口。\n");
}

TEST(RemoteDnsLookup, LocalhostResolvesFromTheHostsFileAndAnEmptyDomainAsksNothing) {
  EXPECT_EQ(resolve_domain_ipv4("localhost", 8000ms), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(resolve_domain_ipv4("", 8000ms).empty());
}

TEST(RemoteAccessRenewal, StatusRenewsANearlyExpiredCertificateAtMostOnceAnHour) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> days_left;
    bool auto_renew;
    std::vector<std::pair<std::chrono::seconds, int>> steps;  // clock moved, issuances in total after
  };
  const Case cases[] = {
      {"30 days, hourly", 30, true, {{0s, 1}, {3599s, 1}, {1s, 2}, {10s, 2}, {3600s, 3}}},
      {"expired", -2, true, {{0s, 1}, {60s, 1}}},
      {"31 days", 31, true, {{0s, 0}, {3600s, 0}}},
      {"auto-renew off", 9, false, {{0s, 0}, {3600s, 0}}},
      {"no certificate", std::nullopt, true, {{0s, 0}, {3600s, 0}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    World world;
    world.days_left = c.days_left;
    int expected = 0;
    {
      auto state = new_state(dir.path(), world, {"a.example", "me@a.example", true, c.auto_renew, 8443, false});
      for (const auto& [advance, issued] : c.steps) {
        world.advance(advance);
        state->status();
        expected = issued;
        EXPECT_TRUE(eventually([&] { return world.issued() >= issued; })) << c.name;
      }
    }  // the state waits for its renewal
    EXPECT_EQ(world.issued(), expected) << c.name;
  }
}

TEST(RemoteAccessIssuance, OutcomeIsRecordedInTheStatus) {
  TempDir dir;
  World world;
  auto state = new_state(dir.path(), world, {"a.example", "me@a.example", true, false, 8443, false});
  world.set_issuer([](const RemoteAccessConfig&) -> Status<> { return Err{AppError::network("创建订单失败: refused")}; });
  auto failed = state->request_certificate();
  ASSERT_FALSE(failed);
  auto status = state->status();
  EXPECT_EQ(status["lastError"], failed.error().to_string());
  EXPECT_EQ(status["lastIssuedAt"], nullptr);

  world.set_issuer(nullptr);  // succeeds
  auto issued = state->request_certificate();
  ASSERT_TRUE(issued);
  EXPECT_EQ((*issued)["lastError"], nullptr);
  EXPECT_EQ((*issued)["lastIssuedAt"], 1'900'000'000u);
  EXPECT_EQ((*issued)["acmeInProgress"], false);
}

// The HTTPS server over real TLS with a throwaway root.
class RemoteHttps : public ::testing::Test {
 protected:
  std::filesystem::path chain() const { return remote_tls_file_paths(dir_.path()).fullchain; }
  std::filesystem::path key() const { return remote_tls_file_paths(dir_.path()).privkey; }
  std::unique_ptr<RemoteAccessState> state(std::uint16_t port = 0) {
    return new_state(dir_.path(), world_, {"localhost", "me@example.org", true, false, port, false});
  }
  test::TlsExchange get_health(std::uint16_t port, std::optional<int> max_version = std::nullopt) {
    return test::tls_exchange(port, ca_.root_file(),
                              "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", max_version);
  }

  test::TestCa ca_;
  TempDir dir_;
  World world_;
};

TEST_F(RemoteHttps, StartsOnceServesTls12OrLaterAndStops) {
  ca_.issue(chain(), key(), 1001);
  auto s = state();
  auto started = s->start_server();
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ((*started)["httpsRunning"], true);
  const auto port = s->listening_port();
  ASSERT_TRUE(port);

  auto again = s->start_server();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["httpsRunning"], true);
  EXPECT_EQ(s->listening_port(), port);

  const auto health = get_health(*port);
  ASSERT_TRUE(health.connected) << health.error;
  EXPECT_EQ(health.serial_hex, "03E9");
  EXPECT_TRUE(health.response.starts_with("HTTP/1.1 200")) << health.response;
  EXPECT_NE(health.response.find("x-request-id"), std::string::npos);
  EXPECT_FALSE(get_health(*port, TLS1_1_VERSION).connected);

  // A running server keeps its configuration.
  RemoteAccessConfigPatch patch;
  patch.enabled = true;
  auto refused = s->save_config(patch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "请先停止公网 HTTPS 服务后再修改配置");

  auto stopped = s->stop_server();
  EXPECT_EQ(stopped["httpsRunning"], false);
  EXPECT_FALSE(s->listening_port());
  EXPECT_FALSE(get_health(*port).connected);
  patch.https_port = 8443;  // this server listened on a free port
  EXPECT_TRUE(s->save_config(patch));
  EXPECT_EQ(s->stop_server()["httpsRunning"], false);  // stopping twice is no error
}

TEST_F(RemoteHttps, StatusSummarizesTheInstalledCertificate) {
  auto deps = world_.deps();
  deps.read_certificate = RemoteAccessDeps{}.read_certificate;
  deps.now = [] { return Clock::now(); };
  RemoteAccessState s(dir_.path(), ServerHandles{}, deps);
  EXPECT_EQ(s.status()["certificate"], nullptr);
  ca_.issue(chain(), key(), 5, 3);
  const auto certificate = s.status()["certificate"];
  EXPECT_EQ(certificate["issuer"], "CN=Norvix Test Root");
  EXPECT_EQ(certificate["subject"], "CN=localhost");
  // Three days, less the seconds since issuance when any passed.
  EXPECT_TRUE(certificate["daysRemaining"] == 2 || certificate["daysRemaining"] == 3) << certificate;
  EXPECT_EQ(certificate["isValid"], true);
}

TEST_F(RemoteHttps, UnusableFilesOrPortLeaveTheServerStopped) {
  test::TestCa other;
  const auto other_chain = dir_ / "other" / "fullchain.pem";
  const auto other_key = dir_ / "other" / "privkey.pem";
  other.issue(other_chain, other_key, 7);
  ca_.issue(dir_ / "good" / "fullchain.pem", dir_ / "good" / "privkey.pem", 8);
  const auto good_chain = read_file(dir_ / "good" / "fullchain.pem");
  const auto good_key = read_file(dir_ / "good" / "privkey.pem");

  struct Case {
    const char* name;
    std::optional<std::string> chain;  // none: no file
    std::optional<std::string> key;
    AppError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no files", std::nullopt, std::nullopt, AppError::Kind::NotFound,
       "未找到证书文件，请先申请 Let's Encrypt 证书"},
      {"no key file", good_chain, std::nullopt, AppError::Kind::NotFound,
       "未找到证书文件，请先申请 Let's Encrypt 证书"},
      {"two keys", good_chain, good_key + read_file(other_key), AppError::Kind::Io,
       "加载 TLS 证书: private key format not supported"},
      {"no key block", good_chain, good_chain, AppError::Kind::Io, "加载 TLS 证书: private key format not supported"},
      {"not a key", good_chain, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", AppError::Kind::Io,
       "加载 TLS 证书: unknown or invalid key format"},
      {"key of another certificate", good_chain, read_file(other_key), AppError::Kind::Io,
       "加载 TLS 证书: private key: key values mismatch (x509 certificate routines)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(remote_ssl_dir(dir_.path()));
    if (c.chain) write_file(chain(), *c.chain);
    if (c.key) write_file(key(), *c.key);
    auto s = state();
    auto started = s->start_server();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().kind(), c.kind) << c.name;
    EXPECT_EQ(started.error().message(), c.message) << c.name;
    EXPECT_EQ(s->status()["httpsRunning"], false) << c.name;
  }

  // A port another program holds: the answer names the address, nothing runs.
  write_file(chain(), good_chain);
  write_file(key(), good_key);
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);
  auto s = state(port);
  auto started = s->start_server();
  ::close(taken);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), AppError::Kind::Io);
  EXPECT_NE(started.error().message().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << started.error().message();
  EXPECT_EQ(s->status()["httpsRunning"], false);
  EXPECT_FALSE(s->listening_port());
}

TEST_F(RemoteHttps, RenewalReachesNewConnectionsOnTheSameListener) {
  ca_.issue(chain(), key(), 1001);
  auto s = new_state(dir_.path(), world_, {"localhost", "me@example.org", true, true, 0, false});
  ASSERT_TRUE(s->start_server());
  const auto port = s->listening_port();
  ASSERT_TRUE(port);
  EXPECT_EQ(get_health(*port).serial_hex, "03E9");

  // Nine days left: the status's renewal installs a new pair and puts it in place.
  world_.set_issuer([this](const RemoteAccessConfig&) -> Status<> {
    ca_.issue(chain(), key(), 2002);
    return {};
  });
  world_.set_days_left(9);
  s->status();
  ASSERT_TRUE(eventually([&] { return !s->status()["lastIssuedAt"].is_null(); }));
  EXPECT_EQ(s->listening_port(), port);
  const auto renewed = get_health(*port);
  ASSERT_TRUE(renewed.connected) << renewed.error;
  EXPECT_EQ(renewed.serial_hex, "07D2");

  // A renewal whose files cannot be loaded keeps the certificate in use.
  world_.set_issuer([this](const RemoteAccessConfig&) -> Status<> {
    write_file(key(), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    return {};
  });
  ASSERT_TRUE(s->request_certificate());
  const auto kept = get_health(*port);
  ASSERT_TRUE(kept.connected) << kept.error;
  EXPECT_EQ(kept.serial_hex, "07D2");
  EXPECT_TRUE(kept.response.starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace norvix
