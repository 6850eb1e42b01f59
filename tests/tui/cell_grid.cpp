/*
 * Keeps the drawn characters in one row-major array and turns them back into UTF-8 text that tests
 * can search.
 */
#include "tui/cell_grid.h"

namespace norvix::tui::test {

CellGrid::CellGrid(int width, int height)
    : width_(width), height_(height), cells_(static_cast<std::size_t>(width * height)) {}

void CellGrid::put(int x, int y, char32_t ch, int columns, Style style) {
  // A wide character is refused whole, and counted once, if its last column passes the edge: at
  // width 5, two columns from x = 4 reach 6.
  if (x < 0 || y < 0 || y >= height_ || columns < 1 || x + columns > width_) {
    ++outside_writes_;
    return;
  }
  for (int i = 0; i < columns; ++i) {
    cells_[static_cast<std::size_t>(y * width_ + x + i)] = Cell{ch, style, i > 0};
  }
}

std::string CellGrid::row(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) {
    if (!at(x, y).continuation) append_utf8(out, at(x, y).ch);
  }
  return out;
}

std::string CellGrid::text() const {
  std::string out;
  for (int y = 0; y < height_; ++y) out += row(y) + "\n";
  return out;
}

std::pair<int, int> CellGrid::find(std::string_view needle) const {
  for (int y = 0; y < height_; ++y) {
    const std::string line = row(y);
    const auto at_byte = line.find(needle);
    // The match is a byte offset, but callers need columns: 中 takes three bytes and two columns.
    if (at_byte != std::string::npos) return {text_columns(line.substr(0, at_byte)), y};
  }
  return {-1, -1};
}

}  // namespace norvix::tui::test
