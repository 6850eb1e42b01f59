/*
 * Keeps the lock and the resume validator of a download in hidden sibling files, whose paths all
 * come from beside(). The lock is an flock held from a successful try_lock until unlock or
 * destruction; the validator is two text lines that save_validator writes and load_validator reads
 * back. The validator functions and remove_partial do not take the lock themselves.
 */
#include "downloads/partial_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/small_file.h"

namespace norvix {
namespace {

namespace fs = std::filesystem;

fs::path beside(const fs::path& file, const char* suffix) {
  return file.parent_path() / ("." + file.filename().string() + suffix);
}

}  // namespace

PartialFileLock::~PartialFileLock() { unlock(); }

Result<bool, std::string> PartialFileLock::try_lock(const fs::path& file) {
  // Gives up a lock this object still holds, so fd_ never has to own two descriptors.
  unlock();
  fs::path path = beside(file, ".norvix-lock");
  auto failure = [&](int err) { return Err{path.string() + ": " + std::strerror(err)}; };
  // The holder removes the lock file when it is done; a lock taken on a file
  // that was removed meanwhile is worthless, so check the path still names it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return failure(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return false;
      return failure(err);
    }
    struct stat by_fd {}, by_path {};
    // Inode and device together identify a file. A mismatch or a vanished path means the lock sits
    // on an unlinked file, so the next attempt opens or creates the current one.
    if (::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 && by_fd.st_ino == by_path.st_ino &&
        by_fd.st_dev == by_path.st_dev) {
      fd_ = fd;
      lock_path_ = path;
      return true;
    }
    ::close(fd);
  }
  // Other holders keep replacing the file: it is in use.
  return false;
}

// The name is unlinked while the lock is still held. Closing first would let another process lock
// the file and then lose its name to this unlink.
void PartialFileLock::unlock() {
  if (fd_ < 0) return;
  ::unlink(lock_path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

std::optional<ResumeValidator> validator_from_headers(const std::string* etag, const std::string* last_modified) {
  // rfind from position 0 tests only the prefix: W/"a" falls through to the date, while "a" is
  // kept with its quotes.
  if (etag && !etag->empty() && etag->rfind("W/", 0) != 0) return ResumeValidator{ResumeValidator::Kind::ETag, *etag};
  if (last_modified && !last_modified->empty()) {
    return ResumeValidator{ResumeValidator::Kind::LastModified, *last_modified};
  }
  return std::nullopt;
}

fs::path partial_validator_path(const fs::path& file) { return beside(file, ".norvix-validator"); }

std::optional<ResumeValidator> load_validator(const fs::path& file) {
  // Two short lines: the kind and an ETag or date the server sent.
  constexpr std::size_t kMaxValidatorBytes = 16u << 10;
  const auto text = platform::read_small_file_or_none(beside(file, ".norvix-validator"), kMaxValidatorBytes);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string kind, value;
  // A file cut off before its value counts as no validator.
  if (!std::getline(in, kind) || !std::getline(in, value) || value.empty()) return std::nullopt;
  if (kind == "etag") return ResumeValidator{ResumeValidator::Kind::ETag, value};
  if (kind == "last-modified") return ResumeValidator{ResumeValidator::Kind::LastModified, value};
  return std::nullopt;
}

void save_validator(const fs::path& file, const std::optional<ResumeValidator>& v) {
  fs::path path = beside(file, ".norvix-validator");
  std::error_code ec;
  if (!v) {
    fs::remove(path, ec);
    return;
  }
  std::ofstream out(path, std::ios::trunc);
  out << (v->kind == ResumeValidator::Kind::ETag ? "etag" : "last-modified") << '\n' << v->value << '\n';
}

// The data goes first: if this stops halfway, a leftover validator still marks the download as
// unfinished.
void remove_partial(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(beside(file, ".norvix-validator"), ec);
}

}  // namespace norvix
