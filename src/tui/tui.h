// The full-screen terminal UI: five tabs of simulated figures and fixed
// texts, driven by the keyboard.
//
// Called once by the entry routine on the main thread; it runs the whole UI
// on that thread (ncurses is not thread-safe) and returns when the user quits
// (success) or the terminal fails (the error text). An ending signal
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT) restores the terminal and then ends the
// process by that signal.
#pragma once

#include <string>

#include "base/result.h"

namespace norvix {

Result<void, std::string> run_tui();

}  // namespace norvix
