// Names on the screen as a grid: cells 13 columns apart at columns 2, 15, 28, 41 and 54,
// five to a row, on a band of rows. A name fits its cell: its 13 columns, and in the fifth
// cell the columns up to 80. A longer one is cut to its cell, its last column giving way
// to a mark that it is cut, so that it never runs over its neighbours, never wraps onto
// the next row and never scrolls the screen; the whole name stays the grid's owner's, for
// the transfer. When there are more names than cells, the
// last cell says how many are not shown, and PgDn and PgUp page through them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"

namespace vni {

class NameGrid {
 public:
  static constexpr int kFirstColumn = 2;
  static constexpr int kColumnStep = 13;
  static constexpr int kPerRow = 5;
  // The mark in a cut name's last cell: '»' of code page 437.
  static constexpr char kCutMark = static_cast<char>(0xAF);

  // A page is drawn in `foreground` on `background`.
  NameGrid(Console& console, int first_row, int last_row, int foreground, int background)
      : console_(console),
        first_row_(first_row),
        last_row_(last_row),
        foreground_(foreground),
        background_(background) {}
  size_t Cells() const { return static_cast<size_t>(last_row_ - first_row_ + 1) * kPerRow; }

  // The first page, drawn as the names arrive.
  void Add(std::string_view name);

  // The page of `names` that begins at `start`: the band is cleared and filled.
  void Show(const std::vector<std::string>& names, size_t start);
  // Where the page after (`direction` 1) or before (-1) the one at `start` begins; `start`
  // itself at either end.
  size_t Turn(size_t count, size_t start, int direction) const;

 private:
  // The characters a cell at `column` has room for: up to the next cell, or to column 80
  // for the row's last.
  static size_t CellWidth(int column) {
    const int last_cell = kFirstColumn + (kPerRow - 1) * kColumnStep;
    return static_cast<size_t>(column >= last_cell ? kColumns - column + 1 : kColumnStep);
  }
  // `text` as the cell at `column` shows it: whole when it fits, else cut with the mark.
  static std::string Fitted(std::string_view text, int column);
  // Writes `text` in cell `cell` (1-based), fitted to it; `erase_tail` blanks the rest of
  // the row, where an earlier, longer text may stand.
  void Draw(size_t cell, std::string_view text, bool erase_tail);

  Console& console_;
  const int first_row_, last_row_;
  const int foreground_, background_;
  size_t count_ = 0;
};

// The names that PgDn and PgUp page through in a field: turns the grid's page and redraws
// it. Keys other than PgDn and PgUp are left alone.
class NamePager {
 public:
  NamePager(NameGrid& grid, std::vector<std::string> names)
      : grid_(grid), names_(std::move(names)) {}
  // True when the key turned the page.
  bool Key(int extended_code);
  // Draws the first page (when there is anything to draw).
  void Show() {
    if (!names_.empty()) grid_.Show(names_, start_);
  }

 private:
  NameGrid& grid_;
  std::vector<std::string> names_;
  size_t start_ = 0;
};

}  // namespace vni
