// Logging of the desktop launch: the log file in the platform's log directory
// plus standard error. Called once by the entry routine; not thread-safe.
#pragma once

#include "base/log_setup.h"

namespace norvix::log {

// The log file ("norvix.log", created 0600 with its parents) plus standard
// error. When the directory or the file cannot be made, says so on standard
// error and falls back to console logging.
[[nodiscard]] LogGuard init_gui_logging();

}  // namespace norvix::log
