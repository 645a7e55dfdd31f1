// The final screen as text: its last shown row, and its rows as UTF-8 with SGR colours.
#include "platform/terminal_text.h"

#include <cstdint>

#include "platform/cp437_glyphs.h"

namespace vni {

namespace {

// The PC colours 0-7 (black, blue, green, cyan, red, magenta, brown, light grey) as ANSI
// SGR digits.
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The leading 0 clears the bold and blink of the attribute before, so each sequence stands alone.
// Attribute 0x1E (foreground 14, background 1) gives 0;93;44 with sixteen colours and 0;1;33;44
// with eight.
std::string Sgr(uint8_t attribute, bool sixteen) {
  const int fg = attribute & 0x0F;
  const int bg = (attribute >> 4) & 0x07;
  std::string sgr = "\x1b[0";
  if ((attribute & 0x80) != 0) sgr += ";5";
  if (fg >= 8 && !sixteen) sgr += ";1";
  sgr += ";" + std::to_string((fg >= 8 && sixteen ? 90 : 30) + kAnsiColour[fg % 8]);
  sgr += ";" + std::to_string(40 + kAnsiColour[bg]) + "m";
  return sgr;
}

// Three bytes at most, so `cp` must not exceed 0xFFFF: 0x2588 becomes E2 96 88.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Row and column count from 1; 0 for either would index the wrong cell or before the grid.
const Cell& At(const CellGrid& cells, int row, int column) {
  return cells[static_cast<size_t>((row - 1) * kColumns + column - 1)];
}

}  // namespace

// Only the background bits count: a space with 0x87 (blinking, on black) is blank, one with 0x17
// is not.
bool BlankCell(const Cell& cell) {
  return (cell.ch == ' ' || cell.ch == 0) && (cell.attr & 0x70) == 0;
}

int LastShownRow(const CellGrid& cells) {
  int last_row = 0;
  for (int row = 1; row <= kRows; ++row) {
    for (int column = 1; column <= kColumns; ++column) {
      if (!BlankCell(At(cells, row, column))) last_row = row;
    }
  }
  return last_row;
}

std::string FinalScreenText(const CellGrid& cells, TextColours colours) {
  const bool colour = colours != TextColours::kNone;
  const bool sixteen = colours == TextColours::kSixteen;
  const int last_row = LastShownRow(cells);
  std::string out;
  for (int row = 1; row <= last_row; ++row) {
    // A wholly blank row above the last shown one ends at 0 and adds just its LF.
    int end = kColumns;
    while (end > 0 && BlankCell(At(cells, row, end))) --end;
    // No attribute byte equals -1, so the first cell written in a row sets its colours anew after
    // the previous row's reset.
    int current = -1;
    for (int column = 1; column <= end; ++column) {
      const Cell& cell = At(cells, row, column);
      if (colour && cell.attr != current) {
        current = cell.attr;
        out += Sgr(cell.attr, sixteen);
      }
      AppendUtf8(out, Cp437ToUnicode(cell.ch));
    }
    // Reset before the LF, so that a coloured background does not run on into the next line.
    if (colour && current != -1) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

}  // namespace vni
