#include "cli/cli.h"

#include <iostream>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "cli/context.h"

namespace norvix {

int run_cli(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  cli::ParseOutcome parsed = cli::parse_cli_args(args);
  std::cout << parsed.out << std::flush;
  std::cerr << parsed.err << std::flush;
  if (!parsed.cli) return parsed.exit_code;
  const int status = cli::run_cli_command(*parsed.cli, std::cout);
  std::cout.flush();
  return status;
}

}  // namespace norvix
