#include "base/log_writer.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

// The open log file and the bytes it holds. Used by the writer thread only.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}
  ~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the file; the error number when it cannot be opened.
  int open() {
    fd_ = open_file();
    if (fd_ < 0) return errno;
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size_ >= max_bytes_) rotate();
    return 0;
  }

  void write_line(std::string_view line) {
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    if (write_all(line) || errno != EFBIG || size_ == 0) return;
    // The file-size limit: the line starts the next file (once; a fresh file
    // the limit still refuses drops it).
    rotate();
    (void)write_all(line);
  }

 private:
  int open_file() const { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }

  bool write_all(std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      size_ += static_cast<std::uint64_t>(n);
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // A rename or an open that fails keeps the current file; the count starts
  // over, so the next attempt comes after another max_bytes, not every line.
  void rotate() {
    size_ = 0;
    std::filesystem::path previous = path_;
    previous += ".1";
    if (::rename(path_.c_str(), previous.c_str()) != 0) return;
    const int fresh = open_file();
    if (fresh < 0) return;
    ::close(fd_);
    fd_ = fresh;
  }

  const std::filesystem::path path_;
  const std::uint64_t max_bytes_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace

std::optional<BackgroundWriter::Sink> rotating_file_sink(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                         std::string* error) {
  auto file = std::make_shared<RotatingFile>(path, max_bytes);
  if (const int err = file->open(); err != 0) {
    if (error != nullptr) *error = std::strerror(err);
    return std::nullopt;
  }
  return BackgroundWriter::Sink([file](std::string_view line) { file->write_line(line); });
}

}  // namespace norvix::log
