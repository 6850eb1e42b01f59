#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace norvix::platform {
namespace {

SmallFileError fault_of(int err) {
  const SmallFileFault fault = err == ENOENT || err == ENOTDIR ? SmallFileFault::Missing : SmallFileFault::Unreadable;
  return {fault, std::error_code(err, std::generic_category()).message()};
}

SmallFileError not_regular() { return {SmallFileFault::NotRegular, "not a regular file"}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Checked before opening too: opening some devices has effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{fault_of(errno)};
  if (!S_ISREG(st.st_mode)) return Err{not_regular()};
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Err{fault_of(errno)};
  // The name may have been replaced between the two looks: trust the open file.
  if (::fstat(fd.get(), &st) != 0) return Err{fault_of(errno)};
  if (!S_ISREG(st.st_mode)) return Err{not_regular()};
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return Err{SmallFileError{SmallFileFault::TooLarge, "file too large"}};
  // The size from fstat is only a hint (files under /proc report 0).
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{fault_of(errno)};
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Err{SmallFileError{SmallFileFault::TooLarge, "file too large"}};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> read_small_file_or_none(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_small_file(path, max_bytes);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

}  // namespace norvix::platform
