// Whether what a command wrote reached its reader: the last step of every
// command, and the step after which a new secret counts as handed over.
// Header-only; the command-line thread.
#pragma once

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace norvix::cli {

// Flushes `out`: nullopt when everything written to it went out, otherwise
// why not (a full disk, a reader that closed its end of the pipe, ...).
inline std::optional<std::string> unwritten_output(std::ostream& out) {
  errno = 0;
  out.flush();
  if (out) return std::nullopt;
  const int cause = errno;
  return std::string("标准输出写入失败") + (cause != 0 ? ": " + std::string(std::strerror(cause)) : std::string());
}

}  // namespace norvix::cli
