/*
 * Replaces a file by writing a sibling temporary and renaming it over the target. replace_file
 * runs prepare_file, which creates, fills and closes the temporary, then commit, which does the
 * rename. In between, a PreparedFile owns the temporary's name, and its done_ flag decides whether
 * destruction still has to unlink it. With Durability::Flushed, leftovers of the same target are
 * swept first, the file is synced before the rename and the folder after it.
 */
#include "platform/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

namespace norvix::platform {

namespace fs = std::filesystem;

namespace {

std::string failure(int err, const fs::path& about) { return std::string(std::strerror(err)) + ": " + about.string(); }

// The process id in "<pid>-<random>" (both decimal), or 0 when the text is
// not of that form.
pid_t temp_owner(std::string_view suffix) {
  const auto dash = suffix.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == suffix.size()) return 0;
  const auto all_digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(suffix.substr(0, dash)) || !all_digits(suffix.substr(dash + 1))) return 0;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(suffix.data(), suffix.data() + dash, pid);
  return ec == std::errc() && end == suffix.data() + dash ? pid : 0;
}

// Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
// another user, so only ESRCH counts as gone. The pid must be positive, since kill takes 0 and
// negative values as process groups.
bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A bare name such as "state.json" has an empty parent path, which cannot be opened as a folder,
// so "." stands in for it.
fs::path folder_of(const fs::path& target) {
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// Flushes the folder's entries, so a rename in it survives a crash. Best
// effort: the rename already happened, and a file system that cannot flush a
// folder (EINVAL) has nothing to flush.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// One write may take only part of the bytes: if 4 of 10 are accepted, the loop goes on with the
// other 6. Empty content succeeds without any write.
Status<std::string> write_all(int fd, std::string_view content, const fs::path& about) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress without an error is a full device.
    if (n <= 0) return Err{failure(n < 0 ? errno : ENOSPC, about)};
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& target) {
  const std::string prefix = target.filename().string() + std::string(kTempInfix);
  std::error_code ec;
  fs::directory_iterator it(folder_of(target), ec);
  if (ec) return 0;
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const pid_t owner = temp_owner(std::string_view(name).substr(prefix.size()));
    if (owner <= 0) continue;  // not a name this program makes
    // The entry itself, never what a link points to.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // A dead owner makes the entry stale at any age. With a live owner, an entry 10 minutes old
    // stays and one 61 minutes old goes.
    if (!process_is_gone(owner) && now - written < kStaleTempAge) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

PreparedFile::~PreparedFile() {
  if (!done_) ::unlink(temp_.c_str());
}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      durability_(other.durability_),
      done_(other.done_) {
  // The moved-from object must not unlink a file that now belongs to the new one.
  other.done_ = true;
}

Status<std::string> PreparedFile::commit() {
  if (done_) return Err{failure(ENOENT, temp_)};
  // Set before the rename, so that whatever the outcome the destructor leaves the name alone and a
  // second commit fails with ENOENT.
  done_ = true;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp_.c_str());
    return Err{failure(err, target_)};
  }
  if (durability_ == Durability::Flushed) sync_folder(folder_of(target_));
  return {};
}

Result<PreparedFile, std::string> prepare_file(const fs::path& target, std::string_view content, mode_t mode,
                                               Durability durability) {
  const bool flushed = durability == Durability::Flushed;
  if (flushed) remove_stale_temp_files(target);
  fs::path tmp = target;
  // Appending with += keeps the temporary in the target's folder, which rename needs since it
  // cannot cross file systems. If the name is already taken, O_EXCL makes the open fail.
  tmp += std::string(kTempInfix) + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Err{failure(errno, tmp)};
  // Constructed only after the open succeeded, so a failed open never unlinks an entry this call
  // did not create.
  PreparedFile prepared(tmp, target, durability);  // removes the file on every failure below
  auto written = write_all(fd, content, tmp);
  if (written && flushed && ::fsync(fd) != 0) written = Err{failure(errno, tmp)};
  // The descriptor is closed on every path, but a close error is reported only when no earlier one
  // is held.
  if (::close(fd) != 0 && written) written = Err{failure(errno, tmp)};
  if (!written) return Err{std::move(written).error()};
  return prepared;
}

Status<std::string> replace_file(const fs::path& target, std::string_view content, mode_t mode,
                                 Durability durability) {
  auto prepared = prepare_file(target, content, mode, durability);
  if (!prepared) return Err{std::move(prepared).error()};
  return prepared->commit();
}

}  // namespace norvix::platform
