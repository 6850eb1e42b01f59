// The drawing surface of the terminal UI: character cells with a style,
// addressed by column and row, and the text helpers that put UTF-8 text on
// it clipped to a rectangle.
//
// Widths are terminal columns as the C library's wcwidth gives them (CJK text
// and the emoji status marks take two), so LC_CTYPE must be a UTF-8 locale
// (see use_utf8_ctype). A surface is used from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvix::tui {

enum class Color : std::uint8_t { Default, White, Yellow, Blue, Magenta, Green, Gray };

struct Style {
  Color fg = Color::Default;
  Color bg = Color::Default;
  bool bold = false;
  bool operator==(const Style&) const = default;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const Rect&) const = default;
};

class Surface {
 public:
  virtual ~Surface() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // One character of `columns` (1 or 2) columns at (x, y). Callers keep every
  // column of it on the surface; the helpers below do.
  virtual void put(int x, int y, char32_t ch, int columns, Style style) = 0;
};

// Sets LC_ALL from the environment; when its character set is not UTF-8,
// LC_CTYPE falls back to C.UTF-8. False when no UTF-8 character type is available.
bool use_utf8_ctype();

// Columns of one character: 1 or 2 for printable ones, 0 for zero-width and
// control characters (which are never drawn).
int char_columns(char32_t ch);
// Columns of a UTF-8 text (invalid bytes count as U+FFFD).
int text_columns(std::string_view text);

std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t ch);

// The end of `text` that fits in `columns` columns.
std::string text_tail(std::string_view text, int columns);

// Draws `text` from (x, y) inside `clip` (and the surface), stopping at its
// right edge; a wide character that would cross it is not drawn. Answers the
// column after the last one written.
int draw_text(Surface& surface, const Rect& clip, int x, int y, std::string_view text, Style style);

// Fills a rectangle (clipped to the surface) with spaces of `style`.
void fill(Surface& surface, const Rect& area, Style style);

}  // namespace norvix::tui
