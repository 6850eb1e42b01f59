// An event stream cut by the server's stop, on plain HTTP and on HTTPS. The
// stream still ends with the stop's error event and the body's end (and,
// over TLS, the server's close_notify), not with a connection closed
// mid-body: when the client reads more slowly than the stream is written (a
// piece is still being written when the stop's grace ends), and when the
// stream's own end comes about as its bound passes. The bound closes a
// client that does not read, and its handler, which may run after the
// stream and its connection are gone, touches neither.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/session_loop.h"
#include "server/http/tls_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The client reads this much at a time, with this pause after each read:
// a few MB/s, well below what the stream is written at.
constexpr test::ReadPace kSlowReader{.bytes = 16 * 1024, .pause = 2ms};
// Each event of the endless stream: large, so that writing one waits on the reader.
const std::string kEvent = "data: " + std::string(64 * 1024, 'x') + "\n\n";

// A token of the chat-like stream below.
const std::string kToken = "data: {\"token\": \"a\"}\n\n";

// serve_http or serve_https on 127.0.0.1 with two event streams that never
// end by themselves. The stop fires from the test.
// - GET /events: large events written back to back.
// - GET /tokens?end_ms=N: one token, then a wait for the next one that never
//   comes, as a chat stream waits for its worker; once the stop cancels it, it
//   takes N ms to end (as a worker exchange being cancelled does), so the
//   stream's end is written N ms after the cut.
class StreamServer {
 public:
  explicit StreamServer(std::shared_ptr<TlsContextSlot> tls) {
    auto listener = TcpListener::bind(ioc_, "127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error());
    port_ = listener->port();
    Router router;
    router.get("/events", [this](HttpRequest&) -> Awaitable<HttpResponse> {
      co_return event_stream([this](ResponseStream& out) -> Awaitable<bool> {
        while (co_await out.write(kEvent)) begun_ = true;
        co_return false;
      });
    });
    router.get("/tokens", [this](HttpRequest& req) -> Awaitable<HttpResponse> {
      const std::chrono::milliseconds end_after(std::stoi(req.query.substr(req.query.find('=') + 1)));
      co_return event_stream([this, end_after](ResponseStream& out) -> Awaitable<bool> {
        co_await asio::this_coro::throw_if_cancelled(false);
        if (!co_await out.write(kToken)) co_return false;
        ++tokens_begun_;
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));  // ended by the cut
        wait.expires_after(end_after);
        co_await wait.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
        co_return false;
      });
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
  // Whether /events has begun; how many /tokens streams have sent their token.
  bool streaming() const { return begun_; }
  int tokens_begun() const { return tokens_begun_; }
  void stop() { trigger_->fire(); }

 private:
  static HttpResponse event_stream(StreamProducer produce) {
    HttpResponse res;
    res.status = 200;
    res.set_header("content-type", "text/event-stream");
    res.stream = std::move(produce);
    return res;
  }

  asio::io_context ioc_;
  std::optional<ShutdownTrigger> trigger_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> begun_ = false;
  std::atomic<int> tokens_begun_ = 0;
};

// What a client read of its answer until the server closed the connection,
// or until it left (ReadPace::leave_after).
struct Read {
  std::string response;
  bool left = false;
};

// Reads everything from a plain connection at the reader's pace until the server closes it.
Read read_plain(std::uint16_t port, const std::string& request, test::ReadPace pace) {
  const int fd = test::connect_loopback(port);
  Read out;
  if (fd >= 0 && pace.leave_after) {
    timeval leave{static_cast<time_t>(pace.leave_after->count() / 1000),
                  static_cast<suseconds_t>(pace.leave_after->count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &leave, sizeof leave);
  }
  if (fd >= 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string buf(pace.bytes, '\0');
    for (bool first = true;; first = false) {
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out.left = true;
      if (n <= 0) break;
      out.response.append(buf.data(), static_cast<std::size_t>(n));
      if (first) std::this_thread::sleep_for(pace.stall);
      std::this_thread::sleep_for(pace.pause);
    }
  }
  if (fd >= 0) ::close(fd);
  return out;
}

Read read_tls(std::uint16_t port, const test::TestCa& ca, const std::string& request, test::ReadPace pace,
              bool& close_notify) {
  const auto x = test::tls_exchange(port, ca.root_file(), request, std::nullopt, pace);
  close_notify = x.close_notify;
  return {x.response, x.left};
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

// A certificate for "localhost" from a test CA, and a server context that holds it.
struct ServerCert {
  test::TestCa ca;
  test::TempDir dir;
  std::shared_ptr<TlsContextSlot> tls;

  explicit ServerCert(std::uint64_t serial) {
    ca.issue(dir / "chain.pem", dir / "key.pem", serial);
    auto slot = TlsContextSlot::create(test::read_file(dir / "chain.pem"), test::read_file(dir / "key.pem"));
    if (!slot) throw std::runtime_error(slot.error());
    tls = *slot;
  }
};

TEST(StreamStop, AStreamCutWhileAPieceIsWrittenEndsWithTheStopEventAndItsEnd) {
  const ServerCert cert(4343);
  const auto& ca = cert.ca;
  const std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "plain");
    StreamServer server(https ? cert.tls : nullptr);
    std::string response;
    bool close_notify = false;
    std::thread client([&] {
      if (!https) {
        response = read_plain(server.port(), request, kSlowReader).response;
        return;
      }
      response = read_tls(server.port(), ca, request, kSlowReader, close_notify).response;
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

// Streams whose producer ends as the bound passes, just before or after it
// (a chat stream whose worker exchange takes that long to end once
// cancelled), read by a client that keeps reading: each still ends with the
// stop event, the body's last chunk and, over TLS, close_notify.
TEST(StreamStop, StreamsEndedAsTheirBoundPassesStillEndWithTheEventTheEndAndCloseNotify) {
  using http_session::kStreamEndTime;
  const std::chrono::milliseconds kEndsAfterTheCut[] = {kStreamEndTime - 100ms, kStreamEndTime,
                                                        kStreamEndTime + 50ms, kStreamEndTime + 300ms};
  const ServerCert cert(4344);
  const auto& ca = cert.ca;
  StreamServer plain(nullptr);
  StreamServer https(cert.tls);
  struct Stream {
    bool https;
    std::chrono::milliseconds end_after;
    Read read;
    bool close_notify = false;
  };
  std::vector<Stream> streams;
  for (const bool over_tls : {false, true}) {
    for (const auto end_after : kEndsAfterTheCut) streams.push_back({over_tls, end_after, {}});
  }
  std::vector<std::thread> clients;
  for (auto& stream : streams) {
    clients.emplace_back([&ca, &plain, &https, &stream] {
      const auto request = "GET /tokens?end_ms=" + std::to_string(stream.end_after.count()) +
                           " HTTP/1.1\r\nHost: localhost\r\n\r\n";
      stream.read = stream.https ? read_tls(https.port(), ca, request, {}, stream.close_notify)
                                 : read_plain(plain.port(), request, {});
    });
  }
  const int per_server = static_cast<int>(std::size(kEndsAfterTheCut));
  for (int i = 0; i < 1000 && (plain.tokens_begun() < per_server || https.tokens_begun() < per_server); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(plain.tokens_begun(), per_server);
  ASSERT_EQ(https.tokens_begun(), per_server);
  plain.stop();
  https.stop();
  for (auto& client : clients) client.join();

  for (const auto& stream : streams) {
    SCOPED_TRACE(std::string(stream.https ? "https" : "plain") + ", the producer ends " +
                 std::to_string(stream.end_after.count()) + " ms after the cut");
    ASSERT_TRUE(stream.read.response.starts_with("HTTP/1.1 200")) << stream.read.response.substr(0, 200);
    const auto body = dechunk(stream.read.response);
    EXPECT_TRUE(body.body.starts_with(kToken)) << body.body;
    EXPECT_NE(body.body.find("server_shutting_down", kToken.size()), std::string::npos) << body.body;
    EXPECT_TRUE(body.ended) << "the body was cut off after " << body.body.size() << " bytes";
    if (stream.https) {
      EXPECT_TRUE(stream.close_notify) << "the TLS connection was closed without its close_notify";
    }
  }
}

// A client that has stopped reading (its socket full under a stream of
// large events) holds neither its connection nor the stop: the bound closes
// it as it stands, and once it reads again it finds the connection closed
// rather than waiting for more.
TEST(StreamStop, AClientThatDoesNotReadHasItsStreamClosedAtTheBound) {
  const ServerCert cert(4345);
  const auto& ca = cert.ca;
  StreamServer plain(nullptr);
  StreamServer https(cert.tls);
  // After its first read the client reads nothing until the grace and the
  // bound are well past, then reads what is left, giving up on a read that
  // waits 5 s.
  const test::ReadPace stalled{
      .bytes = 16 * 1024,
      .stall = std::chrono::seconds(kShutdownGraceSeconds) + http_session::kStreamEndTime + 2s,
      .leave_after = 5s,
  };
  const std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
  Read over_tcp;
  Read over_tls;
  bool close_notify = false;
  std::thread tcp_client([&] { over_tcp = read_plain(plain.port(), request, stalled); });
  std::thread tls_client([&] { over_tls = read_tls(https.port(), ca, request, stalled, close_notify); });
  for (int i = 0; i < 1000 && !(plain.streaming() && https.streaming()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(plain.streaming() && https.streaming());
  plain.stop();
  https.stop();
  tcp_client.join();
  tls_client.join();
  for (const auto* read : {&over_tcp, &over_tls}) {
    SCOPED_TRACE(read == &over_tcp ? "plain" : "https");
    EXPECT_TRUE(read->response.starts_with("HTTP/1.1 200")) << read->response.substr(0, 200);
    EXPECT_FALSE(read->left) << "the connection was still open after the bound, with "
                             << read->response.size() << " bytes read";
  }
}

// The bound goes off in the pass in which the stream's last write completed,
// and the session that ended the stream runs first and frees its connection:
// the bound's handler then runs last and must touch neither the connection
// nor its socket (ASan reports any read of freed memory). Driven by hand on
// the connection's io_context: the stop cuts the stream, its last piece is
// written, the bound passes, then one pass runs the session's end and the
// bound's handler, in that order.
TEST(StreamStop, TheBoundOfAnEndedStreamTouchesNoFreedConnection) {
  using namespace http_session;
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  auto conn = std::make_shared<Connection>(acceptor.accept());
  auto body = std::make_unique<ChunkedStream<tcp::socket>>(conn->socket, true);
  auto cut = std::make_unique<StreamCut<tcp::socket>>(*conn, *body);
  ASSERT_TRUE(conn->answer_stop());  // the stop cuts the stream: its bound starts
  std::optional<bool> ended;
  asio::co_spawn(
      ioc, [&]() -> Awaitable<void> { ended = co_await body->write_last(shutting_down_event()); }, asio::detached);
  while (!ended) ioc.run_one();
  ASSERT_TRUE(*ended);
  ioc.poll();  // nothing is left to run but the wait for the bound
  std::this_thread::sleep_for(kStreamEndTime + 200ms);
  asio::post(ioc, [&] {
    cut.reset();
    body.reset();
    conn.reset();
  });
  // The session's end, then the bound's handler, which found its timer gone off.
  EXPECT_EQ(ioc.poll(), 2u);

  std::string got(4096, '\0');
  got.resize(client.read_some(asio::buffer(got)));
  EXPECT_NE(got.find("server_shutting_down"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << got;
}

}  // namespace
}  // namespace norvix
