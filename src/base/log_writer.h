// BackgroundWriter: a dedicated thread that takes lines from a bounded queue
// and hands them to a sink (the log file).
//
// Producers on any thread call push(); it never waits for the sink: when the
// queue already holds `capacity` lines the new line is dropped and counted.
// The writer owns its thread; destruction writes what is queued, then joins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace norvix::log {

inline constexpr std::size_t kLogQueueCapacity = 128000;

class BackgroundWriter {
 public:
  // Receives one line (with its line break) at a time, on the writer thread.
  using Sink = std::function<void(std::string_view)>;

  BackgroundWriter(Sink sink, std::size_t capacity = kLogQueueCapacity);
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues a line; false when it was dropped because the queue is full.
  bool push(std::string line);
  // Lines dropped so far.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run();

  Sink sink_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

// A sink that appends to a file descriptor it owns (closed on destruction of
// the last copy), retrying short writes; write errors drop the line.
BackgroundWriter::Sink fd_sink(int fd);

}  // namespace norvix::log
