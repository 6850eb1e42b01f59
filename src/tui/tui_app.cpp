/*
 * Builds the start state and applies the two things that change it: a tick overwrites the
 * simulated figures, and a key press switches tabs, moves the selection, types or asks to quit.
 * The state is passed in by reference, and nothing is kept between calls apart from constant
 * tables. A tick takes its variation as a function, so a caller can pass fixed values instead of
 * the clock. Quitting only sets a flag, which the caller must read.
 */
#include "tui/tui_app.h"

#include <cmath>

#include "tui/surface.h"

namespace norvix::tui {
namespace {

constexpr const char* kTabTitles[kTabCount] = {"Dashboard", "Models", "Chat", "Cache", "Settings"};
constexpr const char* kStatusMarks[] = {"📥", "⏳", "✅", "❌"};

// base + scale·j converted to a counter: truncated toward zero, 0 when negative.
std::uint64_t counter_from(double base, double scaled) {
  const double product = std::trunc(scaled);
  // The sign is tested before the cast because converting a negative double such as -10.0 to an
  // unsigned type is undefined. With base 100, 9.8 gives 109 and -10 gives 100.
  return static_cast<std::uint64_t>(base) + (product < 0 ? 0 : static_cast<std::uint64_t>(product));
}

TuiTab shifted(TuiTab tab, int step) {
  // Adding kTabCount first keeps the left side of % from going negative: Dashboard with step -1
  // gives (0 - 1 + 5) % 5 = 4, Settings.
  return static_cast<TuiTab>((static_cast<int>(tab) + step + kTabCount) % kTabCount);
}

}  // namespace

const char* tab_title(TuiTab tab) { return kTabTitles[static_cast<int>(tab)]; }

const char* status_mark(std::uint8_t status) { return status < 4 ? kStatusMarks[status] : "?"; }

TuiApp make_tui_app(std::chrono::steady_clock::time_point now) {
  TuiApp app;
  app.models = {
      {"Qwen2.5-7B-Instruct", "4.2 GB", "~/.vesm/models/qwen2.5-7b", 2},
      {"Llama-3.2-3B-Instruct", "2.1 GB", "~/.vesm/models/llama3.2-3b", 0},
      {"Mistral-7B-Instruct-v0.3", "4.5 GB", "~/.vesm/models/mistral-7b", 3},
  };
  app.messages = {{"system", "欢迎使用 Norvix", now}};
  app.status = "就绪";
  app.started = now;
  return app;
}

double clock_jitter_at(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The remainder keeps the sign of its left side, so -1 ns would otherwise give -0.51, below the
  // documented range.
  if (nanos < 0) return -0.5;
  return static_cast<double>(nanos % 100) / 100.0 - 0.5;
}

double clock_jitter() { return clock_jitter_at(std::chrono::system_clock::now()); }

void apply_tick(TuiApp& app, const std::function<double()>& next_jitter) {
  app.memory_used_mb = 4096 + 100 * next_jitter();
  app.memory_total_mb = 16384;
  app.cpu_percent = 15 + 10 * next_jitter();
  app.gpu_memory_mb = 2048 + 50 * next_jitter();
  app.requests_per_sec = 10 + 5 * next_jitter();
  app.avg_latency_ms = 50 + 20 * next_jitter();
  app.l1_hits = counter_from(1000, 100 * next_jitter());
  app.l1_misses = counter_from(100, 20 * next_jitter());
  app.cache_total_mb = 512 + 50 * next_jitter();
}

void apply_key(TuiApp& app, const TuiKey& key) {
  const bool on_models = app.tab == TuiTab::Models;
  const bool is_char = key.code == KeyCode::Char;
  if (is_char && key.ch == U'q') {
    app.should_quit = true;
  } else if (is_char && key.ch == U'c' && key.control) {
    app.should_quit = true;
  } else if (key.code == KeyCode::Tab) {
    app.tab = shifted(app.tab, 1);
  } else if (key.code == KeyCode::BackTab) {
    app.tab = shifted(app.tab, -1);
  } else if (key.code == KeyCode::Enter) {
    if (on_models && app.selected < app.models.size()) {
      app.status = "加载模型: " + app.models[app.selected].name;
    }
  } else if (key.code == KeyCode::Up || (is_char && key.ch == U'k')) {
    if (on_models && app.selected > 0) --app.selected;
  } else if (key.code == KeyCode::Down || (is_char && key.ch == U'j')) {
    // Written as selected + 1 because size() - 1 would wrap to a huge value on an empty list.
    if (on_models && app.selected + 1 < app.models.size()) ++app.selected;
  } else if (is_char && app.tab == TuiTab::Chat) {
    append_utf8(app.input, key.ch);
  }
}

}  // namespace norvix::tui
