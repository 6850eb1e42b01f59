// The `vesm` command line: parses the arguments, builds the command-line
// context on the shared data directory and runs one command.
//
// Called once by the entry routine on the main thread; returns the process
// exit status (0 done, 1 failed, 2 argument error).
#pragma once

namespace norvix {

int run_cli(int argc, char** argv);

}  // namespace norvix
