// Running blocking work (SQLite, disk, key manager calls) from a connection
// coroutine: the work runs on a process-wide thread pool and the coroutine
// resumes on its own executor afterwards, so no connection thread blocks.
// The job runs inside the caller's innermost log span (a request's span).
//
//   auto keys = co_await run_blocking([&] { return manager.list_keys(); });
//
// The pool lives for the whole process; safe from any coroutine.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "server/http/http_message.h"

namespace norvix {

boost::asio::thread_pool& blocking_pool();

template <class F>
Awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  namespace asio = boost::asio;
  auto home = co_await asio::this_coro::executor;
  const log::Span span = log::Span::current();
  co_await asio::post(asio::bind_executor(blocking_pool(), asio::use_awaitable));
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

// A request body this large or larger is worked on (parsed, converted,
// decoded) on the blocking pool rather than on its connection's thread, whose
// other connections would wait meanwhile.
inline constexpr std::size_t kBlockingBodyBytes = 64 * 1024;

// Runs `fn`, CPU work over the request's body, on the blocking pool when the
// body is that large, else here.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_for_body(const HttpRequest& req, F fn) {
  if (req.body.size() >= kBlockingBodyBytes) co_return co_await run_blocking(std::move(fn));
  co_return fn();
}

}  // namespace norvix
