// The accept loop, the connection cap and the bounded drain on stop. The loop
// runs on a strand of the caller's io_context; connections are spread over a
// few io_contexts of the server's own, each run by one thread, so a
// connection's work never hops between threads (no locking, no cross-thread
// wake-ups per request). Those io_contexts outlive every session and every
// job that holds work on them (a stream waiting for the worker keeps its
// connection's context): a stop that stops waiting hands them over, and they
// are joined on another thread once the last session has ended and their
// work has run out.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "server/http/blocking_pool.h"
#include "server/http/connection.h"
#include "server/program_stop.h"

namespace norvix {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kLogTarget = "tarvel::server::server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxConnectionThreads = 4;
constexpr auto kCancelWait = std::chrono::seconds(2);
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(50);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(2);

// Single-threaded io_contexts that carry the connections. Destroying the pool
// lets each context run out of work (pending operations, handlers, tracked
// executors that jobs hold) and joins its thread; that happens only after
// every session on them has ended, on the reaper's thread.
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
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor next() { return contexts_[next_++ % contexts_.size()]->get_executor(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

// Joins the connection pools of stopped servers: a pool whose sessions have
// all ended comes here at once, one whose sessions were still running (a
// blocking job that has not returned yet) comes with its last session, and
// this thread joins it once its work has run out. At exit it
// waits for the pools still in use; it is made after the blocking pool that
// runs their jobs, so it is destroyed (and waits) before that pool is.
class PoolReaper {
 public:
  static PoolReaper& instance() {
    (void)blocking_pool();
    static PoolReaper reaper;
    return reaper;
  }
  // A pool was left with sessions running; it will come back through reap().
  void adopt() {
    std::lock_guard lock(mu_);
    ++outstanding_;
  }
  void reap(std::unique_ptr<ConnectionPool> pool) {
    std::lock_guard lock(mu_);
    finished_.push_back(std::move(pool));
    cv_.notify_all();
  }
  ~PoolReaper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  PoolReaper() : thread_([this] { run(); }) {}
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !finished_.empty() || (stopping_ && outstanding_ == 0); });
      if (finished_.empty()) return;
      auto batch = std::move(finished_);
      finished_.clear();
      lock.unlock();
      const auto n = batch.size();
      batch.clear();  // joins their threads
      lock.lock();
      outstanding_ -= std::min(outstanding_, n);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<ConnectionPool>> finished_;
  std::size_t outstanding_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The live sessions and the refusals running, shared by the accept loop, the
// sessions, the refusals and the stop; outlives all of them. Guarded by `mu`,
// from any thread. Refusals count against kMaxRefusals, not the cap, and the
// stop closes them without waiting for them.
struct ConnectionTable {
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Connection>> live;
  std::map<std::uint64_t, std::shared_ptr<Connection>> refusing;
  std::uint64_t next_id = 0;
  std::function<void()> on_empty;            // set while the loop waits for the drain
  std::unique_ptr<ConnectionPool> orphaned;  // set when the loop stopped waiting with sessions left
};

// State of the accept loop; touched only on `strand`.
struct ServeState {
  ServeState(asio::strand<asio::any_io_executor> s, tcp::acceptor a, TransportOptions t, ConnectionHandler h)
      : strand(s), acceptor(std::move(a)), done(s), pause(s), limits(t), handler(std::move(h)) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer done;   // woken when the last connection ends while stopping
  asio::steady_timer pause;  // the back-off after a failed accept
  TransportOptions limits;
  ConnectionHandler handler;
  std::shared_ptr<ConnectionTable> table = std::make_shared<ConnectionTable>();
  bool stopping = false;
};

// Owns the connection pool for the serving task and decides its fate when the
// task ends, also when the task is destroyed unfinished with its io_context:
// with no session left the pool goes to the reaper at once (work on it may
// still run: it is never joined on the caller's thread); otherwise the last
// session hands it over.
class PoolOwner {
 public:
  PoolOwner(std::shared_ptr<ConnectionTable> table, std::size_t threads)
      : table_(std::move(table)), pool_(std::make_unique<ConnectionPool>(threads)) {}
  PoolOwner(const PoolOwner&) = delete;
  PoolOwner& operator=(const PoolOwner&) = delete;
  ~PoolOwner() {
    {
      std::lock_guard lock(table_->mu);
      table_->on_empty = nullptr;
      if (!table_->live.empty()) {
        PoolReaper::instance().adopt();
        table_->orphaned = std::move(pool_);
        return;
      }
    }
    PoolReaper::instance().adopt();
    PoolReaper::instance().reap(std::move(pool_));
  }
  ConnectionPool& pool() { return *pool_; }

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::unique_ptr<ConnectionPool> pool_;
};

std::size_t connection_threads() {
  const auto hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw == 0 ? 1 : hw / 2, 1, kMaxConnectionThreads);
}

bool is_connection_level_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

std::vector<std::shared_ptr<Connection>> connections_in(
    ConnectionTable& table, std::map<std::uint64_t, std::shared_ptr<Connection>> ConnectionTable::*which) {
  std::lock_guard lock(table.mu);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve((table.*which).size());
  for (auto& [id, conn] : table.*which) out.push_back(conn);
  return out;
}

std::vector<std::shared_ptr<Connection>> live_connections(ConnectionTable& table) {
  return connections_in(table, &ConnectionTable::live);
}

void begin_stop(const std::shared_ptr<ServeState>& st) {
  if (st->stopping) return;
  st->stopping = true;
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
  st->pause.cancel();
  for (auto& conn : live_connections(*st->table)) {
    asio::post(conn->socket.get_executor(), [conn] {
      conn->draining = true;
      if (!conn->busy) conn->close();
    });
  }
  for (auto& conn : connections_in(*st->table, &ConnectionTable::refusing)) {
    asio::post(conn->socket.get_executor(), [conn] { conn->close(); });
  }
}

void cancel_all(const std::shared_ptr<ServeState>& st) {
  for (auto& conn : live_connections(*st->table)) {
    asio::post(conn->socket.get_executor(), [conn] {
      // A request whose answer has not begun hears why it ends; a stream
      // sends its own end.
      if (auto answer = std::exchange(conn->answer_stop, nullptr); answer && answer()) return;
      conn->cancel.emit(asio::cancellation_type::terminal);
      conn->close();
    });
  }
}

// Runs on the session's own thread when it has ended.
void session_ended(ConnectionTable& table, std::uint64_t id) {
  std::unique_ptr<ConnectionPool> finished;
  {
    std::lock_guard lock(table.mu);
    table.live.erase(id);
    if (!table.live.empty()) return;
    if (table.on_empty) table.on_empty();
    finished = std::move(table.orphaned);
  }
  if (finished) PoolReaper::instance().reap(std::move(finished));
}

// Answers a connection beyond the cap: with a refusal task while fewer than
// kMaxRefusals run, else at once on this thread.
void refuse(const std::shared_ptr<ServeState>& st, std::unique_lock<std::mutex> lock, tcp::socket socket) {
  auto table = st->table;
  if (table->refusing.size() >= kMaxRefusals) {
    lock.unlock();
    st->handler.refuse_now(socket);
    return;
  }
  auto conn = std::make_shared<Connection>(std::move(socket));
  const auto id = table->next_id++;
  table->refusing.emplace(id, conn);
  lock.unlock();
  asio::co_spawn(conn->socket.get_executor(), st->handler.refuse(conn), [table, id](std::exception_ptr) {
    std::lock_guard ended(table->mu);
    table->refusing.erase(id);
  });
}

// Serves the socket, or refuses it when the cap is reached.
void admit_connection(const std::shared_ptr<ServeState>& st, tcp::socket socket,
                      const std::shared_ptr<const HttpService>& service) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto table = st->table;
  std::unique_lock lock(table->mu);
  if (table->live.size() >= st->limits.max_connections) {
    refuse(st, std::move(lock), std::move(socket));
    return;
  }
  auto conn = std::make_shared<Connection>(std::move(socket));
  const auto id = table->next_id++;
  table->live.emplace(id, conn);
  lock.unlock();
  asio::co_spawn(conn->socket.get_executor(), st->handler.serve(conn, service, st->limits),
                 asio::bind_cancellation_slot(conn->cancel.slot(),
                                              [table, id](std::exception_ptr) { session_ended(*table, id); }));
}

// Waits after a failed accept (out of descriptors, say), longer each time in a
// row; the first failure of a run is logged, and the recovery.
struct AcceptBackoff {
  std::chrono::milliseconds next{0};

  Awaitable<void> after_failure(ServeState& st, const boost::system::error_code& ec) {
    if (next.count() == 0) {
      log::warn(kLogTarget, "accept failed; backing off", {{"error", ec.message()}});
      next = kAcceptBackoffFirst;
    } else {
      next = std::min<std::chrono::milliseconds>(next * 2, kAcceptBackoffMax);
    }
    st.pause.expires_after(next);
    co_await st.pause.async_wait(kTuple);
  }
  void after_success() {
    if (next.count() == 0) return;
    next = std::chrono::milliseconds(0);
    log::info(kLogTarget, "accepting connections again");
  }
};

// Idle connections are closing; requests in flight get a grace period, then
// are cancelled; a task that ignores its cancellation is not waited for long.
// The grace ends with the program's when the program stops. The program's
// stop hears when the requests were cancelled (`program_stop` settled).
Awaitable<void> drain(const std::shared_ptr<ServeState>& st, ProgramStopHook& program_stop) {
  {
    std::lock_guard lock(st->table->mu);
    if (st->table->live.empty()) co_return;
    st->table->on_empty = [weak = std::weak_ptr<ServeState>(st), strand = st->strand] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) s->done.cancel();
      });
    };
  }
  auto grace_end = std::chrono::steady_clock::now() + std::chrono::seconds(kShutdownGraceSeconds);
  if (program_stop_begun()) grace_end = std::min(grace_end, program_stop_grace_end());
  const auto give_up = grace_end + kCancelWait;
  bool cancelled = false;
  for (;;) {
    {
      std::lock_guard lock(st->table->mu);
      if (st->table->live.empty()) break;
    }
    st->done.expires_at(cancelled ? give_up : grace_end);
    auto [ec] = co_await st->done.async_wait(kTuple);
    if (ec) continue;  // woken by the last connection's end
    if (cancelled) break;
    cancel_all(st);
    cancelled = true;
    program_stop.settle();
  }
  std::lock_guard lock(st->table->mu);
  st->table->on_empty = nullptr;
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
  // The program's stop stops this listener at the same moment as every other.
  ProgramStopHook program_stop([weak = std::weak_ptr<ShutdownShared>(shutdown)] {
    if (auto s = weak.lock()) fire_shutdown(*s);
  });
  const auto stop_fired = [&shutdown] {
    std::lock_guard lock(shutdown->mu);
    return shutdown->fired;
  };
  AcceptBackoff backoff;
  while (!st->stopping) {
    auto [ec, socket] = co_await st->acceptor.async_accept(pool.next(), kTuple);
    // A connection accepted after the stop fired (its drain not begun on the
    // strand yet), or after the program's stop began (another listener may
    // have closed already while this one's stop is still being fired), is
    // closed unserved, as the closed listener would have.
    if (st->stopping || stop_fired() || program_stop_begun()) break;
    if (ec) {
      if (!is_connection_level_error(ec)) co_await backoff.after_failure(*st, ec);
      continue;
    }
    backoff.after_success();
    admit_connection(st, std::move(socket), service);
  }
  begin_stop(st);
  co_await drain(st, program_stop);
  {
    std::lock_guard lock(shutdown->mu);
    shutdown->on_fire = nullptr;
  }
  co_return Status<std::string>{};
}

}  // namespace

asio::awaitable<Status<std::string>> serve_connections(TcpListener listener,
                                                       std::shared_ptr<const HttpService> service,
                                                       ShutdownSignal shutdown, TransportOptions transport,
                                                       ConnectionHandler handler) {
  auto& acceptor = listener.impl().acceptor;
  auto strand = asio::make_strand(acceptor.get_executor());
  auto st = std::make_shared<ServeState>(strand, std::move(acceptor), transport, std::move(handler));
  PoolOwner owner(st->table, connection_threads());
  auto served = co_await asio::co_spawn(strand, serve_loop(st, std::move(service), shutdown.shared(), owner.pool()),
                                        asio::use_awaitable);
  co_return served;
}

asio::awaitable<Status<std::string>> serve_http(TcpListener listener, std::shared_ptr<const HttpService> service,
                                                ShutdownSignal shutdown, TransportOptions transport) {
  co_return co_await serve_connections(std::move(listener), std::move(service), std::move(shutdown), transport,
                                       ConnectionHandler{run_session, refuse_connection, refuse_connection_now});
}

}  // namespace norvix
