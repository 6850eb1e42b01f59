// BackgroundWriter: a dedicated thread that takes lines from a bounded queue
// and hands them to a sink (the log file).
//
// Producers on any thread call push(); it never waits for the sink: when the
// writer already holds `capacity` lines (queued, or taken for the sink and
// not yet written) the new line is dropped and counted. A line the sink cannot take yet (the log
// folder's lock is held elsewhere) is kept, with every line after it, and
// tried again after a pause. The writer owns its thread; destruction writes
// what is queued, then joins; lines the sink still refuses then are dropped
// and counted, so a stop waits at most one refusal of the sink.
// The log file's sink (rotating_file_sink) keeps the file under a size bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace norvix::log {

inline constexpr std::size_t kLogQueueCapacity = 128000;

class BackgroundWriter {
 public:
  // Receives one line (with its line break) at a time, on the writer thread;
  // true when the line is done with, false to be handed the line again later.
  using Sink = std::function<bool(std::string_view)>;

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
  std::size_t kept_back_ = 0;  // lines taken out of the queue that the sink has not yet taken
  bool stopping_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

// The log file is kept under this size, beside one previous file.
inline constexpr std::uint64_t kLogFileMaxBytes = 16u << 20;
// Longest wait of one line for the log folder's lock that another process holds.
inline constexpr std::chrono::milliseconds kLogFolderLockWait{1000};

// A sink that appends lines to the file at `path` (created 0600), retrying
// short writes. Several processes may append to one path: each line is
// written under an exclusive flock on the file's folder (a line that waits
// kLogFolderLockWait for it is refused, to be handed again), the size checked is
// the file's real size, and a path that names another file than the one held
// (another process rotated it) is opened again first. Before a line that would
// carry the file past `max_bytes` (or past the process's file-size limit, when
// that is lower), and at once when it is already that large, the file is
// renamed to "<path>.1" (replacing an older one) and a fresh file started.
// A line the limit still cuts short is taken back, never left half-written,
// and goes to a fresh file. Other write errors drop the line. Nullopt with the
// system's error text when the file cannot be opened. The file closes with
// the last copy of the sink.
std::optional<BackgroundWriter::Sink> rotating_file_sink(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                         std::string* error);

}  // namespace norvix::log
