// The `model` group of the command line: list, download (with its wait),
// load, unload, remove, info and search on this process's engine, its
// download tasks and the shared models library. Runs on the command-line thread.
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
