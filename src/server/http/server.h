// Serving HTTP: the listening socket, the stop signal, the transport bounds
// and the serve loop over a built service. Knows nothing of the API routes.
//
//   auto listener = TcpListener::bind(ioc, "127.0.0.1", 1234);      // the caller binds
//   auto [trigger, signal] = make_shutdown_signal();
//   co_spawn(ioc, start_openai_server(std::move(*listener), handles, std::move(signal)), ...);
//   ...
//   trigger.fire();  // or drop the trigger: the server drains and the task ends
//
// Stop drains with a bound: idle connections close at once, requests in
// flight get `kShutdownGraceSeconds` to finish (their responses are written),
// then they are cancelled; the task always ends. A request whose work does not
// end on cancellation (a blocking job still running) is no longer waited for,
// but what it resumes into stays alive: its connection's thread and io_context
// are joined once the last such request has ended and no job holds work on
// them (a stream waiting for the worker holds its connection's). The caller's
// io_context (run by at least one thread) carries the accept loop; connections
// run on a few single-threaded io_contexts owned by the server (half the
// cores, at most 4), so a handler's coroutine stays on one thread.
//
// Transport bounds (`TransportOptions`): a request head must arrive within its
// time-out (counted from the connection's start, or from the first byte of a
// later request), a body within its own, and a keep-alive connection waiting
// for its next request is closed after the idle time-out. Beyond the
// connection cap, new connections are answered 503 and closed; such a refusal
// costs less than a served connection: it lingers briefly and not in the
// count of connections, a bound of its own caps how many do at once, and the
// stop closes them without waiting (connection.h). A served connection closes
// lingeringly: the server stops sending, then reads away what the client
// still sends (a refused body) for a bounded time and size, so the client
// reads its answer instead of a reset.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "server/http/layers.h"

namespace boost::asio {
class io_context;
}

namespace norvix {

inline constexpr unsigned kShutdownGraceSeconds = 5;

struct TransportOptions {
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
  std::size_t max_connections = 4096;
};

// A listening TCP socket, bound by the caller (so binding errors are the caller's).
class TcpListener {
 public:
  static Result<TcpListener, std::string> bind(boost::asio::io_context& ioc, const std::string& host,
                                               std::uint16_t port);
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  // "127.0.0.1:1234"; "0.0.0.0:0" when the address cannot be read.
  std::string local_address() const;
  std::uint16_t port() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A one-shot stop request: fire() or destroying the trigger stops the server.
class ShutdownTrigger;
class ShutdownSignal;
std::pair<ShutdownTrigger, ShutdownSignal> make_shutdown_signal();

struct ShutdownShared;

class ShutdownTrigger {
 public:
  explicit ShutdownTrigger(std::shared_ptr<ShutdownShared> s) : shared_(std::move(s)) {}
  ShutdownTrigger(ShutdownTrigger&&) noexcept = default;
  ShutdownTrigger& operator=(ShutdownTrigger&&) noexcept;
  ~ShutdownTrigger();
  void fire();

 private:
  std::shared_ptr<ShutdownShared> shared_;
};

class ShutdownSignal {
 public:
  explicit ShutdownSignal(std::shared_ptr<ShutdownShared> s) : shared_(std::move(s)) {}
  const std::shared_ptr<ShutdownShared>& shared() const { return shared_; }
  // Runs `fn` once when the stop begins (at once when it already has), on the
  // thread that fires the trigger, before the drain.
  void on_stop(std::function<void()> fn) const;

 private:
  std::shared_ptr<ShutdownShared> shared_;
};

// Serves an already built service (the test harness adds routes of its own).
boost::asio::awaitable<Status<std::string>> serve_http(TcpListener listener,
                                                       std::shared_ptr<const HttpService> service,
                                                       ShutdownSignal shutdown, TransportOptions transport = {});

}  // namespace norvix
