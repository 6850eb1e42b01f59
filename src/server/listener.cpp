// The accept loop and the bounded drain on stop. The loop runs on a strand of
// the caller's io_context; connections are spread over a few io_contexts of
// the server's own, each run by one thread, so a connection's work never
// hops between threads (no locking, no cross-thread wake-ups per request).
#include <chrono>
#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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
constexpr std::size_t kMaxConnectionThreads = 4;
constexpr auto kCancelWait = std::chrono::seconds(2);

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

// Single-threaded io_contexts that carry the connections; stopped and joined
// when the pool is destroyed (after every connection has ended).
class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
    }
    for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
  }
  ~ConnectionPool() {
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor next() { return contexts_[next_++ % contexts_.size()]->get_executor(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

std::size_t connection_threads() {
  const auto hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw == 0 ? 1 : hw / 2, 1, kMaxConnectionThreads);
}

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
                                                std::shared_ptr<ShutdownShared> shutdown, ConnectionPool& pool) {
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
  while (!st->stopping) {
    auto [ec, socket] = co_await st->acceptor.async_accept(pool.next(), kTuple);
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

  // Idle connections are closing; requests in flight get a grace period, then
  // are cancelled; a task that ignores its cancellation is not waited for long.
  const auto grace_end = std::chrono::steady_clock::now() + std::chrono::seconds(kShutdownGraceSeconds);
  const auto give_up = grace_end + kCancelWait;
  bool cancelled = false;
  while (!st->connections.empty()) {
    st->done.expires_at(cancelled ? give_up : grace_end);
    auto [ec] = co_await st->done.async_wait(kTuple);
    if (ec) continue;  // woken by a connection that ended
    if (cancelled) break;
    cancel_all(st);
    cancelled = true;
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
  auto pool = std::make_unique<ConnectionPool>(connection_threads());
  auto served = co_await asio::co_spawn(strand, serve_loop(st, std::move(service), shutdown.shared(), *pool),
                                        asio::use_awaitable);
  pool.reset();
  co_return served;
}

}  // namespace norvix
