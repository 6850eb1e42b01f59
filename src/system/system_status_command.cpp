/*
 * Runs the sampler behind a log line and converts a standard exception into an error value instead
 * of letting it propagate.
 */
#include "system/system_status_command.h"

#include <exception>

#include "base/log.h"

namespace norvix {

Result<SystemStatus> get_system_status(const SystemSource& source) {
  log::debug("tarvel::commands::common", "get_system_status: taking a live sample");
  try {
    return sample_system_status(source);
  } catch (const std::exception& e) {
    return Err{AppError::internal(e.what())};
  }
}

}  // namespace norvix
