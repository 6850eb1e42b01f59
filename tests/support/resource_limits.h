// Process limits lowered for the length of a test scope: a file-size limit
// that the next write past it breaks, as a user's quota or `ulimit -f` does.
// Affects every thread of the test process while it lives; one at a time.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace norvix::test {

// Lowers RLIMIT_FSIZE to `bytes` and ignores SIGXFSZ, so a write that would
// grow a file past the limit fails with EFBIG; both come back on destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction saved_action_{};
};

}  // namespace norvix::test
