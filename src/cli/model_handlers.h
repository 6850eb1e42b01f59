// The `model` group of the command line: list, load, unload, remove and info
// on this process's engine and the shared models library. Download and search
// report what this build lacks. Runs on the command-line thread.
#pragma once

#include <ostream>
#include <string>

#include "base/result.h"
#include "cli/command.h"
#include "cli/context.h"
#include "cli/model_views.h"
#include "engine/model_metadata.h"

namespace norvix::cli {

Status<std::string> run_model_command(const ModelCommand& command, CliContext& context, std::ostream& out);

ModelRow model_row(const ModelMetadata& m);

}  // namespace norvix::cli
