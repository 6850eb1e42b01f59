// The desktop window's front end as the program runs it: the window code and
// its toolkit libraries (GTK, WebKitGTK and theirs) live in a module beside
// the executable that is loaded only here, so the command line and the
// terminal UI never map them.
//
// Called once by the entry routine on the main thread.
#pragma once

namespace norvix {

// The function the window module exports; same signature as run_gui.
inline constexpr char kWindowModuleEntry[] = "norvix_window_main";

// Loads the window module and runs its front end; answers the process exit
// status. A missing or unloadable module is logged with its path and answers
// 101, like any other failure to start the window.
int run_window_module(int argc, char** argv);

}  // namespace norvix
