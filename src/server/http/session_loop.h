// Internal to the server's transport (session.cpp, tls_session.cpp): the
// request loop of one connection, generic over the stream it reads and
// writes: the connection's TCP socket, or a TLS stream over that socket. The
// deadline watch, the disconnect watch and the lingering close act on the TCP
// socket underneath either way. Only code on the connection's executor uses
// a session's state.
#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "base/log_text.h"
#include "server/http/connection.h"
#include "server/error_response.h"
#include "server/http/response_head.h"

namespace norvix::http_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kFirstReadBytes = 4096;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// For the reads and writes of the request loop itself: no cancellation slot is
// attached to them (attaching one costs on every operation). A stop closes the
// socket and the deadline watch cancels the socket's operations, which end
// them either way; a request's handler and its body read keep the session's
// slot.
inline auto unslotted() { return asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple); }
// Requests answered one after another from bytes already read, without
// waiting on the socket, before the loop lets the connection's other work run.
inline constexpr int kRequestsBeforeYield = 16;
inline constexpr const char* kRequestIdTarget = "tarvel::server::request_id";

using Clock = std::chrono::steady_clock;
using RequestParser = http::request_parser<http::string_body>;

// The deadline of the read the session waits on, kept by one timer per
// connection: watch() cancels the socket's operations once the deadline has
// passed. The timer is moved only when a deadline comes before the moment it
// is set for; a later deadline is taken up when it fires. So a busy keep-alive
// connection, whose deadlines only move forward, re-arms it about once per
// time-out rather than per read.
class ReadDeadline {
 public:
  explicit ReadDeadline(const asio::any_io_executor& ex) : timer_(ex) {}

  void set(Clock::time_point at) {
    at_ = at;
    expired_ = false;
    if (at < armed_) {
      armed_ = at;
      timer_.expires_at(at);  // wakes watch() to wait for the earlier moment
    }
  }
  // The error a read under the deadline ended with: `timed_out` when the
  // deadline cancelled it. Clears the deadline.
  boost::system::error_code outcome(boost::system::error_code ec) {
    at_ = Clock::time_point::max();
    if (expired_ && ec == asio::error::operation_aborted) return asio::error::timed_out;
    return ec;
  }
  // Runs beside the session until the session ends and cancels it.
  Awaitable<void> watch(tcp::socket& socket) {
    for (;;) {
      armed_ = at_;
      timer_.expires_at(armed_);
      auto [ec] = co_await timer_.async_wait(kTuple);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      if (ec || Clock::now() < at_) continue;  // moved earlier, or the deadline moved on
      expired_ = true;
      at_ = Clock::time_point::max();
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  }

 private:
  asio::steady_timer timer_;
  Clock::time_point at_ = Clock::time_point::max();     // the deadline in force
  Clock::time_point armed_ = Clock::time_point::max();  // the moment the timer waits for
  bool expired_ = false;
};

// Awaits `op` (its result a tuple led by the error) with `at` as its deadline.
template <class Op>
Awaitable<boost::system::error_code> before(ReadDeadline& deadline, Clock::time_point at, Op op) {
  deadline.set(at);
  auto result = co_await std::move(op);
  co_return deadline.outcome(std::get<0>(result));
}

// What a session keeps from one request to the next.
template <class Stream>
struct SessionState {
  Connection& conn;
  Stream& stream;  // the connection's socket, or a TLS stream over it
  const HttpService& service;
  const TransportOptions& limits;
  ReadDeadline& deadline;
  beast::flat_buffer buffer;
  std::string head;     // the head of the response being written
  HttpRequest request;  // the request being served, refilled for each
  HeaderList spare_headers;  // the header list of the last answer, for the next
  bool cut = false;     // the last answer did not go out whole: its end must not look like one
};

// An executor that runs everything given to it inside a log span: a request's
// coroutine spawned on it carries the span into every resumption, whichever
// thread or handler resumes it. Properties are those of the wrapped executor.
template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, log::Span span) : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      log::SpanScope scope(span);
      std::move(f)();
    });
  }
  template <class Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), span_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), span_};
  }
  bool operator==(const SpanExecutor& other) const noexcept { return inner_ == other.inner_ && span_ == other.span_; }
  bool operator!=(const SpanExecutor& other) const noexcept { return !(*this == other); }

 private:
  Inner inner_;
  log::Span span_;
};

// A head the parser refused, answered before the connection closes (431 or
// 400); nullopt for the failures that just end it (closed, reset, timed out).
std::optional<HttpResponse> head_refusal(const boost::system::error_code& ec);

// Framing the parser lets through but that a server must refuse: a request
// whose length two hops could read differently (an unknown transfer coding,
// chunked not last, both a coding and a length) or whose Host is missing or
// doubled. Such a request is answered and its connection closed.
std::optional<HttpResponse> framing_refusal(const http::request<http::string_body>& head);

// Fills `req` from a parsed head, over the previous request of the connection:
// its strings and header list keep their storage, so a connection whose
// requests look alike allocates nothing here.
void fill_request(const http::request<http::string_body>& in, HttpRequest& req);

// Completes when the client has gone: a reset or another error on its socket,
// the end of its input (a client that closes its connection, as an SDK does
// when its time-out passes, sends no more than that), or the socket closed
// by the server. Bytes the client sent after its request (a pipelined
// request, a TLS record) are left unread; the end of input behind them is
// looked for every kDepartureCheck.
Awaitable<void> watch_disconnect(tcp::socket& socket);
inline constexpr auto kDepartureCheck = std::chrono::milliseconds(100);

// How long and how much a lingering close reads away.
struct LingerBounds {
  std::chrono::milliseconds time;   // in all
  std::chrono::milliseconds pause;  // a silence of the client that ends it
  std::size_t bytes;
};
// After a served connection's last answer: a body refused unread (up to twice
// the default body limit).
inline constexpr LingerBounds kServedLinger{std::chrono::seconds(30), std::chrono::seconds(2), 64u << 20};
// After a refusal's 503, within kRefusalTime.
inline constexpr LingerBounds kRefusalLinger{std::chrono::seconds(1), std::chrono::milliseconds(500), 1u << 20};

// Before closing, our side stops sending and unread request bytes are read
// away (a refused body the client still sends) until the client closes its
// side, pauses, or a bound of time or size is reached: closing with unread
// input would reset the connection and could destroy the response the client
// has not read yet. Every lingering close of a thread reads into the same
// discard buffer.
Awaitable<void> lingering_close(tcp::socket& socket, const LingerBounds& bounds = kServedLinger);

// The answer to a connection beyond the cap: 503 with an API error body.
HttpResponse too_many_connections_response();

// Runs `answer`, a refused connection's answer, until it ends or kRefusalTime
// has passed, then closes the connection.
Awaitable<void> within_refusal_time(Connection& conn, Awaitable<void> answer);

template <class Message>
void copy_headers(const HttpResponse& res, Message& out) {
  for (const auto& [name, value] : res.headers) out.insert(name, value);
}

// Sends what the socket takes now of `parts`, without waiting: only a plain
// TCP socket in non-blocking mode (as a session's is) is written here; for
// other streams nothing is sent. Answers the bytes sent; `ec` is set for a
// failure other than a full socket.
template <class Stream, class Buffers>
std::size_t send_now(Stream& socket, const Buffers& parts, boost::system::error_code& ec) {
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    return 0;
  } else {
    if (!socket.non_blocking()) return 0;
    const std::size_t n = socket.write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
      ec.clear();
      return 0;
    }
    return ec ? 0 : n;
  }
}

// Sends `bytes` as the socket takes them now, without waiting: on plain TCP
// as send_now does; through another stream (TLS) as one synchronous write
// with the socket underneath switched to non-blocking first, so a full socket
// cuts the bytes short instead of holding the connection's thread. For a
// connection that is closed right after. Answers whether all of them went.
template <class Stream>
bool send_before_close(Stream& stream, tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return send_now(stream, asio::buffer(bytes.data(), bytes.size()), ec) == bytes.size();
  } else {
    socket.non_blocking(true, ec);
    if (!ec) (void)asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
}

// The bound of the end of a stream cut by the stop (StreamCut), shared by
// the stream's writer, its cut and the bound's timer handler. The handler
// may run after the stream and its connection are gone (its timer went off
// in the pass that ended them), so it touches nothing but this.
struct StreamEndBound {
  // Bound to the stream's writes: emitted when the bound passes, it ends the
  // write that still waits on the client; a write the socket has already
  // taken stays done.
  asio::cancellation_signal write;
  bool passed = false;  // from now on the stream's writes go out only as the socket takes them at once
  bool over = false;    // the stream has ended: the operations `write` was bound to are gone
};

// Chunked writer handed to a streaming response's producer. On plain TCP a
// piece goes out at once when the socket takes it (see send_now), and what a
// full socket leaves is copied and written asynchronously. A write under way
// is not cancelled with its producer: a piece either goes out whole or the
// connection ends, so the body's framing (and a TLS record) is never cut in
// the middle; only the bound of a stream cut by the stop (bind_to) ends a
// write that waits on the client. Once stop() is called the producer's
// writes are refused.
template <class Stream>
class ChunkedStream final : public ResponseStream {
 public:
  ChunkedStream(Stream& stream, bool chunked) : stream_(stream), chunked_(chunked) {}
  // Puts the writes under the bound of the stream's end, should the stop cut it.
  void bind_to(std::shared_ptr<StreamEndBound> bound) { bound_ = std::move(bound); }
  // The completion token of the response's writes: without a cancellation
  // slot, or with its bound's.
  auto within_bound() const {
    return asio::bind_cancellation_slot(bound_ ? bound_->write.slot() : asio::cancellation_slot(), kTuple);
  }
  Awaitable<bool> write(std::string_view chunk) override {
    if (!ok_ || stopped_) co_return false;
    if (chunk.empty()) co_return true;  // an empty chunk would end the body
    // "<size in hex>\r\n<data>\r\n" as one gathered write; without chunked
    // framing the two framing parts stay empty.
    char size_line[sizeof(std::size_t) * 2 + 2];
    std::array<asio::const_buffer, 3> parts{asio::const_buffer(), asio::buffer(chunk.data(), chunk.size()),
                                            asio::const_buffer()};
    if (chunked_) {
      auto* end = std::to_chars(std::begin(size_line), std::end(size_line) - 2, chunk.size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      parts[0] = asio::buffer(size_line, static_cast<std::size_t>(end - size_line));
      parts[2] = asio::buffer("\r\n", 2);
    }
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (!left_after_send(parts)) co_return ok_;
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(rest_), within_bound());
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, parts, within_bound());
    }
    ok_ = ok_ && !ec;
    co_return ok_;
  }
  bool ok() const { return ok_; }
  // Refuses the producer's further writes; a write under way goes on.
  void stop() { stopped_ = true; }

  // Writes the end of a chunked body; answers whether it went out.
  Awaitable<bool> write_end() { return write_final("0\r\n\r\n"); }
  // Writes the last piece of a body cut short (`chunk`, then the end of a
  // chunked body) after the producer has ended; answers whether it went out.
  Awaitable<bool> write_last(std::string_view chunk) {
    if (!ok_) co_return false;
    std::string bytes;
    if (chunked_) {
      char size_line[sizeof(std::size_t) * 2];
      auto* end = std::to_chars(std::begin(size_line), std::end(size_line), chunk.size(), 16).ptr;
      bytes.assign(size_line, end);
      bytes += "\r\n";
      bytes += chunk;
      bytes += "\r\n0\r\n\r\n";
    } else {
      bytes = chunk;
    }
    co_return co_await write_final(bytes);
  }

 private:
  // Writes the body's last bytes after the producer has ended: within the
  // bound while it runs, only as the socket takes them once it has passed.
  Awaitable<bool> write_final(std::string_view bytes) {
    if (!ok_) co_return false;
    if (bound_ && bound_->passed) {
      ok_ = send_before_close(stream_, beast::get_lowest_layer(stream_), bytes);
      co_return ok_;
    }
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), within_bound());
    ok_ = !ec;
    co_return ok_;
  }

  // Sends what the socket takes now; true when bytes are left, copied into
  // rest_. A failed send sets ok_ and leaves nothing.
  bool left_after_send(const std::array<asio::const_buffer, 3>& parts) {
    boost::system::error_code ec;
    const std::size_t sent = send_now(stream_, parts, ec);
    const std::size_t total = asio::buffer_size(parts);
    if (ec || sent == total) {
      ok_ = !ec;
      return false;
    }
    rest_.resize(total);
    asio::buffer_copy(asio::buffer(rest_), parts);
    rest_.erase(0, sent);
    return true;
  }

  Stream& stream_;
  bool chunked_;
  bool ok_ = true;
  bool stopped_ = false;
  std::string rest_;
  std::shared_ptr<StreamEndBound> bound_;
};

// The error event of a stream cut by the server's stop.
std::string shutting_down_event();

// How a connection's stream says that nothing more follows after its last
// answer went out whole: nothing on plain TCP (the close says it);
// tls_session.cpp gives TLS streams their close_notify, so that a client can
// tell an answer's end from a cut connection. close_notify sends it after a
// stream cut by the stop, within the stream's bound like the rest of its end;
// close_notify_within after a connection's last answer, waiting at most
// `bound` on a client that does not read; close_notify_now as the socket takes
// it at once (after the stop's own answer).
template <class Stream>
struct StreamTransportEnd {
  static Awaitable<void> close_notify(Stream&, StreamEndBound&) { co_return; }
  static Awaitable<void> close_notify_within(Stream&, Clock::duration) { co_return; }
  static void close_notify_now(Stream&) {}
};

// How long a stream cut by the stop may wait on its client while it sends its
// end: the piece under way, the stop event, the body's end and, over TLS, the
// close_notify. When it passes, a write still waiting on a client that does
// not read ends and the connection is closed as it stands; what the stream
// writes after it (a producer that took longer to end) goes out as the
// socket takes it at once.
inline constexpr auto kStreamEndTime = std::chrono::seconds(1);

// The stop's cut of an event stream: while the stream is written, a stopping
// server (Connection::answer_stop, once the grace is over) does not close the
// connection under it but lets the session end the stream itself: the
// producer is cancelled and refused further writes, a piece under way goes out
// whole, then the stream's error event and the body's end follow, and the
// transport's own end (see StreamTransportEnd), all under the bound of
// kStreamEndTime (StreamEndBound).
template <class Stream>
class StreamCut {
 public:
  StreamCut(Connection& conn, ChunkedStream<Stream>& body)
      : conn_(conn),
        bound_(std::make_shared<StreamEndBound>()),
        wake_(conn.socket.get_executor()),
        timer_(conn.socket.get_executor()) {
    body.bind_to(bound_);
    wake_.expires_at(asio::steady_timer::time_point::max());
    conn_.answer_stop = [this, &body] {
      cut_ = true;
      body.stop();
      wake_.cancel();
      timer_.expires_after(kStreamEndTime);
      timer_.async_wait([bound = bound_](boost::system::error_code ec) {
        // The stream ended in time (the timer went with it), or in the pass
        // in which the timer went off.
        if (ec || bound->over) return;
        bound->passed = true;
        bound->write.emit(asio::cancellation_type::terminal);
      });
      return true;
    };
  }
  ~StreamCut() {
    conn_.answer_stop = nullptr;
    bound_->over = true;
  }
  StreamCut(const StreamCut&) = delete;
  StreamCut& operator=(const StreamCut&) = delete;

  // Completes when the stop cuts the stream.
  Awaitable<void> wait() {
    if (cut_) co_return;
    co_await wake_.async_wait(kTuple);
  }
  bool cut() const { return cut_; }
  // Sends the transport's end after the body's, within the bound.
  Awaitable<void> close_notify(Stream& stream) { return StreamTransportEnd<Stream>::close_notify(stream, *bound_); }

 private:
  Connection& conn_;
  std::shared_ptr<StreamEndBound> bound_;
  asio::steady_timer wake_;
  asio::steady_timer timer_;
  bool cut_ = false;
};

// What an answer leaves its connection to.
enum class Written {
  keep,   // it went out whole; the connection carries the next request
  close,  // it went out whole; the connection ends
  cut,    // it did not go out whole (a failed write, a body cut short): the connection ends as it stands
};

inline Written written(bool whole, bool keep_alive) {
  if (!whole) return Written::cut;
  return keep_alive ? Written::keep : Written::close;
}

// Runs an event stream's producer and writes its body's end. A stop that cuts
// it (`cut`, armed before the head was written) ends it as StreamCut says and
// closes the connection.
template <class Stream>
Awaitable<Written> run_event_stream(Stream& stream, Connection& conn, StreamCut<Stream>& cut, HttpResponse& res,
                                    ChunkedStream<Stream>& body, bool chunked, bool keep_alive) {
  auto produced = co_await (res.stream(body) || cut.wait());
  const bool whole = produced.index() == 0 && std::get<0>(produced) && body.ok();
  if (!whole && !cut.cut()) co_return Written::cut;  // the client sees the body cut off
  // Each co_await stands in a statement of its own: inside an expression that
  // short-circuits, the compiler we build with may evaluate it whatever the
  // condition (a stray end chunk on a body without chunked framing).
  bool ended = true;
  if (!whole) {
    ended = co_await body.write_last(shutting_down_event());
  } else if (chunked) {
    ended = co_await body.write_end();
  }
  if (!cut.cut()) co_return written(ended, keep_alive && chunked);
  if (ended) co_await cut.close_notify(stream);
  conn.close();
  co_return Written::cut;  // closed here, its transport's end sent
}

// Writes a response through the library's serializer: streamed, for HEAD, and
// any whose head the library frames itself (see append_response_head).
template <class Stream>
Awaitable<Written> write_by_library(Stream& socket, HttpResponse& res, bool head, bool keep_alive, unsigned version,
                                    Connection* conn) {
  const auto status = static_cast<http::status>(res.status);
  if (res.stream && !head) {
    http::response<http::empty_body> out{status, version};
    copy_headers(res, out);
    const bool chunked = version >= 11;
    if (chunked) out.chunked(true);
    out.keep_alive(keep_alive && chunked);
    http::response_serializer<http::empty_body> sr{out};
    ChunkedStream<Stream> body(socket, chunked);
    // An event stream on a connection of the server ends as the stop says
    // (run_event_stream), from its head on; other streamed bodies are left
    // as they are.
    std::optional<StreamCut<Stream>> cut;
    if (conn != nullptr && res.header("content-type").value_or("").starts_with("text/event-stream")) {
      cut.emplace(*conn, body);
    }
    auto [ec, n] = co_await http::async_write_header(socket, sr, body.within_bound());
    if (ec) co_return Written::cut;
    if (cut) co_return co_await run_event_stream(socket, *conn, *cut, res, body, chunked, keep_alive);
    const bool clean = co_await res.stream(body);
    if (!clean || !body.ok()) co_return Written::cut;  // the client sees the body cut off
    // Without chunked framing the body ends with the connection.
    if (!chunked) co_return Written::close;
    const bool ended = co_await body.write_end();
    co_return written(ended, keep_alive);
  }
  if (head) {
    http::response<http::empty_body> out{status, version};
    copy_headers(res, out);
    out.content_length(res.body.size());
    out.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(socket, out, kTuple);
    co_return written(!ec, keep_alive);
  }
  http::response<http::string_body> out{status, version};
  copy_headers(res, out);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  auto [ec, n] = co_await http::async_write(socket, out, kTuple);
  co_return written(!ec, keep_alive);
}

// Writes what the socket takes now of a whole response (see send_now).
// Answers what the response leaves the connection to once all of it went
// out, or nullopt when bytes are left, with those that went out dropped from
// `head_buffer` and `body`.
template <class Stream>
std::optional<Written> write_whole_now(Stream& socket, std::string& head_buffer, std::string_view& body,
                                       bool keep_alive) {
  boost::system::error_code ec;
  const std::size_t n =
      body.empty() ? send_now(socket, asio::buffer(head_buffer), ec)
                   : send_now(socket, std::array<asio::const_buffer, 2>{asio::buffer(head_buffer), asio::buffer(body)}, ec);
  if (ec) return Written::cut;
  if (n == head_buffer.size() + body.size()) return written(true, keep_alive);
  const auto from_head = std::min(n, head_buffer.size());
  head_buffer.erase(0, from_head);
  body.remove_prefix(n - from_head);
  return std::nullopt;
}

// Bodies up to this size go out in the head's buffer, as one plain send.
inline constexpr std::size_t kInlineBodyBytes = 16 * 1024;

// Writes one response; answers what it leaves the connection to.
// `head_buffer` holds the head of a whole response while it is written. The usual whole response is one write from a small frame, at once
// on plain TCP; the serializer's larger one is made only for the others. A
// handler's streamed answer on `conn` ends with the stop event when the
// server's stop cuts it.
template <class Stream>
Awaitable<Written> write_response(Stream& socket, HttpResponse& res, bool head, bool keep_alive, unsigned version,
                                  std::string& head_buffer, Connection* conn = nullptr) {
  if (!res.stream && !head) {
    head_buffer.clear();
    if (append_response_head(res, keep_alive, version, head_buffer)) {
      std::string_view body = res.body;
      if (body.size() <= kInlineBodyBytes) {
        head_buffer += body;
        body = {};
      }
      if (auto done = write_whole_now(socket, head_buffer, body, keep_alive)) co_return *done;
      const std::array<asio::const_buffer, 2> parts{asio::buffer(head_buffer), asio::buffer(body)};
      auto [ec, n] = co_await asio::async_write(socket, parts, unslotted());
      co_return written(!ec, keep_alive);
    }
  }
  co_return co_await write_by_library(socket, res, head, keep_alive, version, conn);
}

// Notes how an answer of the session went out; answers whether the
// connection carries another request.
template <class Stream>
bool went_out(SessionState<Stream>& s, Written w) {
  s.cut = w == Written::cut;
  return w == Written::keep;
}

struct Exchange {
  HttpRequest& req;
  HttpService::Plan plan;
  HttpResponse res;
  bool head = false;
  bool keep_alive = false;
  bool has_body = false;
  unsigned version = 11;
};

// The answer to a request cut short by the server's stop.
HttpResponse shutting_down_response();

// While the handler runs, a stopping server may answer the request 503 in its
// place (Connection::answer_stop). The answer is sent as the socket takes it,
// without waiting (send_before_close), over plain TCP and TLS alike, over TLS
// followed by our close_notify: the send buffer is empty then (the previous
// answer went out whole before this request was read). The answer stays armed
// until the handler returns or unwinds.
template <class Stream>
class StopAnswer {
 public:
  StopAnswer(SessionState<Stream>& s, Exchange& ex) : conn_(s.conn) {
    conn_.answer_stop = [&s, &ex] {
      HttpResponse res = shutting_down_response();
      HeaderList spare;
      s.service.finish(ex.req, ex.plan, res, spare);
      std::string bytes;
      if (!append_response_head(res, false, ex.version, bytes)) return false;
      bytes += res.body;
      if (send_before_close(s.stream, s.conn.socket, bytes)) StreamTransportEnd<Stream>::close_notify_now(s.stream);
      return false;
    };
  }
  ~StopAnswer() { conn_.answer_stop = nullptr; }
  StopAnswer(const StopAnswer&) = delete;
  StopAnswer& operator=(const StopAnswer&) = delete;

 private:
  Connection& conn_;
};

template <class Stream>
Awaitable<bool> run_and_write(SessionState<Stream>& s, Exchange& ex) {
  {
    StopAnswer<Stream> armed(s, ex);
    ex.res = co_await s.service.run(ex.plan, ex.req);
  }
  s.service.finish(ex.req, ex.plan, ex.res, s.spare_headers);
  // A stop that began while the handler ran closes the connection after this response.
  const bool keep = went_out(s, co_await write_response(s.stream, ex.res, ex.head, ex.keep_alive && !s.conn.draining,
                                                        ex.version, s.head, &s.conn));
  s.spare_headers = std::move(ex.res.headers);
  co_return keep;
}

// Reads the body under the limit and the body time-out; nullopt when it was
// read, else the answer to send.
template <class Stream>
Awaitable<std::optional<HttpResponse>> read_body(SessionState<Stream>& s, RequestParser& parser, bool& connection_broken) {
  auto& socket = s.stream;
  auto& head = parser.get();
  if (auto len = parser.content_length(); len && *len > s.service.max_body_bytes()) {
    co_return plain_text_response(413, std::string(kBodyTooLargeText));
  }
  parser.body_limit(s.service.max_body_bytes());
  const auto deadline = Clock::now() + s.limits.body_timeout;
  auto expect = head[http::field::expect];
  if (!expect.empty() && beast::iequals(expect, "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, head.version()};
    auto written = http::async_write(socket, cont, kTuple);
    if (auto ec = co_await before(s.deadline, deadline, std::move(written))) {
      connection_broken = true;
      co_return std::nullopt;
    }
  }
  auto read = http::async_read(socket, s.buffer, parser, kTuple);
  const auto ec = co_await before(s.deadline, deadline, std::move(read));
  if (ec == http::error::body_limit) co_return plain_text_response(413, std::string(kBodyTooLargeText));
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::timed_out) {
    connection_broken = true;
    co_return std::nullopt;
  }
  if (ec) co_return plain_text_response(400, std::string(kBodyReadFailedPrefix) + ec.message());
  co_return std::nullopt;
}

// The part of a request after routing: the route's check of the head, the
// body, the handler and the response. Answers whether to keep the connection.
template <class Stream>
Awaitable<bool> complete_request(SessionState<Stream>& s, RequestParser& parser, Exchange& ex) {
  auto& conn = s.conn;
  bool body_consumed = !ex.has_body;
  std::optional<HttpResponse> early = std::move(ex.plan.early);
  if (!early && ex.plan.read_body && ex.has_body) {
    // A refusal from the head alone (a missing key) is answered without reading the body.
    if (ex.plan.route->head_check) early = co_await ex.plan.route->head_check(ex.req);
    if (!early) {
      bool broken = false;
      early = co_await read_body(s, parser, broken);
      if (broken) co_return false;
      if (!early) {
        ex.req.body = std::move(parser.get().body());
        body_consumed = true;
      }
    }
  }
  ex.keep_alive = ex.keep_alive && body_consumed && !conn.draining;

  if (early) {
    ex.res = std::move(*early);
    s.service.finish(ex.req, ex.plan, ex.res, s.spare_headers);
    const bool keep = went_out(s, co_await write_response(s.stream, ex.res, ex.head, ex.keep_alive, ex.version, s.head));
    s.spare_headers = std::move(ex.res.headers);
    co_return keep;
  }
  if (!ex.plan.route->watch_client) co_return co_await run_and_write(s, ex) && !conn.draining;
  // A client that goes away while its request runs cancels the handler (and
  // with it any wait for admission); the `||` ends both branches together.
  auto outcome = co_await (run_and_write(s, ex) || watch_disconnect(conn.socket));
  if (outcome.index() != 0) {
    s.cut = true;  // the client has gone, perhaps with its answer cut short: nothing more goes to it
    co_return false;
  }
  co_return std::get<0>(outcome) && !conn.draining;
}

// Serves one request whose head is in `parser`; answers whether to keep the connection.
template <class Stream>
Awaitable<bool> serve_request(SessionState<Stream>& s, RequestParser& parser) {
  Exchange ex{s.request, {}, {}};
  {
    const auto& head = parser.get();
    fill_request(head, ex.req);
    ex.head = head.method() == http::verb::head;
    ex.version = head.version();
    ex.keep_alive = head.keep_alive();
    if (auto refusal = framing_refusal(head)) {
      went_out(s, co_await write_response(s.stream, *refusal, ex.head, false, ex.version, s.head));
      co_return false;
    }
  }
  ex.has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
  ex.plan = s.service.begin(ex.req);
  // Whatever runs for this request from here on, on any thread it resumes on,
  // logs inside the "http_request" span of its id.
  if (!ex.plan.preflight && log::enabled(log::Level::Debug, kRequestIdTarget)) {
    log::Span span(log::Level::Debug, kRequestIdTarget, "http_request", {{"request_id", loggable_text(ex.req.request_id)}});
    if (span) {
      auto ex_in_span = SpanExecutor(co_await asio::this_coro::executor, std::move(span));
      auto rest = complete_request(s, parser, ex);
      co_return co_await asio::co_spawn(ex_in_span, std::move(rest), asio::use_awaitable);
    }
  }
  // The usual request: routed, nothing to read, nobody to watch for. The steps
  // of run_and_write, written out: on this path its coroutine frame is a
  // measurable part of a small request's cost.
  if (!ex.plan.early && !ex.has_body && !ex.plan.route->watch_client && !s.conn.draining) {
    ex.res = co_await s.service.run(ex.plan, ex.req);
    s.service.finish(ex.req, ex.plan, ex.res, s.spare_headers);
    // A stop that began while the handler ran closes the connection after this response.
    const bool keep = went_out(s, co_await write_response(s.stream, ex.res, ex.head,
                                                          ex.keep_alive && !s.conn.draining, ex.version, s.head,
                                                          &s.conn));
    s.spare_headers = std::move(ex.res.headers);
    co_return keep && !s.conn.draining;
  }
  co_return co_await complete_request(s, parser, ex);
}

// Parses as much of the next request head as the buffer holds.
template <class Stream>
boost::system::error_code parse_buffered_head(SessionState<Stream>& s, RequestParser& parser) {
  boost::system::error_code ec = http::error::need_more;
  if (s.buffer.size() > 0) s.buffer.consume(parser.put(s.buffer.data(), ec));
  return ec;
}

// The request loop of one connection, then its lingering close. A head is
// read within the head time-out from its first byte (for the first request,
// from the connection's start); a keep-alive connection waits up to the idle
// time-out for that byte. Bytes read past a head stay in the buffer for the
// body or the next request.
template <class Stream>
Awaitable<void> serve_connection(SessionState<Stream>& s) {
  auto& conn = s.conn;
  int answered_without_wait = 0;
  for (bool first = true;; first = false) {
    conn.busy = false;
    if (conn.draining) break;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    // The body limit is applied once the route is known (read_body), so a
    // large declared length does not fail the head itself.
    parser.body_limit(boost::none);
    auto head_start = Clock::now();
    bool waited = false;
    if (!first && s.buffer.size() == 0) {
      s.deadline.set(head_start + s.limits.idle_timeout);
      auto [ec, n] = co_await s.stream.async_read_some(s.buffer.prepare(kFirstReadBytes), unslotted());
      if (s.deadline.outcome(ec)) break;
      s.buffer.commit(n);
      head_start = Clock::now();
      waited = true;
    }
    auto ec = parse_buffered_head(s, parser);
    while (ec == http::error::need_more) {
      s.deadline.set(head_start + s.limits.head_timeout);
      auto [read_ec, n] = co_await s.stream.async_read_some(s.buffer.prepare(kFirstReadBytes), unslotted());
      waited = true;
      if (read_ec == asio::error::eof) {
        s.deadline.outcome(read_ec);
        ec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;  // cut short, or none
        break;
      }
      if ((ec = s.deadline.outcome(read_ec))) break;
      s.buffer.commit(n);
      ec = parse_buffered_head(s, parser);
    }
    if (ec) {
      // A head that cannot be parsed is answered; a closed, reset or slow
      // connection, or one the server is draining, just ends.
      if (auto refusal = head_refusal(ec); refusal && !conn.draining) {
        went_out(s, co_await write_response(s.stream, *refusal, false, false, 11, s.head));
      }
      break;
    }
    // Pipelined requests are answered from the buffer without waiting; now
    // and then the connection's thread is handed to its other work.
    answered_without_wait = waited ? 0 : answered_without_wait + 1;
    if (answered_without_wait == kRequestsBeforeYield) {
      answered_without_wait = 0;
      co_await asio::post(conn.socket.get_executor(), asio::use_awaitable);
    }
    conn.busy = true;
    if (!co_await serve_request(s, parser)) break;
  }
  conn.busy = false;
  if (!conn.socket.is_open()) co_return;
  // Our close_notify goes before the lingering close, which stops our sending.
  if (!s.cut) co_await StreamTransportEnd<Stream>::close_notify_within(s.stream, kServedLinger.pause);
  co_await lingering_close(conn.socket);
}


// Serves a connection on `stream` until it ends, then closes its socket.
// `prelude` (a TLS handshake), when given, runs first under the same
// deadline watch; the session goes on only when it answers true.
template <class Stream, class Prelude>
Awaitable<void> run_stream_session(Connection& conn, Stream& stream, const HttpService& service,
                                   TransportOptions limits, Prelude prelude) {
  ReadDeadline deadline(conn.socket.get_executor());
  SessionState<Stream> state{conn, stream, service, limits, deadline, {}, {}, {}, {}};
  auto serve = [&]() -> Awaitable<void> {
    if constexpr (!std::is_same_v<Prelude, std::nullptr_t>) {
      if (!co_await prelude(deadline)) co_return;
    }
    co_await serve_connection(state);
  };
  try {
    co_await (serve() || deadline.watch(conn.socket));
  } catch (const std::exception&) {
    // Cancelled while stopping, or a transport failure: the connection ends either way.
  }
  conn.busy = false;
  conn.close();
}

}  // namespace norvix::http_session
