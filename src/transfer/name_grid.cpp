/*
 * Lays names out on the console in numbered cells, row by row, either one at a time as they arrive
 * or as a page of a list. Both ways give the last cell to a count when the names do not fit. The
 * pager holds the index of the page's first name, asks the grid where a page key leads and redraws
 * only when that index changes.
 */
#include "transfer/name_grid.h"

namespace vni {

// One name more than the cells hold gives "+2 more": the new name and the one overwritten.
void NameGrid::Add(std::string_view name) {
  ++count_;
  if (count_ <= Cells()) {
    Draw(count_, name, false);
  } else {
    // The last cell gives way to the count of names not shown, itself included.
    Draw(Cells(), "+" + std::to_string(count_ - Cells() + 1) + " more", true);
  }
}

void NameGrid::Show(const std::vector<std::string>& names, size_t start) {
  const Console::UpdateGroup group(console_);
  console_.SetColours(foreground_, background_);
  const std::string blank(kColumns - 1, ' ');
  for (int row = first_row_; row <= last_row_; ++row) {
    console_.MoveTo(row, 1);
    console_.WriteText(blank);
  }
  // A start past the end leaves a blank page; the bare unsigned difference would wrap.
  const size_t left = names.size() > start ? names.size() - start : 0;
  const size_t shown = left > Cells() ? Cells() - 1 : left;
  for (size_t i = 0; i < shown; ++i) Draw(i + 1, names[start + i], false);
  if (shown < left) Draw(Cells(), "+" + std::to_string(left - shown) + " more", true);
}

size_t NameGrid::Turn(size_t count, size_t start, int direction) const {
  const size_t step = Cells() - 1;  // a page that does not end the list shows step names
  // Needs start <= count. The name whose place the count took opens the next page.
  if (direction > 0) return count - start > Cells() ? start + step : start;
  return start >= step ? start - step : 0;
}

std::string NameGrid::Fitted(std::string_view text, int column) {
  const size_t width = CellWidth(column);
  if (text.size() <= width) return std::string(text);
  std::string shown(text.substr(0, width - 1));
  shown.push_back(kCutMark);
  return shown;
}

void NameGrid::Draw(size_t cell, std::string_view text, bool erase_tail) {
  const int row = static_cast<int>((cell - 1) / kPerRow) + first_row_;
  const int column = static_cast<int>((cell - 1) % kPerRow) * kColumnStep + kFirstColumn;
  std::string shown = Fitted(text, column);
  // The blanks wipe what a longer name left behind the count.
  if (erase_tail) shown.resize(static_cast<size_t>(kColumns - column + 1), ' ');
  console_.MoveTo(row, column);
  console_.WriteText(shown);
}

bool NamePager::Key(int extended_code) {
  int direction = 0;
  if (extended_code == key::kPageDown) direction = 1;
  if (extended_code == key::kPageUp) direction = -1;
  if (direction == 0) return false;
  const size_t start = grid_.Turn(names_.size(), start_, direction);
  // Already at that end of the list.
  if (start == start_) return false;
  start_ = start;
  grid_.Show(names_, start_);
  return true;
}

}  // namespace vni
