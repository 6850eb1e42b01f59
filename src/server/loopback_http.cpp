/*
 * Keeps one connection's stream, read buffer and response parser together, so separate coroutine
 * calls can take a reply in pieces. The exchange starts by connecting, writing the request and
 * parsing just the reply head, which the status methods then read. Body reads drive the same
 * parser onward, and read_all() loops over read_some() until the end. Failures come back as error
 * text, except an aborted operation, which is thrown on to the caller.
 */
#include "server/loopback_http.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace norvix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct LoopbackExchange::Impl {
  explicit Impl(asio::any_io_executor ex) : stream(std::move(ex)) {}
  beast::tcp_stream stream;
  // Reading the head may pull in the first body bytes too; they wait here for read_some(), so the
  // buffer must live as long as the parser.
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  LoopbackLimits limits;
  char chunk[16 * 1024];
};

LoopbackExchange::LoopbackExchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackExchange::~LoopbackExchange() = default;

asio::awaitable<Result<std::unique_ptr<LoopbackExchange>, std::string>> LoopbackExchange::start(
    std::uint16_t port, std::string method, std::string target, std::optional<std::string> body,
    LoopbackLimits limits) {
  auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
  impl->limits = limits;
  // Without this, Beast's default body limit would fail a long reply; a size cap applies only in
  // read_all().
  impl->parser.body_limit(boost::none);
  try {
    impl->stream.expires_after(limits.connect);
    co_await impl->stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                        asio::use_awaitable);
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    if (body) {
      req.set(http::field::content_type, "application/json");
      req.body() = std::move(*body);
      // Sets Content-Length from the body, so it must follow the assignment above.
      req.prepare_payload();
    }
    // Replaces the connect deadline: sending gets the full limit again, not what connecting left
    // over.
    impl->stream.expires_after(limits.connect);
    co_await http::async_write(impl->stream, req, asio::use_awaitable);
    impl->stream.expires_after(limits.head);
    co_await http::async_read_header(impl->stream, impl->buffer, impl->parser, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the caller's cancellation
    co_return Err{e.code() == beast::error::timeout ? std::string("operation timed out") : e.code().message()};
  }
  co_return std::unique_ptr<LoopbackExchange>(new LoopbackExchange(std::move(impl)));
}

unsigned LoopbackExchange::status() const { return impl_->parser.get().result_int(); }

std::string LoopbackExchange::status_line() const {
  const auto& head = impl_->parser.get();
  return std::to_string(head.result_int()) + " " + std::string(http::obsolete_reason(head.result()));
}

asio::awaitable<Result<std::optional<std::string>, std::string>> LoopbackExchange::read_some() {
  auto& p = impl_->parser;
  while (!p.is_done()) {
    p.get().body().data = impl_->chunk;
    p.get().body().size = sizeof impl_->chunk;
    impl_->stream.expires_after(impl_->limits.idle);
    boost::system::error_code ec;
    try {
      co_await http::async_read_some(impl_->stream, impl_->buffer, p, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    // Only says that the chunk is full, so it counts as success and the next call supplies the
    // space again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return Err{ec == beast::error::timeout ? std::string("operation timed out") : ec.message()};
    // The parser leaves the unused space in size: 16084 left of 16384 means 300 bytes arrived. A
    // pass with none loops again, so no empty piece is returned.
    const std::size_t got = sizeof impl_->chunk - p.get().body().size;
    if (got > 0) co_return std::optional<std::string>(std::string(impl_->chunk, got));
  }
  co_return std::optional<std::string>{};
}

asio::awaitable<Result<std::string, std::string>> LoopbackExchange::read_all(std::size_t max_bytes) {
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return Err{std::move(piece).error()};
    if (!*piece) co_return all;
    // Checked before appending: with a limit of 10 and 8 bytes held, a piece of 2 fits and one of
    // 3 is refused.
    if (all.size() + (*piece)->size() > max_bytes) co_return Err{std::string("reply body too large")};
    all += **piece;
  }
}

}  // namespace norvix
