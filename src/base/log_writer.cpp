#include "base/log_writer.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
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
    if (queue_.size() + kept_back_ >= capacity_) {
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
  std::deque<std::string> batch;  // lines kept back by the sink, then the newer ones
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(mu_);
      // Lines kept back are tried again after one pause, not sooner.
      cv_.wait_for(lock, kPollInterval,
                   [&] { return stopping_ || (batch.empty() && queue_.size() >= kWakeAt); });
      stopping = stopping_;
      for (std::string& line : queue_) batch.push_back(std::move(line));
      queue_.clear();
      // Lines taken out of the queue still count against the capacity until
      // the sink is done with them.
      kept_back_ = batch.size();
      if (batch.empty()) {
        if (stopping) return;  // drained
        continue;
      }
    }
    // The sink runs without the lock, so a slow disk never holds up
    // producers; the room it makes is given back every kWakeAt lines.
    std::size_t done = 0;
    while (!batch.empty() && sink_(batch.front())) {
      batch.pop_front();
      if (++done % kWakeAt == 0) {
        std::lock_guard lock(mu_);
        kept_back_ = batch.size();
      }
    }
    if (stopping && !batch.empty()) {
      dropped_.fetch_add(batch.size(), std::memory_order_relaxed);
      batch.clear();
    }
    std::lock_guard lock(mu_);
    kept_back_ = batch.size();
  }
}

namespace {

// An exclusive flock on the log's folder for the life of the guard: every
// process writing the log holds it for each line, so a rotation never runs
// while another process writes, and nobody writes into a file that was just
// renamed. The lock is waited for at most kLogFolderLockWait (`held` tells).
// Without the folder (it cannot be opened) there is no lock to wait for.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kLogFolderLockWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      const int err = errno;
      if (err == EINTR) continue;
      // Another failure than a held lock (none is expected) writes without
      // it, as without a folder.
      if (err != EWOULDBLOCK || std::chrono::steady_clock::now() + pause > deadline) {
        held_ = err != EWOULDBLOCK;
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = true;
};

// The open log file. Other processes may append to the same path and rotate
// it, so sizes are always the file's real size, and the file is opened again
// whenever the path no longer names the one held. Used by the writer thread
// only.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}
  ~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the file; the error number when it cannot be opened.
  int open() {
    const auto folder = path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path();
    folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FolderLock lock(folder_fd_);
    fd_ = open_file();
    if (fd_ < 0) return errno;
    // Without the lock the first line rotates a file that is too large.
    if (lock.held() && size() >= bound()) rotate();
    return 0;
  }

  // false when the folder lock stayed held elsewhere: nothing was written.
  bool write_line(std::string_view line) {
    FolderLock lock(folder_fd_);
    if (!lock.held()) return false;
    follow_path();
    const std::uint64_t start = size();
    if (start > 0 && start + line.size() > bound()) {
      rotate();
      (void)append(line);
      return true;
    }
    if (append(line) || errno != EFBIG || start == 0) return true;
    // The file-size limit came first after all (it was lowered, or the file
    // grew past what it reported): the line starts the next file (once; a
    // fresh file the limit still refuses drops it).
    rotate();
    (void)append(line);
    return true;
  }

 private:
  int open_file() const { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }

  // The bytes the file holds now, written by any process.
  std::uint64_t size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  // The size bound, or the process's file-size limit when that is lower.
  std::uint64_t bound() const {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      return std::min<std::uint64_t>(max_bytes_, limit.rlim_cur);
    }
    return max_bytes_;
  }

  // Another process rotated (or removed) the file: continue in the file the
  // path names now. A file that cannot be opened keeps the old one.
  void follow_path() {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return;
    }
    const int fresh = open_file();
    if (fresh < 0) return;
    ::close(fd_);
    fd_ = fresh;
  }

  // Appends the whole line. A write the file-size limit cuts short is taken
  // back (nobody else writes while the folder lock is held), so the file
  // never ends in half a line; the error number stays that of the failure.
  bool append(std::string_view line) {
    const std::uint64_t start = size();
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        if (done > 0) (void)::ftruncate(fd_, static_cast<off_t>(start));
        errno = err;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Renames the file to "<path>.1" (replacing an older one) and starts a
  // fresh one. A rename or an open that fails keeps the current file.
  void rotate() {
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
  int folder_fd_ = -1;
};

}  // namespace

std::optional<BackgroundWriter::Sink> rotating_file_sink(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                         std::string* error) {
  auto file = std::make_shared<RotatingFile>(path, max_bytes);
  if (const int err = file->open(); err != 0) {
    if (error != nullptr) *error = std::strerror(err);
    return std::nullopt;
  }
  return BackgroundWriter::Sink([file](std::string_view line) { return file->write_line(line); });
}

}  // namespace norvix::log
