// The HTTPS transport alone (serve_https with a one-route service): the TLS
// handshake's deadline and the connection cap's refusal over TLS, against
// real sockets on loopback with a certificate of a throwaway root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/error_response.h"
#include "server/http/tls_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// serve_https on 127.0.0.1 with GET /ping answering "pong".
class HttpsServer {
 public:
  HttpsServer(std::shared_ptr<TlsContextSlot> tls, TransportOptions transport) {
    auto listener = TcpListener::bind(ioc_, "127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error());
    port_ = listener->port();
    Router router;
    router.get("/ping", [](HttpRequest&) -> Awaitable<HttpResponse> { co_return plain_text_response(200, "pong"); });
    auto service = std::make_shared<const HttpService>(std::move(router), LayerConfig{});
    auto [trigger, signal] = make_shutdown_signal();
    trigger_.emplace(std::move(trigger));
    asio::co_spawn(ioc_, serve_https(std::move(*listener), service, std::move(tls), std::move(signal), transport),
                   asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~HttpsServer() {
    trigger_.reset();  // fires
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context ioc_;
  std::optional<ShutdownTrigger> trigger_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// A plain TCP connection that sends nothing; reads wait up to 30 s.
int silent_connection(std::uint16_t port) { return test::connect_loopback(port); }

class HttpsTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_.issue(dir_ / "chain.pem", dir_ / "key.pem", 4242);
    auto slot = TlsContextSlot::create(read_file(dir_ / "chain.pem"), read_file(dir_ / "key.pem"));
    ASSERT_TRUE(slot) << slot.error();
    tls_ = *slot;
  }
  std::string ping(std::uint16_t port) {
    return test::tls_exchange(port, ca_.root_file(), "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        .response;
  }

  test::TestCa ca_;
  test::TempDir dir_;
  std::shared_ptr<TlsContextSlot> tls_;
};

TEST_F(HttpsTransport, AClientThatNeverCompletesTheHandshakeIsClosed) {
  TransportOptions transport;
  transport.head_timeout = 200ms;
  HttpsServer server(tls_, transport);
  const int fd = silent_connection(server.port());
  ASSERT_GE(fd, 0);
  char byte;
  const auto n = ::recv(fd, &byte, 1, 0);
  const int err = errno;
  ::close(fd);
  // The server closed it (end of input or a reset), not our own read time-out.
  EXPECT_TRUE(n == 0 || (n < 0 && err != EAGAIN && err != EWOULDBLOCK)) << n << " " << err;
  EXPECT_NE(ping(server.port()).find("pong"), std::string::npos);
}

TEST_F(HttpsTransport, AConnectionBeyondTheCapIsAnswered503OverTls) {
  TransportOptions transport;
  transport.max_connections = 1;
  HttpsServer server(tls_, transport);
  const int held = silent_connection(server.port());
  ASSERT_GE(held, 0);
  // The held connection is counted once the server has accepted it; a
  // refused answer proves it, so ask until one comes.
  std::string answer;
  for (int i = 0; i < 200 && answer.find(" 503 ") == std::string::npos; ++i) {
    answer = ping(server.port());
    if (answer.find(" 503 ") == std::string::npos) std::this_thread::sleep_for(10ms);
  }
  ::close(held);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  EXPECT_NE(answer.find("too_many_connections"), std::string::npos) << answer;
}

TEST_F(HttpsTransport, AReplacedContextReachesTheNextConnection) {
  HttpsServer server(tls_, TransportOptions{});
  const auto before = test::tls_exchange(server.port(), ca_.root_file(), "");
  ASSERT_TRUE(before.connected) << before.error;
  EXPECT_EQ(before.serial_hex, "1092");
  EXPECT_TRUE(before.protocol == "TLSv1.2" || before.protocol == "TLSv1.3") << before.protocol;

  ca_.issue(dir_ / "chain2.pem", dir_ / "key2.pem", 4243);
  ASSERT_TRUE(tls_->replace(read_file(dir_ / "chain2.pem"), read_file(dir_ / "key2.pem")));
  EXPECT_EQ(test::tls_exchange(server.port(), ca_.root_file(), "").serial_hex, "1093");

  // A pair that does not belong together is refused and the current one stays.
  EXPECT_FALSE(tls_->replace(read_file(dir_ / "chain.pem"), read_file(dir_ / "key2.pem")));
  EXPECT_EQ(test::tls_exchange(server.port(), ca_.root_file(), "").serial_hex, "1093");
}

}  // namespace
}  // namespace norvix
