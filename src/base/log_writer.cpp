#include "base/log_writer.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include <unistd.h>

namespace norvix::log {
namespace {

constexpr std::size_t kWakeAt = 256;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

}  // namespace

BackgroundWriter::BackgroundWriter(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity) {
  thread_ = std::thread([this] { run(); });
}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

bool BackgroundWriter::push(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queue_.push_back(std::move(line));
    wake = queue_.size() == kWakeAt;
  }
  // The writer also wakes on its own every kPollInterval; waking it for each
  // line would cost the caller a system call.
  if (wake) cv_.notify_one();
  return true;
}

void BackgroundWriter::run() {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kPollInterval, [this] { return stopping_ || queue_.size() >= kWakeAt; });
      if (queue_.empty()) {
        if (stopping_) return;  // drained
        continue;
      }
      batch.swap(queue_);
    }
    // The sink runs without the lock, so a slow disk never holds up producers.
    for (const std::string& line : batch) sink_(line);
    batch.clear();
  }
}

BackgroundWriter::Sink fd_sink(int fd) {
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return [owned](std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(*owned, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  };
}

}  // namespace norvix::log
