/*
 * Prepares the log directory, then installs file logging; failure at either step falls back to
 * console logging.
 */
#include "app/gui_logging.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/log_filter.h"
#include "platform/paths.h"

namespace norvix::log {

LogGuard init_gui_logging() {
  const std::filesystem::path dir = platform::log_directory();
  std::error_code ec;
  // An existing directory leaves `ec` clear; failures land there instead of throwing, since
  // run_entry calls this outside its try block.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "Norvix: 无法创建日志目录，仅输出到 stderr: %s\n", ec.message().c_str());
    return init_console_logging();
  }
  LogOutput out;
  out.filter = LogFilter::from_env();
  out.color = color_from_env();
  out.file = dir / platform::kLogFileName;
  std::string error;
  if (auto guard = install_logging(std::move(out), &error)) return std::move(*guard);
  // `error` carries install_logging's reason; stderr is used directly because no logger is
  // installed yet.
  std::fprintf(stderr, "Norvix: 无法打开日志文件，仅输出到 stderr: %s\n", error.c_str());
  return init_console_logging();
}

}  // namespace norvix::log
