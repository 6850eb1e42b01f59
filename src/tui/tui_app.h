// The terminal UI's state and what changes it: the start values, the tick that
// refreshes the simulated figures, and the key table.
//
// TuiApp is a plain value owned by the UI loop on the main thread; these
// functions touch nothing else (clock_jitter reads the wall clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace norvix::tui {

enum class TuiTab : std::uint8_t { Dashboard = 0, Models = 1, Chat = 2, Cache = 3, Settings = 4 };
inline constexpr int kTabCount = 5;
// "Dashboard", "Models", "Chat", "Cache", "Settings".
const char* tab_title(TuiTab tab);

struct TuiModelRow {
  std::string name;
  std::string size;
  std::string path;  // never displayed
  std::uint8_t status = 0;  // 0 "📥", 1 "⏳", 2 "✅", 3 "❌"
};
const char* status_mark(std::uint8_t status);

struct TuiChatMessage {
  std::string role;  // "user", "assistant" or "system"
  std::string content;
  std::chrono::steady_clock::time_point timestamp;
};

struct TuiApp {
  std::vector<TuiModelRow> models;
  std::string input;
  std::vector<TuiChatMessage> messages;
  std::string status;
  std::chrono::steady_clock::time_point started;
  std::size_t selected = 0;
  std::uint64_t l1_hits = 0, l1_misses = 0, l2_hits = 0, l2_misses = 0, l3_hits = 0, l3_misses = 0;
  double cache_total_mb = 0;
  double memory_used_mb = 0;
  double memory_total_mb = 0;
  double cpu_percent = 0;
  double gpu_memory_mb = 0;
  double requests_per_sec = 0;
  double avg_latency_ms = 0;
  TuiTab tab = TuiTab::Dashboard;
  bool should_quit = false;
};

// The start values: three model rows, the welcome message, "就绪", figures 0.
TuiApp make_tui_app(std::chrono::steady_clock::time_point now);

// A placeholder variation from the wall clock: nanoseconds since 1970 modulo
// 100, divided by 100, minus 0.5 (so -0.50 .. 0.49); -0.5 before 1970.
double clock_jitter();
double clock_jitter_at(std::chrono::system_clock::time_point now);

// Refreshes the simulated figures, drawing one jitter per figure in a fixed
// order (memory used, CPU, GPU memory, requests, latency, L1 hits, L1 misses,
// cache size). The L2 and L3 counters are never changed.
void apply_tick(TuiApp& app, const std::function<double()>& next_jitter);

// One key press as the UI sees it. Control with a letter arrives as that
// letter with `control` set; Tab, Enter, Backspace and Escape are keys of
// their own and never characters.
enum class KeyCode : std::uint8_t { None, Char, Enter, Tab, BackTab, Up, Down, Backspace, Escape, Other };
struct TuiKey {
  KeyCode code = KeyCode::None;
  char32_t ch = 0;  // with KeyCode::Char: a printable character
  bool control = false;
  bool operator==(const TuiKey&) const = default;
};

// Applies the key table: tab changes, selection on the Models tab, quit by q
// or Control+C, typing on the Chat tab.
void apply_key(TuiApp& app, const TuiKey& key);

}  // namespace norvix::tui
