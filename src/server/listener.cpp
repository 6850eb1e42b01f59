// The accept loop and the bounded drain on stop. Runs on its own strand; every
// connection gets a strand of its own.
#include <chrono>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/log.h"
#include "server/connection.h"

namespace norvix {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kLogTarget = "tarvel::server::server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Everything the loop shares with the stop request and the finished sessions;
// touched only on `strand`.
struct ServeState {
  ServeState(asio::strand<asio::any_io_executor> s, tcp::acceptor a)
      : strand(s), acceptor(std::move(a)), done(s) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer done;  // woken when the last connection ends while stopping
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 0;
  bool stopping = false;
};

bool is_connection_level_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

void begin_stop(const std::shared_ptr<ServeState>& st) {
  if (st->stopping) return;
  st->stopping = true;
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
  for (auto& [id, conn] : st->connections) {
    asio::post(conn->socket.get_executor(), [conn] {
      conn->draining = true;
      if (!conn->busy) conn->close();
    });
  }
}

void cancel_all(const std::shared_ptr<ServeState>& st) {
  for (auto& [id, conn] : st->connections) {
    asio::post(conn->socket.get_executor(), [conn] {
      conn->cancel.emit(asio::cancellation_type::terminal);
      conn->close();
    });
  }
}

void spawn_connection(const std::shared_ptr<ServeState>& st, tcp::socket socket,
                      const std::shared_ptr<const HttpService>& service) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Connection>(std::move(socket));
  const auto id = st->next_id++;
  st->connections.emplace(id, conn);
  asio::co_spawn(conn->socket.get_executor(), run_session(conn, service),
                 asio::bind_cancellation_slot(conn->cancel.slot(), [st, id](std::exception_ptr) {
                   asio::post(st->strand, [st, id] {
                     st->connections.erase(id);
                     if (st->stopping && st->connections.empty()) st->done.cancel();
                   });
                 }));
}

asio::awaitable<Status<std::string>> serve_loop(std::shared_ptr<ServeState> st,
                                                std::shared_ptr<const HttpService> service,
                                                std::shared_ptr<ShutdownShared> shutdown) {
  {
    std::unique_lock lock(shutdown->mu);
    if (shutdown->fired) {
      st->stopping = true;
    } else {
      shutdown->on_fire = [weak = std::weak_ptr<ServeState>(st)] {
        if (auto s = weak.lock()) asio::post(s->strand, [s] { begin_stop(s); });
      };
    }
  }
  auto conn_ctx = st->acceptor.get_executor();
  while (!st->stopping) {
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::make_strand(conn_ctx), kTuple);
    if (st->stopping) break;
    if (ec) {
      if (is_connection_level_error(ec)) continue;
      log::error(kLogTarget, "accept error: " + ec.message());
      asio::steady_timer pause(st->strand, std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    spawn_connection(st, std::move(socket), service);
  }
  begin_stop(st);

  // Idle connections are closing; requests in flight get a grace period.
  const auto grace_end = std::chrono::steady_clock::now() + std::chrono::seconds(kShutdownGraceSeconds);
  bool cancelled = false;
  while (!st->connections.empty()) {
    st->done.expires_at(cancelled ? asio::steady_timer::time_point::max() : grace_end);
    auto [ec] = co_await st->done.async_wait(kTuple);
    if (!ec && !cancelled) {
      cancel_all(st);
      cancelled = true;
    }
  }
  {
    std::lock_guard lock(shutdown->mu);
    shutdown->on_fire = nullptr;
  }
  co_return Status<std::string>{};
}

}  // namespace

asio::awaitable<Status<std::string>> serve_http(TcpListener listener, std::shared_ptr<const HttpService> service,
                                                ShutdownSignal shutdown) {
  auto& acceptor = listener.impl().acceptor;
  auto strand = asio::make_strand(acceptor.get_executor());
  auto st = std::make_shared<ServeState>(strand, std::move(acceptor));
  co_return co_await asio::co_spawn(strand, serve_loop(st, std::move(service), shutdown.shared()),
                                    asio::use_awaitable);
}

}  // namespace norvix
