// Process entry: logging set-up, the memory budget, and the choice of front end.
//
// Called once from main() on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvix {

enum class FrontEnd { Gui, Cli, Tui };

// `args` holds every process argument, the program path first. Any argument
// (the program path included) equal to "--tui" or "-t" picks the terminal UI;
// otherwise two or more arguments pick the command line; otherwise the GUI.
FrontEnd choose_front_end(const std::vector<std::string>& args);

// Runs the desktop window's front end; answers the process exit status.
using GuiFrontEnd = int (*)(int argc, char** argv);

// The whole entry routine; answers the process exit status. The GUI front end
// is passed in so that the entry routine itself never depends on the window
// toolkit (the program passes the loader of its window module).
int run_entry(int argc, char** argv, GuiFrontEnd run_gui);

}  // namespace norvix
