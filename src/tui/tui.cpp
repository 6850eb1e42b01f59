#include "tui/tui.h"

#include <csignal>
#include <exception>
#include <vector>

#include "tui/render.h"
#include "tui/terminal.h"
#include "tui/tui_app.h"

namespace norvix {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTickPeriod = std::chrono::milliseconds(250);

// How the loop ended: quit, an error, or an ending signal to re-raise once the
// terminal is restored.
struct LoopEnd {
  Result<void, std::string> result;
  int signal = 0;
};

LoopEnd run_loop(tui::TerminalSession& terminal) {
  tui::TuiApp app = tui::make_tui_app(Clock::now());
  auto last_tick = Clock::now();
  std::vector<tui::TerminalEvent> events;
  while (true) {
    tui::render_tui(app, terminal.surface(), Clock::now());
    if (auto shown = terminal.present(); !shown) return {std::move(shown)};
    const auto since_tick = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_tick);
    events.clear();
    if (auto waited = terminal.wait(kTickPeriod - since_tick, events); !waited) return {std::move(waited)};
    for (const tui::TerminalEvent& event : events) {
      if (event.kind == tui::TerminalEvent::Kind::Signal) return {{}, event.signal};
      // A resize changes nothing in the state: the next frame takes the new size.
      if (event.kind == tui::TerminalEvent::Kind::Key) tui::apply_key(app, event.key);
      if (app.should_quit) return {};
    }
    if (Clock::now() - last_tick >= kTickPeriod) {
      tui::apply_tick(app, tui::clock_jitter);
      last_tick = Clock::now();
    }
  }
}

}  // namespace

Result<void, std::string> run_tui() {
  LoopEnd end;
  try {
    auto terminal = tui::TerminalSession::open();
    if (!terminal) return Err(std::move(terminal).error());
    end = run_loop(**terminal);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
  // The session is gone, so the terminal is restored: end as the signal asks.
  if (end.signal != 0) {
    std::signal(end.signal, SIG_DFL);
    std::raise(end.signal);
  }
  return std::move(end.result);
}

}  // namespace norvix
