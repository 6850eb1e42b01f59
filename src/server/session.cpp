// One connection, one coroutine: read a request head, route it, read the body
// when the route wants it, run the handler while watching for the client to
// go away, write the response (whole or chunked), and loop while keep-alive.
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/connection.h"
#include "server/error_response.h"

namespace norvix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kLingerDrainLimit = 1 << 20;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using RequestParser = http::request_parser<http::string_body>;

HttpRequest to_request(const http::request<http::string_body>& in) {
  HttpRequest req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.headers.reserve(8);
  for (const auto& field : in) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return req;
}

template <class Message>
void copy_headers(const HttpResponse& res, Message& out) {
  for (const auto& [name, value] : res.headers) out.insert(name, value);
}

// Chunked writer handed to a streaming response's producer.
class ChunkedStream final : public ResponseStream {
 public:
  ChunkedStream(tcp::socket& socket, bool chunked) : socket_(socket), chunked_(chunked) {}
  Awaitable<bool> write(std::string_view chunk) override {
    if (!ok_) co_return false;
    if (chunk.empty()) co_return true;  // an empty chunk would end the body
    boost::system::error_code ec;
    if (chunked_) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(socket_, http::make_chunk(asio::buffer(chunk.data(), chunk.size())), kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(chunk.data(), chunk.size()), kTuple);
    }
    ok_ = !ec;
    co_return ok_;
  }
  bool ok() const { return ok_; }

 private:
  tcp::socket& socket_;
  bool chunked_;
  bool ok_ = true;
};

// Writes one response; answers whether the connection may carry another request.
Awaitable<bool> write_response(tcp::socket& socket, HttpResponse& res, bool head, bool keep_alive,
                               unsigned version) {
  const auto status = static_cast<http::status>(res.status);
  if (res.stream && !head) {
    http::response<http::empty_body> out{status, version};
    copy_headers(res, out);
    const bool chunked = version >= 11;
    if (chunked) out.chunked(true);
    out.keep_alive(keep_alive && chunked);
    http::response_serializer<http::empty_body> sr{out};
    auto [ec, n] = co_await http::async_write_header(socket, sr, kTuple);
    if (ec) co_return false;
    ChunkedStream stream(socket, chunked);
    const bool clean = co_await res.stream(stream);
    if (!clean || !stream.ok()) co_return false;  // the client sees the body cut off
    if (chunked) {
      auto [ec2, n2] = co_await asio::async_write(socket, http::make_chunk_last(), kTuple);
      if (ec2) co_return false;
    }
    co_return keep_alive && chunked;
  }
  if (head) {
    http::response<http::empty_body> out{status, version};
    copy_headers(res, out);
    out.content_length(res.body.size());
    out.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(socket, out, kTuple);
    co_return !ec && keep_alive;
  }
  http::response<http::string_body> out{status, version};
  copy_headers(res, out);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  auto [ec, n] = co_await http::async_write(socket, out, kTuple);
  co_return !ec && keep_alive;
}

// Completes when the peer has closed its side (or the socket was closed); if
// the peer sends more bytes instead (a pipelined request), it waits until cancelled.
Awaitable<void> watch_disconnect(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return;
    char probe;
    const auto n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    if (n > 0) break;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(kTuple);
}

struct Exchange {
  HttpRequest req;
  HttpService::Plan plan;
  HttpResponse res;
  bool head = false;
  bool keep_alive = false;
  unsigned version = 11;
};

Awaitable<bool> run_and_write(const HttpService& service, Connection& conn, Exchange& ex) {
  ex.res = co_await service.run(ex.plan, ex.req);
  service.finish(ex.req, ex.plan, ex.res);
  // A stop that began while the handler ran closes the connection after this response.
  co_return co_await write_response(conn.socket, ex.res, ex.head, ex.keep_alive && !conn.draining, ex.version);
}

// Reads the body under the limit; nullopt when it was read, else the answer to send.
Awaitable<std::optional<HttpResponse>> read_body(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                                 const HttpService& service, bool& connection_broken) {
  auto& head = parser.get();
  if (auto len = parser.content_length(); len && *len > service.max_body_bytes()) {
    co_return plain_text_response(413, std::string(kBodyTooLargeText));
  }
  parser.body_limit(service.max_body_bytes());
  auto expect = head[http::field::expect];
  if (!expect.empty() && beast::iequals(expect, "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, head.version()};
    auto [ec, n] = co_await http::async_write(socket, cont, kTuple);
    if (ec) {
      connection_broken = true;
      co_return std::nullopt;
    }
  }
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
  if (ec == http::error::body_limit) co_return plain_text_response(413, std::string(kBodyTooLargeText));
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    connection_broken = true;
    co_return std::nullopt;
  }
  if (ec) co_return plain_text_response(400, std::string(kBodyReadFailedPrefix) + ec.message());
  co_return std::nullopt;
}

// Serves one request whose head is in `parser`; answers whether to keep the connection.
Awaitable<bool> serve_request(Connection& conn, const HttpService& service, beast::flat_buffer& buffer,
                              RequestParser& parser) {
  auto& socket = conn.socket;
  Exchange ex;
  {
    const auto& head = parser.get();
    ex.req = to_request(head);
    ex.head = head.method() == http::verb::head;
    ex.version = head.version();
    ex.keep_alive = head.keep_alive();
  }
  const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
  bool body_consumed = !has_body;
  ex.plan = service.begin(ex.req);

  std::optional<HttpResponse> early = std::move(ex.plan.early);
  if (!early && ex.plan.read_body && has_body) {
    bool broken = false;
    early = co_await read_body(socket, buffer, parser, service, broken);
    if (broken) co_return false;
    if (!early) {
      ex.req.body = std::move(parser.get().body());
      body_consumed = true;
    }
  }
  ex.keep_alive = ex.keep_alive && body_consumed && !conn.draining;

  if (early) {
    ex.res = std::move(*early);
    service.finish(ex.req, ex.plan, ex.res);
    co_return co_await write_response(socket, ex.res, ex.head, ex.keep_alive, ex.version);
  }
  if (!ex.plan.route->watch_client) co_return co_await run_and_write(service, conn, ex) && !conn.draining;
  // A client that goes away while its request runs cancels the handler (and
  // with it any wait for admission); the `||` ends both branches together.
  auto outcome = co_await (run_and_write(service, conn, ex) || watch_disconnect(socket));
  if (outcome.index() != 0) co_return false;
  co_return std::get<0>(outcome) && !conn.draining;
}

// Before closing, our side stops sending and unread request bytes are read
// away for a moment: closing with unread input would reset the connection and
// could destroy the response the client has not read yet.
Awaitable<void> lingering_close(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&socket]() -> Awaitable<void> {
    char sink[4096];
    std::size_t total = 0;
    while (total < kLingerDrainLimit) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
      total += n;
    }
  };
  auto linger = []() -> Awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
    co_await timer.async_wait(kTuple);
  };
  co_await (drain() || linger());
}

}  // namespace

void Connection::close() {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> run_session(std::shared_ptr<Connection> conn, std::shared_ptr<const HttpService> service) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      conn->busy = false;
      if (conn->draining) break;
      RequestParser parser;
      parser.header_limit(kHeaderLimit);
      // The body limit is applied once the route is known (read_body), so a
      // large declared length does not fail the head itself.
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, parser, kTuple);
      if (ec) break;  // peer closed, malformed head, or the server is draining
      conn->busy = true;
      if (!co_await serve_request(*conn, *service, buffer, parser)) break;
    }
    conn->busy = false;
    if (conn->socket.is_open()) co_await lingering_close(conn->socket);
  } catch (const std::exception&) {
    // Cancelled while stopping, or a transport failure: the connection ends either way.
  }
  conn->busy = false;
  conn->close();
}

}  // namespace norvix
