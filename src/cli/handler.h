// cli_handler: runs the one parsed command against the context and prints its
// result on `out`. A failure is returned as its display text.
// Runs on the command-line thread; handlers hold no state of their own.
#pragma once

#include <ostream>
#include <string>

#include "base/result.h"
#include "cli/command.h"
#include "cli/context.h"

namespace norvix::cli {

Status<std::string> cli_handler(const Command& command, CliContext& context, std::ostream& out);

}  // namespace norvix::cli
