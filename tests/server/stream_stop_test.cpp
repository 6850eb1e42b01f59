// An event stream cut by the server's stop, on plain HTTP and on HTTPS: the
// client reads more slowly than the stream is written, so when the stop's
// grace ends a piece of the stream is still being written. The stream still
// ends with the stop's error event and the body's end (and, over TLS, the
// server's close_notify), not with a connection closed mid-body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http/tls_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The client reads this much at a time, with this pause after each read:
// a few MB/s, well below what the stream is written at.
constexpr test::ReadPace kSlowReader{16 * 1024, 2ms};
// Each event of the endless stream: large, so that writing one waits on the reader.
const std::string kEvent = "data: " + std::string(64 * 1024, 'x') + "\n\n";

// serve_http or serve_https on 127.0.0.1 with GET /events: an event stream
// that never ends by itself. The stop fires from the test.
class StreamServer {
 public:
  explicit StreamServer(std::shared_ptr<TlsContextSlot> tls) {
    auto listener = TcpListener::bind(ioc_, "127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error());
    port_ = listener->port();
    Router router;
    router.get("/events", [this](HttpRequest&) -> Awaitable<HttpResponse> {
      HttpResponse res;
      res.status = 200;
      res.set_header("content-type", "text/event-stream");
      res.stream = [this](ResponseStream& out) -> Awaitable<bool> {
        while (co_await out.write(kEvent)) streaming_ = true;
        co_return false;
      };
      co_return res;
    });
    auto service = std::make_shared<const HttpService>(std::move(router), LayerConfig{});
    auto [trigger, signal] = make_shutdown_signal();
    trigger_.emplace(std::move(trigger));
    if (tls) {
      asio::co_spawn(ioc_, serve_https(std::move(*listener), service, std::move(tls), std::move(signal)),
                     asio::detached);
    } else {
      asio::co_spawn(ioc_, serve_http(std::move(*listener), service, std::move(signal)), asio::detached);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~StreamServer() {
    trigger_.reset();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  bool streaming() const { return streaming_; }
  void stop() { trigger_->fire(); }

 private:
  asio::io_context ioc_;
  std::optional<ShutdownTrigger> trigger_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> streaming_ = false;
};

// Reads everything from a plain connection at the reader's pace until the server closes it.
std::string read_plain(std::uint16_t port, const std::string& request, test::ReadPace pace) {
  const int fd = test::connect_loopback(port);
  std::string out;
  if (fd >= 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string buf(pace.bytes, '\0');
    for (;;) {
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
      std::this_thread::sleep_for(pace.pause);
    }
  }
  if (fd >= 0) ::close(fd);
  return out;
}

// A chunked body taken apart: its data, and whether it ended with the last chunk.
struct Dechunked {
  std::string body;
  bool ended = false;
};

Dechunked dechunk(const std::string& response) {
  Dechunked out;
  auto at = response.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  at += 4;
  for (;;) {
    const auto line_end = response.find("\r\n", at);
    if (line_end == std::string::npos) return out;
    const auto size = std::stoul(response.substr(at, line_end - at), nullptr, 16);
    at = line_end + 2;
    if (size == 0) {
      out.ended = response.compare(at, std::string::npos, "\r\n") == 0;
      return out;
    }
    if (response.size() < at + size + 2 || response.compare(at + size, 2, "\r\n") != 0) return out;
    out.body.append(response, at, size);
    at += size + 2;
  }
}

TEST(StreamStop, AStreamCutWhileAPieceIsWrittenEndsWithTheStopEventAndItsEnd) {
  test::TestCa ca;
  test::TempDir dir;
  ca.issue(dir / "chain.pem", dir / "key.pem", 4343);
  auto tls = TlsContextSlot::create(test::read_file(dir / "chain.pem"), test::read_file(dir / "key.pem"));
  ASSERT_TRUE(tls) << tls.error();
  const std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "plain");
    StreamServer server(https ? *tls : nullptr);
    std::string response;
    bool close_notify = false;
    std::thread client([&] {
      if (!https) {
        response = read_plain(server.port(), request, kSlowReader);
        return;
      }
      const auto x = test::tls_exchange(server.port(), ca.root_file(), request, std::nullopt, kSlowReader);
      response = x.response;
      close_notify = x.close_notify;
    });
    for (int i = 0; i < 1000 && !server.streaming(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server.streaming());
    // The grace passes with the stream still written; then the stop cuts it.
    server.stop();
    client.join();

    ASSERT_TRUE(response.starts_with("HTTP/1.1 200")) << response.substr(0, 200);
    const auto body = dechunk(response);
    EXPECT_TRUE(body.ended) << "the body was cut off after " << body.body.size() << " bytes";
    const auto last = body.body.rfind("data: ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(body.body.find("server_shutting_down", last), std::string::npos) << body.body.substr(last, 300);
    EXPECT_TRUE(body.body.ends_with("\n\n"));
    if (https) {
      EXPECT_TRUE(close_notify) << "the TLS connection was closed without its close_notify";
    }
  }
}

}  // namespace
}  // namespace norvix
