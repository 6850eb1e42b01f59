// Log lines of the download area (target "tarvel::commands::download").
// Safe from any thread.
#pragma once

#include <string_view>

namespace norvix {

enum class DownloadLogLevel { Error, Warn, Info };

void download_log(DownloadLogLevel level, std::string_view message);

}  // namespace norvix
