// The desktop window: runs the window event loop until the application exits.
//
// Called once by the entry routine on the main thread (the event loop needs
// it); answers the process exit status. The program reaches it through the
// window module's exported entry `norvix_window_main` (same signature).
#pragma once

namespace norvix {

int run_gui(int argc, char** argv);

}  // namespace norvix
