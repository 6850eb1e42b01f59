// The request loop (session_loop.h) on plain TCP, and the helpers of the
// loop that do not depend on the stream.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/text.h"
#include "server/error_response.h"
#include "server/http/session_loop.h"

namespace norvix {
namespace http_session {
namespace {

// What lingering closes read away on this thread goes here, unread.
thread_local std::array<char, 16 * 1024> t_discard;

}  // namespace

namespace {

struct HeadRefusal {
  http::error code;
  unsigned status;
};
constexpr HeadRefusal kHeadRefusals[] = {
    {http::error::header_limit, 431},        {http::error::bad_line_ending, 400},
    {http::error::bad_method, 400},          {http::error::bad_target, 400},
    {http::error::bad_version, 400},         {http::error::bad_field, 400},
    {http::error::bad_value, 400},           {http::error::bad_content_length, 400},
    {http::error::bad_transfer_encoding, 400}, {http::error::bad_obs_fold, 400},
    {http::error::multiple_content_length, 400}, {http::error::buffer_overflow, 431},
};

}  // namespace

std::optional<HttpResponse> head_refusal(const boost::system::error_code& ec) {
  for (const auto& r : kHeadRefusals) {
    if (ec == r.code) {
      return plain_text_response(r.status, r.status == 431 ? "Request header fields too large"
                                                         : "Bad request: " + ec.message());
    }
  }
  return std::nullopt;
}

std::optional<HttpResponse> framing_refusal(const http::request<http::string_body>& head) {
  // One pass over the fields (a request has few) rather than a lookup per name.
  std::size_t hosts = 0;
  bool has_length = false;
  std::vector<std::string> codings;
  for (const auto& field : head) {
    switch (field.name()) {
      case http::field::host:
        ++hosts;
        break;
      case http::field::content_length:
        has_length = true;
        break;
      case http::field::transfer_encoding:
        for (std::string_view rest = field.value();;) {
          const auto comma = rest.find(',');
          codings.push_back(ascii_lower(trim(rest.substr(0, comma))));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        break;
      default:
        break;
    }
  }
  if (hosts > 1) return plain_text_response(400, "Bad request: more than one Host header");
  if (hosts == 0 && head.version() >= 11) return plain_text_response(400, "Bad request: missing Host header");
  if (codings.empty()) return std::nullopt;
  for (const auto& coding : codings) {
    if (!coding.empty() && coding != "chunked") {
      return plain_text_response(501, "Not implemented: transfer coding `" + coding + "`");
    }
  }
  if (codings.size() != 1 || codings.front() != "chunked") {
    return plain_text_response(400, "Bad request: chunked must be the one and last transfer coding");
  }
  if (has_length) {
    return plain_text_response(400, "Bad request: both Transfer-Encoding and Content-Length");
  }
  return std::nullopt;
}

void fill_request(const http::request<http::string_body>& in, HttpRequest& req) {
  req.method.assign(in.method_string());
  const std::string_view target = in.target();
  req.target.assign(target);
  const auto q = target.find('?');
  req.path.assign(target.substr(0, q));
  if (q != std::string_view::npos) {
    req.query.assign(target.substr(q + 1));
  } else {
    req.query.clear();
  }
  std::size_t n = 0;
  for (const auto& field : in) {
    if (n == req.headers.size()) req.headers.emplace_back();
    auto& [name, value] = req.headers[n++];
    name.assign(field.name_string());
    value.assign(field.value());
  }
  req.headers.resize(n);
  req.body = std::string();  // a body's storage is not kept for the next request
  req.params.clear();
  req.request_id.clear();
  req.json = nullptr;
}

namespace {

// True when the peer has ended its input or the connection failed, whatever
// bytes still wait unread before that end.
bool input_ended_behind_data(int fd) {
#if defined(POLLRDHUP)
  pollfd p{fd, static_cast<short>(POLLRDHUP), 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
  (void)fd;
  return false;
#endif
}

}  // namespace

Awaitable<void> watch_disconnect(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
  if (ec) co_return;
  char probe;
  const auto n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) co_return;  // the end of the client's input: it has gone
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
#if defined(POLLRDHUP)
  // Bytes wait unread: readiness stays on, so the end behind them is polled for.
  asio::steady_timer pause(socket.get_executor());
  while (socket.is_open() && !input_ended_behind_data(socket.native_handle())) {
    pause.expires_after(kDepartureCheck);
    auto [waited] = co_await pause.async_wait(kTuple);
    if (waited) co_return;
  }
#else
  co_await socket.async_wait(tcp::socket::wait_error, kTuple);
#endif
}

Awaitable<void> lingering_close(tcp::socket& socket, const LingerBounds& bounds) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  const auto end = Clock::now() + bounds.time;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::size_t total = 0; total < bounds.bytes;) {
    pause.expires_at(std::min(end, Clock::now() + bounds.pause));
    auto read = co_await (socket.async_read_some(asio::buffer(t_discard), kTuple) || pause.async_wait(kTuple));
    if (read.index() != 0) co_return;  // the client paused, or the time is up
    auto [ec, n] = std::get<0>(read);
    if (ec) co_return;  // the client closed its side, or the socket was closed
    total += n;
  }
}

}  // namespace http_session

using namespace http_session;

void Connection::close() {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

namespace {
ErrorDetail shutting_down_error() {
  return ErrorDetail{"Server is shutting down", "service_unavailable", std::nullopt,
                     std::string("server_shutting_down")};
}
}  // namespace

HttpResponse http_session::shutting_down_response() { return error_response(shutting_down_error()); }

std::string http_session::shutting_down_event() { return error_event(shutting_down_error()); }

HttpResponse http_session::too_many_connections_response() {
  ErrorDetail error{"Too many connections; try again later", "service_unavailable", std::nullopt,
                    std::string("too_many_connections")};
  return error_response(error);
}

asio::awaitable<void> run_session(std::shared_ptr<Connection> conn, std::shared_ptr<const HttpService> service,
                                  TransportOptions limits) {
  // Whole answers are written at once when the socket takes them (write_whole_now).
  boost::system::error_code ignored;
  conn->socket.non_blocking(true, ignored);
  co_await run_stream_session(*conn, conn->socket, *service, limits, nullptr);
}

Awaitable<void> http_session::within_refusal_time(Connection& conn, Awaitable<void> answer) {
  asio::steady_timer limit(conn.socket.get_executor(), kRefusalTime);
  try {
    co_await (std::move(answer) || limit.async_wait(kTuple));
  } catch (const std::exception&) {
    // The refusal is best effort; the socket closes either way.
  }
  conn.close();
}

namespace {

// The 503 of a refusal as it goes on the wire.
std::string refusal_bytes() {
  HttpResponse res = too_many_connections_response();
  std::string bytes;
  if (!append_response_head(res, false, 11, bytes)) return {};
  bytes += res.body;
  return bytes;
}

Awaitable<void> answer_refusal(tcp::socket& socket) {
  const auto bytes = refusal_bytes();
  boost::system::error_code ec;
  // The send buffer of a new connection is empty: the answer goes out whole.
  (void)send_now(socket, asio::buffer(bytes), ec);
  if (!ec) co_await lingering_close(socket, kRefusalLinger);
}

}  // namespace

asio::awaitable<void> refuse_connection(std::shared_ptr<Connection> conn) {
  boost::system::error_code ignored;
  conn->socket.non_blocking(true, ignored);
  co_await within_refusal_time(*conn, answer_refusal(conn->socket));
}

void refuse_connection_now(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  const auto bytes = refusal_bytes();
  if (!ec) (void)send_now(socket, asio::buffer(bytes), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // What already arrived is read away, so the close sends an orderly end
  // rather than a reset that might overtake the answer.
  for (std::size_t total = 0; total < kRefusalLinger.bytes;) {
    const auto n = socket.read_some(asio::buffer(t_discard), ec);
    if (ec) break;
    total += n;
  }
  socket.close(ec);
}

}  // namespace norvix
