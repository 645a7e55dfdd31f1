// The 80x25 text screen as a pure model: cells of byte and attribute, the output position,
// wrap pending and the current colours, with the console's write, fit, line-end and
// scroll rules. It knows nothing of terminals; a backend presents its cells.
#pragma once

#include <string>
#include <string_view>

#include "platform/console_backend.h"

namespace vni {

class Screen {
 public:
  Screen();

  // Fills all cells with blanks in the current colours; position (1,1); no wrap pending.
  void Clear();
  // false (and nothing changed) when foreground is outside 0-31; when only the
  // background is outside 0-15 the foreground is taken and false returned.
  bool SetColours(int foreground, int background);
  // false (and nothing changed) when outside the screen.
  bool MoveTo(int row, int column);
  // Every byte is a glyph: CR, LF, bell and the rest move one column like any other.
  void WriteText(std::string_view text);
  void WriteLine(std::string_view text);
  // A blank or a minus sign, the digits, one blank; written like WriteText.
  void WriteNumber(long number);
  // While wrap is pending these give row 25, column 1.
  int OutputRow() const;
  int OutputColumn() const;

  int Foreground() const { return foreground_; }
  int Background() const { return background_; }
  bool WrapPending() const { return wrap_pending_; }
  const CellGrid& Cells() const { return cells_; }
  const Cell& At(int row, int column) const { return cells_[(row - 1) * kColumns + column - 1]; }
  // The bytes of one row (80 of them), for tests and the final screen.
  std::string RowText(int row) const;
  // Counts changes, so a backend can tell whether to present again.
  unsigned long Generation() const { return generation_; }

 private:
  void LineEnd();
  void Scroll();
  uint8_t Attr() const;

  CellGrid cells_{};
  int row_ = 1;
  int column_ = 1;
  bool wrap_pending_ = false;
  int foreground_ = 7;
  int background_ = 0;
  unsigned long generation_ = 0;
};

}  // namespace vni
