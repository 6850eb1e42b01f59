// The full-screen terminal UI.
//
// Called once by the entry routine on the main thread; answers the process
// exit status.
#pragma once

namespace norvix {

int run_tui(int argc, char** argv);

}  // namespace norvix
