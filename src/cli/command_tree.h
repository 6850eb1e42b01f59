// The `vesm` command tree: builds the parser, parses an argument list and
// turns the matches into a `Cli` value.
//
// The parser never prints or exits by itself: the outcome carries the exit
// status and the texts for standard output and standard error, so the entry
// routine decides what to write. Every argument error gives exit status 2;
// help and version give 0. Stateless; safe to call from any thread except
// that it reads VESMAR_MODEL_PATH from the environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"

namespace norvix::cli {

struct ParseOutcome {
  std::optional<Cli> cli;  // set when a command is to run
  int exit_code = 0;       // when no command runs: 0 (help, version) or 2 (argument error)
  std::string out;         // help or version text for standard output
  std::string err;         // error or group help for standard error
};

inline constexpr int kArgumentErrorStatus = 2;

// args: the arguments after the program name.
ParseOutcome parse_cli_args(const std::vector<std::string>& args);

}  // namespace norvix::cli
