// Installing the process-wide log dispatcher: where lines go and which pass.
//
// The entry routine installs once, before anything else logs, and keeps the
// returned guard for the life of the process. Releasing the guard writes out
// the queued file lines and uninstalls (unless a later install replaced it).
// Install from one thread at a time; logging itself is safe from any thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/log_filter.h"
#include "base/log_writer.h"

namespace norvix::log {

struct LogOutput {
  LogFilter filter = LogFilter::default_filter();
  // Human-readable lines to this stream (standard error by default); null: no console.
  std::FILE* console = stderr;
  bool color = true;
  // JSON lines appended to this file through the background writer.
  std::optional<std::filesystem::path> file;
  std::size_t queue_capacity = kLogQueueCapacity;
};

class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::uint64_t generation) : generation_(generation) {}
  ~LogGuard();
  LogGuard(LogGuard&& other) noexcept : generation_(other.generation_) { other.generation_ = 0; }
  LogGuard& operator=(LogGuard&& other) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;

 private:
  std::uint64_t generation_ = 0;
};

// Installs the outputs. Fails (installing nothing) with the error text when
// the log file cannot be opened for appending.
[[nodiscard]] std::optional<LogGuard> install_logging(LogOutput output, std::string* error = nullptr);

// True unless NO_COLOR is set to a non-empty value.
bool color_from_env();

// Standard error only, filter from VESMAR_LOG (else the default), colour from NO_COLOR.
[[nodiscard]] LogGuard init_console_logging();

// Lines the file writer dropped because its queue was full (0 without a file).
std::uint64_t dropped_file_lines();

}  // namespace norvix::log
