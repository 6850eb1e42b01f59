// Drawing one frame of the terminal UI from its state (render_tui), and the
// layout pieces it is made of: bordered blocks with titles, gauges, lines of
// styled text.
//
// Every size of surface, 1×1 included, is drawn without writing outside it:
// parts that do not fit shrink or are left out. Pure apart from the surface.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tui/surface.h"
#include "tui/tui_app.h"

namespace norvix::tui {

// Whole percentage 0..100 of a ratio (0 for anything not a finite positive number).
int gauge_percent(double ratio);

// Fixed-point text with `decimals` digits after the point, whatever the locale.
std::string fixed_text(double value, int decimals);

// The footer line: the demonstration mark, status, memory, CPU, seconds since
// start, key hints.
std::string footer_text(const TuiApp& app, std::chrono::steady_clock::time_point now);

void render_tui(const TuiApp& app, Surface& surface, std::chrono::steady_clock::time_point now);

}  // namespace norvix::tui
