// The transport alone (serve_https and serve_http with a small service): the
// TLS handshake's deadline and the connection cap's refusal over TLS, answers
// of every size on every write road over both transports, and how a
// connection ends over TLS (with our close_notify), against real sockets on
// loopback with a certificate of a throwaway root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/error_response.h"
#include "server/http/session_loop.h"
#include "server/http/tls_server.h"
#include "support/server_harness.h"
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

// The largest answer the server makes: an embeddings answer of 2048 vectors
// of 2560 dimensions is about this large.
constexpr std::size_t kLargestAnswer = 64u << 20;

// serve_http and serve_https on 127.0.0.1, one port each, with one service:
// - GET /ping: "pong".
// - GET (and HEAD) or POST /large?bytes=N: a whole body of N bytes, the
//   digits 0-9 over and over.
// - GET /pieces?bytes=N&count=K: a streamed body of K pieces of N such bytes.
// - POST /hold: an answer that never comes by itself (the stop answers it).
class TransportServer {
 public:
  TransportServer(std::shared_ptr<TlsContextSlot> tls, TransportOptions transport) {
    auto https = TcpListener::bind(ioc_, "127.0.0.1", 0);
    auto plain = TcpListener::bind(ioc_, "127.0.0.1", 0);
    if (!https) throw std::runtime_error(https.error());
    if (!plain) throw std::runtime_error(plain.error());
    https_port_ = https->port();
    plain_port_ = plain->port();
    Router router;
    router.get("/ping", [](HttpRequest&) -> Awaitable<HttpResponse> { co_return plain_text_response(200, "pong"); });
    // Bodies are cut from digits made once: the largest made per request
    // would cost a loaded machine more than its sending.
    const auto large = [this](HttpRequest& req) -> Awaitable<HttpResponse> {
      co_return plain_text_response(200, digits_.substr(0, query_number(req, "bytes")));
    };
    router.get("/large", large);
    router.post("/large", large, BodyKind::Raw);
    router.get("/pieces", [this](HttpRequest& req) -> Awaitable<HttpResponse> {
      HttpResponse res;
      res.set_header("content-type", "text/plain");
      res.stream = [piece = digits_.substr(0, query_number(req, "bytes")),
                    count = query_number(req, "count")](ResponseStream& out) -> Awaitable<bool> {
        for (std::size_t i = 0; i < count; ++i) {
          if (!co_await out.write(piece)) co_return false;
        }
        co_return true;
      };
      co_return res;
    });
    router.post("/hold", [this](HttpRequest&) -> Awaitable<HttpResponse> {
      ++holding_;
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await wait.async_wait(asio::use_awaitable);  // ended by the stop
      co_return plain_text_response(200, "late");
    }, BodyKind::Raw);
    auto service = std::make_shared<const HttpService>(std::move(router), LayerConfig{});
    auto [https_trigger, https_signal] = make_shutdown_signal();
    auto [plain_trigger, plain_signal] = make_shutdown_signal();
    https_trigger_.emplace(std::move(https_trigger));
    plain_trigger_.emplace(std::move(plain_trigger));
    asio::co_spawn(ioc_, serve_https(std::move(*https), service, std::move(tls), std::move(https_signal), transport),
                   asio::detached);
    asio::co_spawn(ioc_, serve_http(std::move(*plain), service, std::move(plain_signal), transport), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TransportServer() {
    https_trigger_.reset();  // fires
    plain_trigger_.reset();
    thread_.join();
  }
  std::uint16_t https_port() const { return https_port_; }
  std::uint16_t plain_port() const { return plain_port_; }
  // How many /hold requests have reached their handler.
  int holding() const { return holding_; }
  void stop() {
    https_trigger_->fire();
    plain_trigger_->fire();
  }

 private:
  static std::size_t query_number(const HttpRequest& req, std::string_view name) {
    const auto at = req.query.find(std::string(name) + "=");
    if (at == std::string::npos) return 0;
    return std::stoul(req.query.substr(at + name.size() + 1));
  }

  const std::string digits_ = test::cycling_digits(kLargestAnswer);
  asio::io_context ioc_;
  std::optional<ShutdownTrigger> https_trigger_;
  std::optional<ShutdownTrigger> plain_trigger_;
  std::thread thread_;
  std::uint16_t https_port_ = 0;
  std::uint16_t plain_port_ = 0;
  std::atomic<int> holding_ = 0;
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
  test::TlsExchange ping_exchange(std::uint16_t port) {
    return test::tls_exchange(port, ca_.root_file(), "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  }
  std::string ping(std::uint16_t port) { return ping_exchange(port).response; }
  // A connection to the plain or the TLS port of `server`.
  test::HttpConnection connect(const TransportServer& server, bool tls) {
    return tls ? test::HttpConnection::over_tls(server.https_port(), ca_.root_file())
               : test::HttpConnection(server.plain_port());
  }

  test::TestCa ca_;
  test::TempDir dir_;
  std::shared_ptr<TlsContextSlot> tls_;
};

TEST_F(HttpsTransport, AClientThatNeverCompletesTheHandshakeIsClosed) {
  TransportOptions transport;
  transport.head_timeout = 200ms;
  TransportServer server(tls_, transport);
  const int fd = silent_connection(server.https_port());
  ASSERT_GE(fd, 0);
  char byte;
  const auto n = ::recv(fd, &byte, 1, 0);
  const int err = errno;
  ::close(fd);
  // The server closed it (end of input or a reset), not our own read time-out.
  EXPECT_TRUE(n == 0 || (n < 0 && err != EAGAIN && err != EWOULDBLOCK)) << n << " " << err;
  EXPECT_NE(ping(server.https_port()).find("pong"), std::string::npos);
}

TEST_F(HttpsTransport, AConnectionBeyondTheCapIsAnswered503OverTls) {
  TransportOptions transport;
  transport.max_connections = 1;
  TransportServer server(tls_, transport);
  const int held = silent_connection(server.https_port());
  ASSERT_GE(held, 0);
  // The held connection is counted once the server has accepted it; a
  // refused answer proves it, so ask until one comes.
  test::TlsExchange refused;
  const auto& answer = refused.response;
  for (int i = 0; i < 200 && answer.find(" 503 ") == std::string::npos; ++i) {
    refused = ping_exchange(server.https_port());
    if (answer.find(" 503 ") == std::string::npos) std::this_thread::sleep_for(10ms);
  }
  ::close(held);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  EXPECT_NE(answer.find("too_many_connections"), std::string::npos) << answer;
  EXPECT_TRUE(refused.close_notify) << "the refusal ended without its close_notify";
}

TEST_F(HttpsTransport, AReplacedContextReachesTheNextConnection) {
  TransportServer server(tls_, TransportOptions{});
  const auto before = test::tls_exchange(server.https_port(), ca_.root_file(), "");
  ASSERT_TRUE(before.connected) << before.error;
  EXPECT_EQ(before.serial_hex, "1092");
  EXPECT_TRUE(before.protocol == "TLSv1.2" || before.protocol == "TLSv1.3") << before.protocol;

  ca_.issue(dir_ / "chain2.pem", dir_ / "key2.pem", 4243);
  ASSERT_TRUE(tls_->replace(read_file(dir_ / "chain2.pem"), read_file(dir_ / "key2.pem")));
  EXPECT_EQ(test::tls_exchange(server.https_port(), ca_.root_file(), "").serial_hex, "1093");

  // A pair that does not belong together is refused and the current one stays.
  EXPECT_FALSE(tls_->replace(read_file(dir_ / "chain.pem"), read_file(dir_ / "key2.pem")));
  EXPECT_EQ(test::tls_exchange(server.https_port(), ca_.root_file(), "").serial_hex, "1093");
}


// How a client asks for an answer and what it expects of the connection after it.
enum class Ending {
  kept,      // HTTP/1.1: the connection carries the next request
  closed,    // HTTP/1.1 with "Connection: close"
  http_1_0,  // HTTP/1.0: closed after the answer, a streamed body ending with the connection
};

std::string request_for(std::string_view method, const std::string& target, Ending ending) {
  const std::optional<std::string_view> body =
      method == "POST" ? std::optional<std::string_view>("ask") : std::nullopt;
  if (ending == Ending::http_1_0) return std::string(method) + " " + target + " HTTP/1.0\r\n\r\n";
  if (ending == Ending::closed) return test::build_request(method, target, {{"Connection", "close"}}, body);
  return test::build_request(method, target, {}, body);
}

std::string name_of(bool tls, Ending ending) {
  const char* names[] = {"kept alive", "Connection: close", "HTTP/1.0"};
  return std::string(tls ? "https, " : "plain, ") + names[static_cast<int>(ending)];
}

// After an answer: a kept connection answers the next request; a closed one
// has ended, over TLS with our close_notify.
void expect_connection_after_answer(test::HttpConnection& conn, bool tls, Ending ending) {
  if (ending == Ending::kept) {
    conn.send(test::build_request("GET", "/ping"));
    EXPECT_EQ(conn.read_reply().body, "pong");
    return;
  }
  EXPECT_TRUE(conn.peer_closed());
  if (tls) {
    EXPECT_TRUE(conn.close_notify()) << "the connection ended without its close_notify";
  }
}

// Whole answers at the sizes where their write changes road (the head's own
// buffer up to kInlineBodyBytes, then head and body as two buffers), at a
// megabyte, and as large as the largest the server makes (kLargestAnswer),
// over plain TCP and TLS, kept alive and
// closed, for GET, HEAD and POST: each arrives whole with its length, and the
// connection goes on or ends as asked.
TEST_F(HttpsTransport, WholeAnswersArriveWholeAtEverySizeOverBothTransports) {
  constexpr std::size_t kInline = http_session::kInlineBodyBytes;
  const std::size_t kSizes[] = {0, kInline - 1, kInline, kInline + 1, 1u << 20, kLargestAnswer};
  TransportServer server(tls_, TransportOptions{});
  for (const auto size : kSizes) {
    const auto expected = test::cycling_digits(size);
    const auto target = "/large?bytes=" + std::to_string(size);
    for (const bool tls : {false, true}) {
      for (const auto ending : {Ending::kept, Ending::closed}) {
        for (const std::string_view method : {"GET", "HEAD", "POST"}) {
          SCOPED_TRACE(std::to_string(size) + " bytes, " + std::string(method) + ", " + name_of(tls, ending));
          try {
            auto conn = connect(server, tls);
            conn.send(request_for(method, target, ending));
            const auto reply = conn.read_reply(method == "HEAD");
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.header("content-length"), std::to_string(size));
            if (method != "HEAD") {
              EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes arrived";
            }
            expect_connection_after_answer(conn, tls, ending);
          } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
          }
        }
      }
    }
  }
}

// Streamed answers whose pieces sit at the edges where a piece's write
// changes road: over TLS a piece and its chunk framing (a six-byte size line
// and the closing CRLF) are gathered into one record up to 16 KiB, and
// without framing (HTTP/1.0) the piece alone; and pieces of a megabyte. Each
// arrives whole, chunked or ending with its connection, and the connection
// goes on or ends as asked; a body that ends with its connection ends over
// TLS with our close_notify, the one sign that it is whole.
TEST_F(HttpsTransport, StreamedAnswersArriveWholeAtEveryPieceSize) {
  constexpr std::size_t kRecord = 16 * 1024;
  constexpr std::size_t kFramed = kRecord - 8;  // piece and framing fill one record
  const std::size_t kPieces[] = {kFramed - 1, kFramed, kFramed + 1, kRecord - 1, kRecord, kRecord + 1, 1u << 20};
  constexpr std::size_t kCount = 3;
  TransportServer server(tls_, TransportOptions{});
  for (const auto piece : kPieces) {
    std::string expected;
    for (std::size_t i = 0; i < kCount; ++i) expected += test::cycling_digits(piece);
    const auto target = "/pieces?bytes=" + std::to_string(piece) + "&count=" + std::to_string(kCount);
    for (const bool tls : {false, true}) {
      for (const auto ending : {Ending::kept, Ending::closed, Ending::http_1_0}) {
        SCOPED_TRACE(std::to_string(piece) + "-byte pieces, " + name_of(tls, ending));
        try {
          auto conn = connect(server, tls);
          conn.send(request_for("GET", target, ending));
          const auto reply = conn.read_reply();
          EXPECT_EQ(reply.status, 200);
          EXPECT_EQ(reply.chunked, ending != Ending::http_1_0);
          EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes arrived";
          if (ending == Ending::http_1_0) {
            if (tls) {
              EXPECT_TRUE(conn.close_notify()) << "the body ended without its close_notify";
            }
          } else {
            expect_connection_after_answer(conn, tls, ending);
          }
        } catch (const std::runtime_error& e) {
          ADD_FAILURE() << e.what();
        }
      }
    }
  }
}

// A client that asks for its connection's end and then reads nothing is let
// go well within the lingering close's bound (2 s), over TLS as over plain
// TCP: the close_notify does not hold the connection to that bound. Once it
// reads, it finds its answer and, over TLS, our close_notify.
TEST_F(HttpsTransport, AClientThatDoesNotReadIsLetGoAndFindsTheCloseNotifyLater) {
  // Milliseconds on an idle machine, over a second on a crowded one; held to
  // the bound, it would take two seconds more.
  constexpr auto kLetGoWithin = 1500ms;
  TransportServer server(tls_, TransportOptions{});
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "plain");
    auto conn = connect(server, tls);
    const auto sent = std::chrono::steady_clock::now();
    conn.send(request_for("GET", "/ping", Ending::closed));
    ASSERT_TRUE(conn.peer_closed_within(60s));
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, kLetGoWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(conn.read_reply().body, "pong");
    EXPECT_TRUE(conn.peer_closed());
    if (tls) {
      EXPECT_TRUE(conn.close_notify()) << "the connection ended without its close_notify";
    }
  }
}

// A request whose answer has not begun when the stop's grace ends is answered
// 503 by the stop, and over TLS that answer ends with our close_notify.
TEST_F(HttpsTransport, TheStopsAnswerEndsWithCloseNotify) {
  TransportServer server(tls_, TransportOptions{});
  test::HttpConnection held[] = {connect(server, false), connect(server, true)};
  for (auto& conn : held) {
    conn.set_read_timeout(60s);
    conn.send(request_for("POST", "/hold", Ending::kept));
  }
  for (int i = 0; i < 1000 && server.holding() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.holding(), 2);
  server.stop();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "plain");
    auto& conn = held[tls];
    const auto reply = conn.read_reply();
    EXPECT_EQ(reply.status, 503);
    EXPECT_NE(reply.body.find("server_shutting_down"), std::string::npos) << reply.body;
    EXPECT_TRUE(conn.peer_closed());
    if (tls) {
      EXPECT_TRUE(conn.close_notify()) << "the stop's answer ended without its close_notify";
    }
  }
}

}  // namespace
}  // namespace norvix
