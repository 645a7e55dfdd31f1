// The 80x25 cell model with the console's write, fit, line-end and scroll rules.
#include "console/screen.h"

#include <algorithm>

namespace vni {

Screen::Screen() {
  cells_.fill(Cell{' ', Attr()});
}

uint8_t Screen::Attr() const {
  return MakeAttr(foreground_, background_);
}

void Screen::Clear() {
  cells_.fill(Cell{' ', Attr()});
  row_ = 1;
  column_ = 1;
  wrap_pending_ = false;
  ++generation_;
}

bool Screen::SetColours(int foreground, int background) {
  if (foreground < 0 || foreground > 31) return false;
  foreground_ = foreground;
  // The foreground is taken even when the background is refused.
  if (background < 0 || background > 15) return false;
  background_ = background;
  return true;
}

bool Screen::MoveTo(int row, int column) {
  if (row < 1 || row > kRows || column < 1 || column > kColumns) return false;
  row_ = row;
  column_ = column;
  wrap_pending_ = false;
  ++generation_;  // the cursor moved
  return true;
}

void Screen::Scroll() {
  std::copy(cells_.begin() + kColumns, cells_.end(), cells_.begin());
  std::fill(cells_.end() - kColumns, cells_.end(), Cell{' ', Attr()});
  ++generation_;
}

void Screen::LineEnd() {
  if (wrap_pending_) {
    Scroll();
    wrap_pending_ = false;
    row_ = kRows;
  }
  column_ = 1;
  if (row_ < kRows) {
    ++row_;
  } else {
    Scroll();
  }
  ++generation_;
}

void Screen::WriteText(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return;
  // Fit rule: a text that does not fit in the rest of its row but fits in a row of its
  // own starts on the next row. A longer text is not moved.
  if (!wrap_pending_ && column_ + static_cast<long>(n) - 1 > kColumns && n <= kColumns) {
    LineEnd();
  }
  if (wrap_pending_) {
    Scroll();
    row_ = kRows;
    column_ = 1;
    wrap_pending_ = false;
  }
  const uint8_t attr = Attr();
  for (size_t i = 0; i < n; ++i) {
    cells_[(row_ - 1) * kColumns + column_ - 1] = Cell{static_cast<uint8_t>(text[i]), attr};
    if (++column_ <= kColumns) continue;
    if (row_ < kRows) {
      ++row_;
      column_ = 1;
    } else if (i + 1 < n) {
      Scroll();
      column_ = 1;
    } else {
      // The last byte filled the bottom-right cell: the scroll waits for more output.
      column_ = kColumns;
      wrap_pending_ = true;
    }
  }
  ++generation_;
}

void Screen::WriteLine(std::string_view text) {
  WriteText(text);
  LineEnd();
}

void Screen::WriteNumber(long number) {
  // The magnitude as unsigned, so that the most negative long is written correctly too.
  unsigned long magnitude =
      number < 0 ? 0UL - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::string text;
  text.reserve(count + 2);
  text.push_back(number < 0 ? '-' : ' ');
  while (count > 0) text.push_back(digits[--count]);
  text.push_back(' ');
  WriteText(text);
}

int Screen::OutputRow() const {
  return wrap_pending_ ? kRows : row_;
}

int Screen::OutputColumn() const {
  return wrap_pending_ ? 1 : column_;
}

std::string Screen::RowText(int row) const {
  std::string text(kColumns, ' ');
  for (int column = 1; column <= kColumns; ++column) {
    text[column - 1] = static_cast<char>(At(row, column).ch);
  }
  return text;
}

}  // namespace vni
