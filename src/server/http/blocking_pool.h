// Running blocking work from a connection coroutine: the work runs on a
// process-wide thread pool and the coroutine resumes on its own executor
// afterwards, so no connection thread blocks. The job runs inside the
// caller's innermost log span (a request's span).
//
// Blocking work comes in four kinds, each on its own pool, so that one kind
// never waits for another's threads:
//
//   run_blocking(fn)       short work every answer needs: the key check, the
//                          store (SQLite), the key routes, small reads.
//   run_long(fn)           work that holds a thread for as long as a
//                          generation, a worker exchange, a child's stop, a
//                          lookup over the network or a walk of a folder tree.
//   run_for_body(req, fn)  CPU work over a large request body (parse,
//                          conversion, estimate; free_on_body_pool). At most
//                          kBodyWorkers such jobs run at once; the others wait
//                          in arrival order, each for kBodyWorkWait at most
//                          and no longer than its client stays.
//   run_for_answer(req, fn) the answer built from what a worker gave for a
//                          large body: on a pool that builds nothing else, so
//                          it waits neither for a body place nor behind the
//                          generations and streams that fill the long pool,
//                          and a generated answer is never lost or held back.
//
//   auto keys = co_await run_blocking([&] { return manager.list_keys(); });
//
// The pools live for the whole process; safe from any coroutine.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "server/http/async_semaphore.h"
#include "server/http/http_message.h"

namespace norvix {

// The pool of short work (see above).
boost::asio::thread_pool& blocking_pool();
// The pool of work that holds a thread for long (see above).
boost::asio::thread_pool& long_pool();

namespace blocking_detail {

boost::asio::thread_pool& body_pool();
// The places of the body pool: one per thread.
const std::shared_ptr<AsyncSemaphore>& body_places();
boost::asio::thread_pool& answer_pool();

template <class F>
Awaitable<std::invoke_result_t<F&>> run_on(boost::asio::thread_pool& pool, F fn) {
  namespace asio = boost::asio;
  auto home = co_await asio::this_coro::executor;
  const log::Span span = log::Span::current();
  co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    {
      log::SpanScope scope(span);
      fn();
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  } else {
    auto result = [&] {
      log::SpanScope scope(span);
      return fn();
    }();
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    co_return result;
  }
}

}  // namespace blocking_detail

template <class F>
Awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return blocking_detail::run_on(blocking_pool(), std::move(fn));
}

template <class F>
Awaitable<std::invoke_result_t<F&>> run_long(F fn) {
  return blocking_detail::run_on(long_pool(), std::move(fn));
}

// A request body this large or larger is worked on (parsed, converted,
// decoded, freed) on the body pool rather than on its connection's thread,
// whose other connections would wait meanwhile.
inline constexpr std::size_t kBlockingBodyBytes = 64 * 1024;
// How many jobs over large bodies run at once (the body pool's threads).
std::size_t body_workers();
// How many jobs over large bodies wait for their place now.
std::size_t body_work_waiting();
// The longest a job over a large body waits for its place, as long as the
// body itself may take to arrive (the default body read time-out). Past it
// the request is answered 503 (BodyWorkBusy).
inline constexpr std::chrono::seconds kBodyWorkWait{60};

// Thrown by run_body_work when its job found no place within kBodyWorkWait;
// the HTTP layer answers it 503.
class BodyWorkBusy : public std::runtime_error {
 public:
  BodyWorkBusy() : std::runtime_error("too many large requests are being worked on; try again later") {}
};

// Runs `fn`, CPU work over a large body, on the body pool once it has a
// place there. A cancelled wait (the client left) throws operation_aborted
// and `fn` never runs; a wait past kBodyWorkWait throws BodyWorkBusy.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_body_work(F fn) {
  AsyncSemaphore::AcquireStatus status{};
  const auto deadline = AsyncSemaphore::Clock::now() + kBodyWorkWait;
  auto place = co_await blocking_detail::body_places()->acquire(1, deadline, &status);
  if (!place) {
    if (status == AsyncSemaphore::AcquireStatus::TimedOut) throw BodyWorkBusy();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return co_await blocking_detail::run_on(blocking_detail::body_pool(), std::move(fn));
}

// Runs `fn`, CPU work over the request's body, on the body pool when the
// body is that large, else here.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_for_body(const HttpRequest& req, F fn) {
  if (req.body.size() >= kBlockingBodyBytes) co_return co_await run_body_work(std::move(fn));
  co_return fn();
}

// Runs `fn`, which builds the answer to a request from what its worker gave
// (with the request's large texts, such as an echoed prompt), on the answer
// pool when the body is that large, else here. Only such answers run there,
// each a bounded piece of CPU work, and admission bounds how many requests
// reach this step: an answer the worker gave waits for no place on the body
// pool and for no long-pool thread, which streams and other generations may
// hold for minutes, so it is neither thrown away nor held back.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_for_answer(const HttpRequest& req, F fn) {
  if (req.body.size() >= kBlockingBodyBytes) {
    co_return co_await blocking_detail::run_on(blocking_detail::answer_pool(), std::move(fn));
  }
  co_return fn();
}

// Hands `value`, built from a large body, to the body pool to be freed there:
// freeing millions of small parts takes about as long as building them. Does
// not wait.
template <class T>
void free_on_body_pool(T&& value) {
  auto gone = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
  boost::asio::post(blocking_detail::body_pool(), [gone]() mutable { gone.reset(); });
}

// Frees a handler's value built from the request's body on the body pool when
// the body is large (free_on_body_pool), else where it ends. Declare it after
// the value.
template <class T>
class FreedWithBody {
 public:
  FreedWithBody(const HttpRequest& req, T& value) : value_(req.body.size() >= kBlockingBodyBytes ? &value : nullptr) {}
  ~FreedWithBody() {
    if (value_ != nullptr) free_on_body_pool(std::move(*value_));
  }
  FreedWithBody(const FreedWithBody&) = delete;
  FreedWithBody& operator=(const FreedWithBody&) = delete;

 private:
  T* value_;
};

}  // namespace norvix
