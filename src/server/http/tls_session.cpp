// The request loop (session_loop.h) over TLS: the handshake runs under the
// head time-out, then the same loop reads and writes through the TLS stream.
// Writes go through a flattening stream, so a response's head and body leave
// in one TLS record rather than one record per buffer. Every connection that
// ends after its last answer went out whole ends with our close_notify.
#include <openssl/ssl.h>

#include <optional>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_stream.hpp>

#include "server/http/session_loop.h"
#include "server/http/tls_server.h"

namespace norvix {

namespace ssl = boost::asio::ssl;
using namespace http_session;

struct TlsContextSlot::Context {
  ssl::context ssl{ssl::context::tls_server};
};

namespace {

// The flattening stream over TLS, with writes that never take 0 bytes from
// buffers that hold some. The flattening stream answers a write whose first
// buffer is empty and whose next one is larger than it flattens with 0 bytes,
// and a composed write takes 0 bytes for its end: a two-buffer answer whose
// head has gone (the composed write then hands over an empty head and the
// body) would end there, its body never sent. Such a write starts at the
// first buffer that holds bytes instead.
class TlsStream : public beast::flat_stream<ssl::stream<tcp::socket&>> {
 public:
  using flat_stream::flat_stream;

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (auto first = first_after_empty(buffers)) return flat_stream::async_write_some(*first, std::forward<Token>(token));
    return flat_stream::async_write_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (auto first = first_after_empty(buffers)) return flat_stream::write_some(*first, ec);
    return flat_stream::write_some(buffers, ec);
  }

 private:
  // The first buffer that holds bytes, when empty ones come before it.
  template <class Buffers>
  static std::optional<asio::const_buffer> first_after_empty(const Buffers& buffers) {
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    if (it == end || asio::const_buffer(*it).size() > 0) return std::nullopt;
    while (it != end && asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return std::nullopt;
    return asio::const_buffer(*it);
  }
};

}  // namespace

namespace http_session {

// A TLS stream ends with our close_notify after its last record, so the
// client can tell an ended body from a cut connection. The client's own
// close_notify is not waited for: the connection closes right after.
template <>
struct StreamTransportEnd<TlsStream> {
  // After a stream cut by the stop: within the stream's bound it waits on the
  // client like the body's end; once the bound has passed it goes out only as
  // the socket takes it at once.
  static Awaitable<void> close_notify(TlsStream& stream, StreamEndBound& bound) {
    if (bound.passed) {
      close_notify_now(stream);
      co_return;
    }
    auto& tls = ours_only(stream);
    co_await tls.async_shutdown(asio::bind_cancellation_slot(bound.write.slot(), kTuple));
  }
  // After a connection's last answer: waits at most `bound` on a client that
  // does not read, then the connection is closed as it stands.
  static Awaitable<void> close_notify_within(TlsStream& stream, Clock::duration bound) {
    auto& tls = ours_only(stream);
    asio::steady_timer limit(tls.get_executor(), bound);
    co_await (tls.async_shutdown(kTuple) || limit.async_wait(kTuple));
  }
  static void close_notify_now(TlsStream& stream) {
    auto& tls = ours_only(stream);
    boost::system::error_code ec;
    tls.next_layer().non_blocking(true, ec);
    if (!ec) tls.shutdown(ec);
  }

 private:
  // The TLS layer, set to take the client's close_notify as received, so that
  // a shutdown ends once ours is sent.
  static ssl::stream<tcp::socket&>& ours_only(TlsStream& stream) {
    auto& tls = stream.next_layer();
    SSL_set_shutdown(tls.native_handle(), SSL_RECEIVED_SHUTDOWN);
    return tls;
  }
};

}  // namespace http_session

namespace {

Result<std::shared_ptr<TlsContextSlot::Context>, std::string> build_context(std::string_view chain_pem,
                                                                            std::string_view key_pem) {
  auto context = std::make_shared<TlsContextSlot::Context>();
  auto& ctx = context->ssl;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_RENEGOTIATION);
  boost::system::error_code ec;
  ctx.use_certificate_chain(asio::buffer(chain_pem.data(), chain_pem.size()), ec);
  if (ec) return Err{"certificate chain: " + ec.message()};
  ctx.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) return Err{"private key: " + ec.message()};
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Err{std::string("private key does not match the certificate")};
  }
  return context;
}

asio::awaitable<void> run_tls_session(std::shared_ptr<Connection> conn, std::shared_ptr<const HttpService> service,
                                      TransportOptions limits, std::shared_ptr<TlsContextSlot::Context> context) {
  TlsStream stream(conn->socket, context->ssl);
  auto handshake = [&](ReadDeadline& deadline) -> Awaitable<bool> {
    deadline.set(Clock::now() + limits.head_timeout);
    auto [ec] = co_await stream.next_layer().async_handshake(ssl::stream_base::server, kTuple);
    co_return !deadline.outcome(ec);
  };
  co_await run_stream_session(*conn, stream, *service, limits, handshake);
}

// A refusal over TLS: the handshake, the 503 and our close_notify, a short
// lingering close.
asio::awaitable<void> answer_tls_refusal(tcp::socket& socket, std::shared_ptr<TlsContextSlot::Context> context) {
  TlsStream stream(socket, context->ssl);
  auto [ec] = co_await stream.next_layer().async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  HttpResponse res = too_many_connections_response();
  std::string head_buffer;
  if (co_await write_response(stream, res, false, false, 11, head_buffer) == Written::close) {
    co_await StreamTransportEnd<TlsStream>::close_notify_within(stream, kRefusalLinger.pause);
  }
  co_await lingering_close(socket, kRefusalLinger);
}

asio::awaitable<void> refuse_tls_connection(std::shared_ptr<Connection> conn,
                                            std::shared_ptr<TlsContextSlot::Context> context) {
  co_await within_refusal_time(*conn, answer_tls_refusal(conn->socket, std::move(context)));
}

}  // namespace

Result<std::shared_ptr<TlsContextSlot>, std::string> TlsContextSlot::create(std::string_view chain_pem,
                                                                            std::string_view key_pem) {
  auto context = build_context(chain_pem, key_pem);
  if (!context) return Err{context.error()};
  return std::make_shared<TlsContextSlot>(std::move(*context));
}

Status<std::string> TlsContextSlot::replace(std::string_view chain_pem, std::string_view key_pem) {
  auto context = build_context(chain_pem, key_pem);
  if (!context) return Err{context.error()};
  std::lock_guard lock(mu_);
  context_ = std::move(*context);
  return {};
}

std::shared_ptr<TlsContextSlot::Context> TlsContextSlot::current() const {
  std::lock_guard lock(mu_);
  return context_;
}

asio::awaitable<Status<std::string>> serve_https(TcpListener listener, std::shared_ptr<const HttpService> service,
                                                 std::shared_ptr<TlsContextSlot> tls, ShutdownSignal shutdown,
                                                 TransportOptions transport) {
  ConnectionHandler handler;
  handler.serve = [tls](std::shared_ptr<Connection> conn, std::shared_ptr<const HttpService> svc,
                        TransportOptions limits) {
    return run_tls_session(std::move(conn), std::move(svc), limits, tls->current());
  };
  handler.refuse = [tls](std::shared_ptr<Connection> conn) {
    return refuse_tls_connection(std::move(conn), tls->current());
  };
  // Without a handshake there is no way to answer: the connection just closes.
  handler.refuse_now = [](tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  co_return co_await serve_connections(std::move(listener), std::move(service), std::move(shutdown), transport,
                                       std::move(handler));
}

}  // namespace norvix
