/*
 * These tests check how text deltas travel from a blocking producer, which pushes into a sink, to
 * a coroutine that awaits them one by one. They cover order, the end of the stream, an error item,
 * the producer's stop once the reader is gone, and the race between a delta and a keep-alive. An
 * empty optional from next() marks the end. A stream made from a producer has to be dropped while
 * the io_context it was read on still exists, so the coroutines drop it themselves.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/chat_stream.h"
#include "server/inference_backend.h"

namespace norvix {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Runs a coroutine to completion on a fresh io_context and returns its result.
template <class T>
T run_coro(asio::awaitable<T> coro) {
  asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr error;
  // When the coroutine throws, v is only a default-constructed T, so the error is checked before
  // the result is handed out.
  asio::co_spawn(ioc, std::move(coro), [&](std::exception_ptr e, T v) {
    error = e;
    out = std::move(v);
  });
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

TEST(DeltaStreamTest, DeliversItemsInOrderThenEnds) {
  auto stream = make_blocking_delta_stream([](const std::function<bool(TextDelta)>& sink) {
    for (int i = 0; i < 300; ++i) sink(TextDelta{false, std::to_string(i)});
  });
  auto got = run_coro([&]() -> asio::awaitable<std::string> {
    // The destructor drops the stream on each way out of the coroutine, the time-out included,
    // while the context inside run_coro is still alive.
    struct Drop {
      std::unique_ptr<TextDeltaStream>& s;
      ~Drop() { s.reset(); }
    } drop{stream};
    std::string all;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
      timer.expires_after(std::chrono::seconds(30));
      // The first wait to finish cancels the other: index 0 holds the item, index 1 means the
      // timer won. The 30 seconds are set again for each item, so they bound one wait, not the
      // whole run.
      auto raced = co_await (stream->next() || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 1) co_return std::string("timed out");
      auto item = std::get<0>(std::move(raced));
      if (!item) break;
      all += item->text + ",";
    }
    co_return all;
  }());
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(got, expected);
}

TEST(DeltaStreamTest, ErrorItemIsTheLastAndDroppingStopsTheProducer) {
  // Atomic because the producer sets it while the test's thread polls it.
  std::atomic<bool> refused{false};
  auto stream = make_blocking_delta_stream([&](const std::function<bool(TextDelta)>& sink) {
    sink(TextDelta{true, "worker_load|bad"});
    for (int i = 0; i < 100000; ++i) {
      if (!sink(TextDelta{false, "x"})) {
        refused = true;
        return;
      }
    }
  });
  // The stream's channel belongs to the context, which must outlive it.
  asio::io_context ioc;
  std::optional<TextDelta> first;
  bool ended = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    first = co_await stream->next();
    // The stream must end here although the producer still offers up to 100000 items after the
    // error.
    ended = !(co_await stream->next());
    stream.reset();
  }, asio::detached);
  ioc.run();
  ASSERT_TRUE(first && first->is_error);
  EXPECT_EQ(first->text, "worker_load|bad");
  EXPECT_TRUE(ended);
  // Dropping the stream does not have to stop the producer at once, so the test polls for up to 5
  // seconds, 500 times 10 ms.
  for (int i = 0; i < 500 && !refused; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(refused);
}

// Items that become ready at given instants. Like a channel, an item is
// taken only by a wait that completed: a wait cancelled before it completed
// leaves the item for the next call.
class ScheduledStream final : public TextDeltaStream {
 public:
  explicit ScheduledStream(std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> items)
      : items_(std::move(items)) {}
  asio::awaitable<std::optional<TextDelta>> next() override {
    if (taken_ == items_.size()) co_return std::nullopt;
    asio::steady_timer ready(co_await asio::this_coro::executor, items_[taken_].first);
    co_await ready.async_wait(asio::use_awaitable);
    // The index moves only after the wait has completed. A cancelled wait throws out of the
    // co_await above, so taken_ still points at the same item.
    co_return TextDelta{false, items_[taken_++].second};
  }

 private:
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> items_;
  std::size_t taken_ = 0;
};

TEST(DeltaStreamTest, KeepAliveNeverSwallowsADeltaReadyInTheSameTurn) {
  // Every keep-alive moment has passed before each item's, so both waits
  // complete in the same turn with the keep-alive first.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> items;
  // Items are due from 100 ms to 81 ms before start, and the keep-alive at 200 ms before it.
  for (int i = 0; i < 20; ++i) items.emplace_back(start - std::chrono::milliseconds(100 - i), "d" + std::to_string(i));
  ScheduledStream stream(items);
  const auto got = run_coro([&]() -> asio::awaitable<std::string> {
    std::string seen;
    // The bound turns an endless run of keep-alives into a failed comparison instead of a hang.
    for (int turn = 0; turn < 1000; ++turn) {
      auto next = co_await next_delta_or_keep_alive(stream, start - std::chrono::milliseconds(200));
      if (next.keep_alive) continue;
      if (!next.item) break;
      seen += next.item->text + ",";
    }
    co_return seen;
  }());
  std::string expected;
  for (const auto& [at, text] : items) expected += text + ",";
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace norvix
