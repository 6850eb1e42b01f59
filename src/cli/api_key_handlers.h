// The `api-key` group of the command line: create, list, revoke, rotate,
// delete, info and test, on the key manager of the command-line context (the
// same api_keys table the desktop program and its servers use).
// Runs on the command-line thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/api_key.h"
#include "cli/command.h"
#include "cli/context.h"

namespace norvix::cli {

Status<std::string> run_api_key_command(const ApiKeyCommand& command, CliContext& context, std::ostream& out);

// Header, 90 "-", one line per key.
void print_api_key_table(const std::vector<APIKey>& keys, std::ostream& out);

}  // namespace norvix::cli
