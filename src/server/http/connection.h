// Internal to the server's transport (listener.cpp, session.cpp,
// tls_session.cpp): one accepted
// connection and the coroutine that serves it. Only code on the connection's
// executor (a single-threaded io_context) touches `socket`, `busy`, `draining`
// and `cancel`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http/layers.h"
#include "server/http/server.h"

namespace norvix {

struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;  // its executor is the connection's single thread
  bool busy = false;                    // a request is being handled
  bool draining = false;                // the server is stopping: close after this request
  // Bound to the session task: emitting it cancels whatever the request awaits.
  boost::asio::cancellation_signal cancel;
  // Set while a request's handler runs and none of its answer is written yet
  // (it sends that request the 503 of a stopping server), or while an event
  // stream is written (it hands the stream's end to the session). The drain
  // calls it once the grace is over; unless it answers that the session ends
  // the request itself, within a bound of its own, the drain then cancels the
  // request and closes the socket.
  std::function<bool()> answer_stop;

  // Closes the socket: pending reads, writes and the disconnect watch end at once.
  void close();
};

struct TcpListener::Impl {
  explicit Impl(boost::asio::ip::tcp::acceptor a) : acceptor(std::move(a)) {}
  boost::asio::ip::tcp::acceptor acceptor;
};

struct ShutdownShared {
  std::mutex mu;
  bool fired = false;
  std::function<void()> on_fire;  // set by the serving loop; run once, outside the lock
  std::vector<std::function<void()>> on_stop;  // ShutdownSignal::on_stop; run once, outside the lock
};

// What ShutdownTrigger::fire does, for the program's stop, which fires every
// serving loop's shutdown at once.
void fire_shutdown(ShutdownShared& shared);

// Reads requests, runs them through the service and writes the responses
// until the client closes, an error occurs, a transport time-out passes, or
// the server drains. The first head's time-out counts from now.
boost::asio::awaitable<void> run_session(std::shared_ptr<Connection> conn,
                                         std::shared_ptr<const HttpService> service, TransportOptions limits);

// A refusal (a connection beyond the cap) ends this long after its
// acceptance at the latest, its TLS handshake included; the stop closes it
// at once. At most `kMaxRefusals` refusals run at once; beyond that a
// connection gets only what refuse_connection_now gives it.
inline constexpr auto kRefusalTime = std::chrono::seconds(2);
inline constexpr std::size_t kMaxRefusals = 32;

// Answers a connection beyond the cap: 503 with an API error body, a short
// lingering close within kRefusalTime, then closes the socket.
boost::asio::awaitable<void> refuse_connection(std::shared_ptr<Connection> conn);

// The refusal that costs no task: the 503 as the socket takes it now, then
// what already arrived is read away and the socket is closed.
void refuse_connection_now(boost::asio::ip::tcp::socket& socket);

// How accepted connections are served: plain HTTP (run_session and the
// refusals above), or TLS first. Called once per accepted connection.
struct ConnectionHandler {
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Connection>, std::shared_ptr<const HttpService>,
                                             TransportOptions)>
      serve;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Connection>)> refuse;
  // Beyond kMaxRefusals; it closes the socket.
  std::function<void(boost::asio::ip::tcp::socket&)> refuse_now;
};

// The accept loop, the connection cap and the bounded drain of serve_http,
// with the connections served by `handler`.
boost::asio::awaitable<Status<std::string>> serve_connections(TcpListener listener,
                                                              std::shared_ptr<const HttpService> service,
                                                              ShutdownSignal shutdown, TransportOptions transport,
                                                              ConnectionHandler handler);

}  // namespace norvix
