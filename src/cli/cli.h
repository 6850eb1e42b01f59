// The `vesm` command line: parses the arguments and runs one request.
//
// Called once by the entry routine on the main thread; answers the process
// exit status.
#pragma once

namespace norvix {

int run_cli(int argc, char** argv);

}  // namespace norvix
