/*
 * Forwards each download log line to the base logger's function for its level, under one fixed
 * target, so callers pass only level and text.
 */
#include "downloads/download_log.h"

#include "base/log.h"

namespace norvix {

void download_log(DownloadLogLevel level, std::string_view message) {
  constexpr std::string_view kTarget = "tarvel::commands::download";
  switch (level) {
    case DownloadLogLevel::Error:
      log::error(kTarget, message);
      break;
    case DownloadLogLevel::Warn:
      log::warn(kTarget, message);
      break;
    case DownloadLogLevel::Info:
      log::info(kTarget, message);
      break;
  }
}

}  // namespace norvix
