// Remote access end to end against Debian's pebble on loopback: the live
// issuer gets a certificate, the HTTPS server serves it, and a status an hour
// later renews it onto the same listener.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "issue_fixtures.h"
#include "remote/certificate_info.h"
#include "remote/remote_access.h"
#include "remote/remote_settings.h"
#include "support/eventually.h"
#include "support/pebble_fixture.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace norvix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;


TEST(RemoteAccessWithPebble, IssuesServesHttpsAndRenewsOnTheSameListener) {
  const auto http_port = test::free_loopback_port();
  test::PebbleFixture pebble({http_port});
  test::TempDir dir;

  RemoteSettings settings;
  settings.acme_directory_url = pebble.directory_url();
  settings.acme_staging_directory_url = pebble.directory_url();
  settings.acme_ca_file = pebble.ca_file();
  settings.http01_listen = "127.0.0.1:" + std::to_string(http_port);
  auto deps = live_remote_access_deps(settings, dir.path());

  // No lookup leaves the machine; the renewal hour runs on a clock the test
  // moves, while the certificate's days are counted on the real one.
  std::mutex mu;
  auto now = Clock::time_point(100s);
  deps.now = [&] {
    std::lock_guard lock(mu);
    return now;
  };
  deps.lookups.now = deps.now;
  deps.lookups.resolve_ipv4 = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
  deps.lookups.public_ipv4 = [] { return std::optional<std::string>("127.0.0.1"); };
  deps.read_certificate = [](const std::filesystem::path& chain, Clock::time_point) {
    return read_remote_certificate_info(chain, Clock::now());
  };
  deps.listen_host = "127.0.0.1";

  RemoteAccessState state(dir.path(), ServerHandles{}, deps);
  state.restore_config({"localhost", "ops@example.org", true, true, 0, true});

  const auto issued = state.request_certificate();
  ASSERT_TRUE(issued) << issued.error().to_string();
  const auto status = *issued;
  EXPECT_EQ(status["lastIssuedAt"], 100) << status;
  EXPECT_EQ(status["certificate"]["daysRemaining"], 9) << status;  // pebble issues ten-day certificates
  EXPECT_NE(status["certificate"]["issuer"].get<std::string>().find("Pebble"), std::string::npos) << status;
  EXPECT_FALSE(status["certificate"]["notAfter"].get<std::string>().empty());

  ASSERT_TRUE(state.start_server());
  const auto port = state.listening_port();
  ASSERT_TRUE(port);
  const std::string health = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const auto first = test::tls_exchange(*port, pebble.root_file(), health);
  ASSERT_TRUE(first.connected) << first.error;
  EXPECT_TRUE(first.response.starts_with("HTTP/1.1 200")) << first.response;

  // An hour on, the nine days left are within the renewal window: the status
  // starts a renewal, whose certificate reaches the next connection.
  {
    std::lock_guard lock(mu);
    now += 3700s;
  }
  state.status();
  ASSERT_TRUE(test::eventually([&] { return state.status()["lastIssuedAt"] == 3800; }, 60s));
  EXPECT_EQ(state.listening_port(), port);
  const auto renewed = test::tls_exchange(*port, pebble.root_file(), health);
  ASSERT_TRUE(renewed.connected) << renewed.error;
  EXPECT_NE(renewed.serial_hex, first.serial_hex);
  EXPECT_TRUE(renewed.response.starts_with("HTTP/1.1 200")) << renewed.response;
  EXPECT_EQ(state.status()["lastError"], nullptr);

  state.stop_server();
}

}  // namespace
}  // namespace norvix
