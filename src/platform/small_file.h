// Reading the small files the program looks at on start or for a command
// (settings, caches, remembered checks, user-dirs.dirs, manifests, /proc).
//
// Only a regular file is read: a FIFO, a device, a socket or a folder in its
// place counts as absent and is never waited on (the file is opened without
// blocking and checked before a byte is read). The size is bounded while
// reading, so a file that grows meanwhile cannot exceed it either.
// Blocking on disk I/O only; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace norvix::platform {

enum class SmallFileFault {
  Missing,     // no such file (or a component of its path is missing)
  NotRegular,  // a FIFO, device, socket or folder
  TooLarge,    // more than the bound
  Unreadable,  // any other failure to open or read
};

struct SmallFileError {
  SmallFileFault fault;
  std::string message;  // the system's reason, or the fault in words
};

// The bound for the system's own small files (/proc, /sys, /etc/os-release),
// far above /proc/cpuinfo of a many-core machine.
inline constexpr std::size_t kMaxSystemFileBytes = 8u << 20;

// The whole file, at most `max_bytes` long.
Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same, with every failure as nullopt (absent).
std::optional<std::string> read_small_file_or_none(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace norvix::platform
