// Reading a stream of the shared stream batch to its end, for the engine
// tests. Single-threaded test use.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "inference/resident_stream_batch.h"

namespace norvix::test {

// The stream's error, or its whole text once it ended well.
inline boost::asio::awaitable<std::string> read_to_end(BatchedStream& stream) {
  std::string text;
  for (;;) {
    auto got = co_await stream.next(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    text += got.text;
    if (got.ended) co_return got.error.value_or(text);
  }
}

// A stream opened for `input` on the shared stream batch and read to its end.
inline std::string batched_stream_end(const IpcChatInput& input) {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  std::string end;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto stream = open_batched_stream(input, io.get_executor(), blocking.get_executor());
        end = co_await read_to_end(*stream);
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(60));
  blocking.join();
  return end;
}

}  // namespace norvix::test
