#include "platform/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

namespace norvix::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempInfix = ".tmp-";

std::string errno_text(int err) { return std::strerror(err); }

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

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& target) {
  const std::string prefix = target.filename().string() + std::string(kTempInfix);
  std::error_code ec;
  fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
  if (ec) return 0;
  const auto now = fs::file_time_type::clock::now();
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const pid_t owner = temp_owner(std::string_view(name).substr(prefix.size()));
    if (owner <= 0) continue;  // not a name this program makes
    std::error_code stat_ec;
    if (!it->is_regular_file(stat_ec) || stat_ec) continue;
    const auto written = it->last_write_time(stat_ec);
    if (stat_ec) continue;
    if (!process_is_gone(owner) && now - written < kStaleTempAge) continue;
    if (fs::remove(it->path(), stat_ec)) ++removed;
  }
  return removed;
}

Status<std::string> replace_file(const fs::path& target, std::string_view content, mode_t mode) {
  remove_stale_temp_files(target);
  std::random_device rd;
  fs::path tmp = target;
  tmp += std::string(kTempInfix) + std::to_string(::getpid()) + "-" + std::to_string(rd());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Err{errno_text(errno) + ": " + tmp.string()};
  const auto fail = [&](int err, const fs::path& about, bool open) -> Status<std::string> {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return Err{errno_text(err) + ": " + about.string()};
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, tmp, true);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno, tmp, true);
  if (::close(fd) != 0) return fail(errno, tmp, false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno, target, false);
  return {};
}

}  // namespace norvix::platform
