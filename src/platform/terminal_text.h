// The final screen as it stays in the terminal after the program: which rows show
// anything (both backends leave the cursor below the last of them), and for the ncursesw
// backend those rows as UTF-8 text with SGR colours, printed into the normal screen once
// curses has left the alternate one. Not for use above the platform layer.
#pragma once

#include <string>

#include "platform/console_backend.h"

namespace vni {

// The colours a terminal shows: none, the 8 of ANSI (bright foregrounds drawn bold), or 16.
enum class TextColours { kNone, kEight, kSixteen };

// A cell that shows nothing: a blank or byte 0 on a black background.
bool BlankCell(const Cell& cell);

// The last row (1-based) with a cell that shows something; 0 for an empty screen.
int LastShownRow(const CellGrid& cells);

// The rows down to LastShownRow as UTF-8 text with their code page 437 glyphs, each
// without its trailing blank cells and ended by LF. With colours, each change of
// attribute begins with its SGR sequence (blink as 5; a bright foreground as 9x, or as
// bold on 8 colours) and a row that set one ends with a reset.
std::string FinalScreenText(const CellGrid& cells, TextColours colours);

}  // namespace vni
