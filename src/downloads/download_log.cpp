#include "downloads/download_log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace norvix {

// Until the process-wide logger is wired in, lines go to standard error.
void download_log(DownloadLogLevel level, std::string_view message) {
  static std::mutex mu;
  const char* name = level == DownloadLogLevel::Error ? "ERROR" : level == DownloadLogLevel::Warn ? "WARN" : "INFO";
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%s tarvel::commands::download: %.*s\n", name, static_cast<int>(message.size()),
               message.data());
}

}  // namespace norvix
