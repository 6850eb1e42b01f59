// The body of the status command shared by the window's `get_system_status`
// and the command line's `status`: announces a live sample in the log, takes
// it (blocking for the 200 ms window) and answers the record.
//
// Blocking: callers run it on a pool job, never on an async worker thread.
// Concurrent calls share nothing.
#pragma once

#include "base/result.h"
#include "system/system_status.h"

namespace norvix {

// A sample that failed (an exception) answers AppError Internal with its text.
Result<SystemStatus> get_system_status(const SystemSource& source = {});

}  // namespace norvix
