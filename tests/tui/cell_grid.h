// An in-memory drawing surface for the terminal UI's unit tests: a grid of
// cells that records every write outside it instead of making it.
#pragma once

#include <string>
#include <vector>

#include "tui/surface.h"

namespace norvix::tui::test {

struct Cell {
  char32_t ch = U' ';
  Style style;
  bool continuation = false;  // the right half of a two-column character
};

class CellGrid final : public Surface {
 public:
  CellGrid(int width, int height);
  int width() const override { return width_; }
  int height() const override { return height_; }
  void put(int x, int y, char32_t ch, int columns, Style style) override;

  // Writes that would have crossed the grid's edge (none were made).
  int outside_writes() const { return outside_writes_; }
  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * width_ + x)]; }
  // One row as UTF-8, two-column characters once.
  std::string row(int y) const;
  // All rows joined by newlines.
  std::string text() const;
  // The column where `needle` starts on some row, with that row; {-1, -1} when absent.
  std::pair<int, int> find(std::string_view needle) const;

 private:
  int width_, height_;
  int outside_writes_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace norvix::tui::test
