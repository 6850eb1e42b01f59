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

// The whole entry routine; answers the process exit status.
int run_entry(int argc, char** argv);

}  // namespace norvix
