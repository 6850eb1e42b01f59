/*
 * Draws a whole frame of the terminal UI from the app state, keeping nothing between calls.
 * render_tui blanks the surface, cuts the screen into header, body and footer, and hands the body
 * to the function for the current tab. Those functions split their area further, build gauges or
 * lines of styled spans, and draw them inside bordered blocks. Every rectangle is carved out of
 * its parent, which is what keeps the unclipped put calls on the surface, so new layout code has
 * to derive its areas the same way.
 */
#include "tui/render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>

#include "endpoints/hub_hosts.h"

namespace norvix::tui {
namespace {

using Clock = std::chrono::steady_clock;

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

const Style kBold{Color::Default, Color::Default, true};

// Nothing on this screen is read from the program: the figures are simulated
// and the lists fixed. The title and the status line say so first, in both
// languages the program speaks.
constexpr std::string_view kTitle = "Norvix · 演示界面，数据为模拟 · Demo screen, simulated figures";
constexpr std::string_view kDemoMark = "演示 Demo";

// The fixed texts of the Dashboard's right column and of the Settings tab.
struct TextRow {
  // Must not be null, as fixed_lines builds a std::string from it; the empty default makes a {}
  // row a blank line.
  const char* text = "";
  bool bold = false;
};
constexpr std::string_view kHubPlaceholder = "{hub}";
constexpr TextRow kQuickActions[] = {
    {},
    {"快速操作", true},
    {},
    {" [1] 下载新模型"},
    {" [2] 加载模型"},
    {" [3] 开始聊天"},
    {" [4] 查看缓存"},
    {" [5] 系统设置"},
    {},
    {"最近活动", true},
    {},
    {" • 模型 Qwen2.5-7B 已加载"},
    {" • 缓存清理完成"},
    {" • API 服务已启动 :8080"},
};
constexpr TextRow kSettings[] = {
    {},
    {"系统设置", true},
    {},
    {" [1] API 端口: 8080"},
    {" [2] 默认模型: Qwen2.5-7B-Instruct"},
    {" [3] 最大内存: 8 GB"},
    {" [4] 缓存目录: ~/.vesm/cache"},
    {" [5] 日志级别: INFO"},
    {},
    {"镜像源设置", true},
    {},
    {" [6] 首选镜像: HF-Mirror（默认）"},
    {" [7] 可选: {hub} / ModelScope"},
    {},
    {"按数字键选择设置项"},
};
const Style kGray{Color::Gray, Color::Default, false};

// One part of a vertical split: a fixed height, or at least `size` rows and
// whatever is left. Fixed parts are served first, in order, so on a short
// screen the flexible part shrinks first and the last fixed parts go next.
struct Part {
  int size;
  bool flexible = false;
};

// Works in two passes: fixed parts take their rows first, then the flexible part gets the
// remainder. With heights 3, 3, 3 and a flexible part, an area of 12 rows gives 3, 3, 3, 3, and
// one of 7 rows gives 3, 3, 1, 0. The answer has one rectangle per part, in order, zero-height
// ones included, so callers can index it without checking.
std::vector<Rect> split_rows(const Rect& area, std::initializer_list<Part> parts) {
  int left = std::max(0, area.h);
  std::vector<int> heights;
  for (const Part& p : parts) {
    const int h = p.flexible ? 0 : std::min(p.size, left);
    heights.push_back(h);
    left -= h;
  }
  std::size_t i = 0;
  for (const Part& p : parts) {
    if (p.flexible) heights[i] += left, left = 0;
    ++i;
  }
  std::vector<Rect> rows;
  int y = area.y;
  for (int h : heights) {
    rows.push_back({area.x, y, area.w, h});
    y += h;
  }
  return rows;
}

// The size stops at 0 while the origin still moves: a 1×1 rectangle at 0, 0 with margin 1 becomes
// {1, 1, 0, 0}.
Rect inset(const Rect& r, int margin) {
  return {r.x + margin, r.y + margin, std::max(0, r.w - 2 * margin), std::max(0, r.h - 2 * margin)};
}

// A block with borders on all four sides and a title in the top border;
// answers the inside. A rectangle too small for its borders is left out.
Rect draw_block(Surface& s, const Rect& r, std::string_view title) {
  // The borders alone need two rows and two columns. The empty answer makes draw_lines and
  // draw_gauge draw nothing.
  if (r.w < 2 || r.h < 2) return {r.x, r.y, 0, 0};
  const int right = r.x + r.w - 1, bottom = r.y + r.h - 1;
  for (int x = r.x + 1; x < right; ++x) {
    s.put(x, r.y, U'─', 1, {});
    s.put(x, bottom, U'─', 1, {});
  }
  for (int y = r.y + 1; y < bottom; ++y) {
    s.put(r.x, y, U'│', 1, {});
    s.put(right, y, U'│', 1, {});
  }
  s.put(r.x, r.y, U'┌', 1, {});
  s.put(right, r.y, U'┐', 1, {});
  s.put(r.x, bottom, U'└', 1, {});
  s.put(right, bottom, U'┘', 1, {});
  // Comes after the border, which it overwrites; the clip of r.w - 2 columns leaves both corners
  // standing.
  draw_text(s, {r.x + 1, r.y, r.w - 2, 1}, r.x + 1, r.y, title, {});
  return inset(r, 1);
}

template <std::size_t N>
std::vector<Line> fixed_lines(const TextRow (&rows)[N]) {
  std::vector<Line> lines;
  for (const TextRow& row : rows) lines.push_back({{row.text, row.bold ? kBold : Style{}}});
  return lines;
}

void draw_lines(Surface& s, const Rect& inner, const std::vector<Line>& lines) {
  for (int i = 0; i < static_cast<int>(lines.size()) && i < inner.h; ++i) {
    int x = inner.x;
    for (const Span& span : lines[i]) x = draw_text(s, inner, x, inner.y + i, span.text, span.style);
  }
}

void draw_text_block(Surface& s, const Rect& r, std::string_view title, const std::vector<Line>& lines) {
  draw_lines(s, draw_block(s, r, title), lines);
}

// A gauge: the inside of its block filled from the left to `percent`, the
// label centred on its middle row, in the gauge's colour.
void draw_gauge(Surface& s, const Rect& r, std::string_view title, int percent, std::string_view label, Color color) {
  const Rect inner = draw_block(s, r, title);
  if (inner.empty()) return;
  // Integer division rounds down: 38 columns at 50 percent fill 19, at 37 percent 14 (1406 / 100).
  // The percentage must lie in 0 to 100, as gauge_percent gives it, or the edge falls outside the
  // block.
  const int filled_end = inner.x + inner.w * percent / 100;
  // Filled columns carry the colour as background, the others as text colour, so the edge runs
  // visibly through the label.
  const auto style_at = [&](int x) { return x < filled_end ? Style{Color::Default, color} : Style{color}; };
  for (int y = inner.y; y < inner.y + inner.h; ++y) {
    for (int x = inner.x; x < inner.x + inner.w; ++x) s.put(x, y, U' ', 1, style_at(x));
  }
  int x = inner.x + std::max(0, (inner.w - text_columns(label)) / 2);
  // Drawn one character at a time because the style can change in the middle of the label, where
  // the filled part ends.
  for (char32_t ch : decode_utf8(label)) {
    std::string one;
    append_utf8(one, ch);
    x = draw_text(s, inner, x, inner.y + inner.h / 2, one, style_at(x));
  }
}

std::string hits_text(std::string_view layer, std::uint64_t hits, std::uint64_t misses) {
  return std::string(layer) + " 命中: " + std::to_string(hits) + "  未命中: " + std::to_string(misses);
}

int hit_percent(std::uint64_t hits, std::uint64_t misses) {
  // Converted before adding, so two large counters cannot wrap around as integers. With no lookups
  // at all the answer is 0, which avoids dividing 0 by 0; 3 hits and 1 miss give 75.
  const double total = static_cast<double>(hits) + static_cast<double>(misses);
  return total == 0 ? 0 : gauge_percent(static_cast<double>(hits) / total);
}

void draw_header(const TuiApp& app, Surface& s, const Rect& r) {
  Line bar;
  for (int i = 0; i < kTabCount; ++i) {
    const auto tab = static_cast<TuiTab>(i);
    if (i > 0) bar.push_back({"│", {}});
    const Style style = tab == app.tab ? Style{Color::Yellow, Color::Default, true} : Style{Color::White};
    bar.push_back({std::string(" ") + tab_title(tab) + " ", style});
  }
  draw_text_block(s, r, kTitle, {bar});
}

void draw_dashboard(const TuiApp& app, Surface& s, const Rect& r) {
  const int left_width = r.w / 2;
  const Rect left{r.x, r.y, left_width, r.h};
  // Takes the rest rather than another half, so an odd width leaves no gap: 79 columns split into
  // 39 and 40.
  const Rect right{r.x + left_width, r.y, r.w - left_width, r.h};
  const auto rows = split_rows(left, {{3}, {3}, {3}, {5, true}});
  const double memory_ratio = app.memory_total_mb == 0 ? 0 : app.memory_used_mb / app.memory_total_mb;
  draw_gauge(s, rows[0], "内存使用", gauge_percent(memory_ratio),
             fixed_text(app.memory_used_mb, 0) + " MB / " + fixed_text(app.memory_total_mb, 0) + " MB", Color::Blue);
  // The bar is full at 8192 MB. Above that gauge_percent stays at 100 while the label goes on
  // showing the actual figure.
  draw_gauge(s, rows[1], "GPU 内存", gauge_percent(app.gpu_memory_mb / 8192),
             fixed_text(app.gpu_memory_mb, 0) + " MB", Color::Magenta);
  draw_gauge(s, rows[2], "CPU 使用率", gauge_percent(app.cpu_percent / 100), fixed_text(app.cpu_percent, 1) + "%",
             Color::Green);
  const auto loaded = std::count_if(app.models.begin(), app.models.end(), [](const TuiModelRow& m) { return m.status == 2; });
  draw_text_block(s, rows[3], "性能指标",
                  {{{"请求/秒: " + fixed_text(app.requests_per_sec, 1), {}}},
                   {{"平均延迟: " + fixed_text(app.avg_latency_ms, 1) + " ms", {}}},
                   {{"已加载模型: " + std::to_string(loaded), {}}}});
  draw_text_block(s, right, "快速操作", fixed_lines(kQuickActions));
}

void draw_models(const TuiApp& app, Surface& s, const Rect& r) {
  std::vector<Line> lines;
  for (std::size_t i = 0; i < app.models.size(); ++i) {
    const TuiModelRow& row = app.models[i];
    const Style style = i == app.selected ? Style{Color::Yellow, Color::Default, true} : Style{};
    lines.push_back({{std::string(status_mark(row.status)) + " ", style}, {row.name, style}, {"  ", {}}, {row.size, kGray}});
  }
  draw_text_block(s, r, "模型列表 (↑↓ 选择, Enter 加载)", lines);
}

Color role_color(std::string_view role) {
  if (role == "user") return Color::Green;
  if (role == "assistant") return Color::Blue;
  if (role == "system") return Color::Gray;
  return Color::Default;
}

void draw_chat(const TuiApp& app, Surface& s, const Rect& r) {
  const auto rows = split_rows(r, {{5, true}, {3}});
  std::vector<Line> lines;
  for (const TuiChatMessage& m : app.messages) {
    lines.push_back({{m.role + ": ", {role_color(m.role), Color::Default, true}}, {m.content, {}}});
  }
  draw_text_block(s, rows[0], "聊天", lines);
  // The input shows its end: what was typed last stays in view.
  const Rect inner = draw_block(s, rows[1], "输入 (Enter 发送)");
  // The prompt takes 2 columns, so 20 columns inside leave room for the last 18 of the input.
  draw_lines(s, inner, {{{"> " + text_tail(app.input, std::max(0, inner.w - 2)), {}}}});
}

void draw_cache(const TuiApp& app, Surface& s, const Rect& r) {
  const auto rows = split_rows(r, {{3}, {3}, {3}, {5, true}});
  struct Layer {
    const char* title;
    std::uint64_t hits, misses;
    Color color;
  };
  const Layer layers[] = {{"L1 CPU 缓存命中率", app.l1_hits, app.l1_misses, Color::Green},
                          {"L2 KV Cache 命中率", app.l2_hits, app.l2_misses, Color::Blue},
                          {"L3 磁盘缓存命中率", app.l3_hits, app.l3_misses, Color::Yellow}};
  for (int i = 0; i < 3; ++i) {
    const int percent = hit_percent(layers[i].hits, layers[i].misses);
    // The label is made from the whole percentage, so it agrees with the bar: 2 hits and 1 miss
    // give 66 and read "66.0%".
    draw_gauge(s, rows[i], layers[i].title, percent, fixed_text(percent, 1) + "%", layers[i].color);
  }
  draw_text_block(s, rows[3], "缓存统计",
                  {{{"缓存总大小: " + fixed_text(app.cache_total_mb, 1) + " MB", {}}},
                   {{hits_text("L1", app.l1_hits, app.l1_misses), {}}},
                   {{hits_text("L2", app.l2_hits, app.l2_misses), {}}},
                   {{hits_text("L3", app.l3_hits, app.l3_misses), {}}}});
}

void draw_settings(Surface& s, const Rect& r) {
  std::vector<Line> lines = fixed_lines(kSettings);
  // The official Hub is offered under its host name, as in the list of download sources.
  for (Line& line : lines) {
    for (Span& span : line) {
      // Replaces the first placeholder in a span. The spans own copies of the text, so kSettings
      // itself is untouched and the next frame finds the placeholder again.
      if (const auto at = span.text.find(kHubPlaceholder); at != std::string::npos) {
        span.text.replace(at, kHubPlaceholder.size(), kHubDomain);
      }
    }
  }
  draw_text_block(s, r, "设置", lines);
}

}  // namespace

int gauge_percent(double ratio) {
  if (!std::isfinite(ratio) || ratio <= 0) return 0;
  // Rounding down keeps a nearly full gauge below 100: 0.999 gives 99. The cap is applied before
  // the cast, because a double too large for int must not be converted.
  return static_cast<int>(std::min(100.0, std::floor(ratio * 100)));
}

std::string fixed_text(double value, int decimals) {
  char buf[64];
  // to_chars writes no terminating zero, hence the string is built up to the end pointer. A number
  // longer than the 64 characters, such as 1e70 with its 71 digits, gives "?" instead.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string footer_text(const TuiApp& app, Clock::time_point now) {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - app.started).count();
  return " " + std::string(kDemoMark) + " | " + app.status + " | 内存: " + fixed_text(app.memory_used_mb, 1) + "/" + fixed_text(app.memory_total_mb, 0) +
         " MB | CPU: " + fixed_text(app.cpu_percent, 1) + "% | 运行时间: " + std::to_string(uptime) +
         "s | [q]退出 [Tab]切换页面";
}

void render_tui(const TuiApp& app, Surface& s, Clock::time_point now) {
  const Rect screen{0, 0, s.width(), s.height()};
  // Wipes the last frame first, as the functions below write only the cells they use.
  fill(s, screen, {});
  // On an 80×24 screen the margin leaves 78×22: 3 rows of header, 16 of body and 3 of footer.
  const auto rows = split_rows(inset(screen, 1), {{3}, {10, true}, {3}});
  draw_header(app, s, rows[0]);
  const Rect& body = rows[1];
  switch (app.tab) {
    case TuiTab::Dashboard: draw_dashboard(app, s, body); break;
    case TuiTab::Models: draw_models(app, s, body); break;
    case TuiTab::Chat: draw_chat(app, s, body); break;
    case TuiTab::Cache: draw_cache(app, s, body); break;
    case TuiTab::Settings: draw_settings(s, body); break;
  }
  // The footer is one line without a block, on the first row of its part.
  draw_text(s, {rows[2].x, rows[2].y, rows[2].w, std::min(1, rows[2].h)}, rows[2].x, rows[2].y, footer_text(app, now), kGray);
}

}  // namespace norvix::tui
