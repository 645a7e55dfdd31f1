// The one-line field editor: a reverse-video cursor cell after the typed text, with
// append, remove-last, accept and cancel.
#include "console/edit_field.h"

namespace vni {

namespace {

// Writes `text` followed by a line end. When the text ends exactly in column 80 the write
// has already moved the output position to the next row, where the line end would move it
// once more (and scroll the screen below a field on row 24); there the line end is left
// out, so the position is the same as after a shorter text and nothing scrolls.
void WriteWithLineEnd(Console& console, std::string_view text) {
  const bool ends_at_edge = console.OutputColumn() + static_cast<int>(text.size()) - 1 == kColumns;
  if (ends_at_edge) {
    console.WriteText(text);
  } else {
    console.WriteLine(text);
  }
}

}  // namespace

void EditField(Console& console, std::string& FieldText, bool& Cancelled) {
  EditField(console, FieldText, Cancelled, nullptr);
}

void EditField(Console& console, std::string& FieldText, bool& Cancelled,
               const std::function<void(int code)>& other_key) {
  Cancelled = false;
  FieldText.clear();
  const int row = console.OutputRow();
  const int start_column = console.OutputColumn();
  int cursor_column = start_column;

  // The cursor cell: one blank, BackgroundColour on HighlightColour (black on light grey).
  auto draw_cursor = [&] {
    console.SetColours(BackgroundColour, HighlightColour);
    console.MoveTo(row, cursor_column);
    WriteWithLineEnd(console, " ");
  };
  draw_cursor();

  for (;;) {
    console.WaitForKey();
    const std::string key = console.ReadKey();
    if (key.empty()) continue;

    const bool extended = key.size() == 2;
    const int code = static_cast<unsigned char>(extended ? key[1] : key[0]);
    const bool editing =
        extended || code == key::kEnter || code == key::kBackspace || code == key::kEsc;

    if (!editing) {
      // The cursor cell must stay on the row: at column 80 there is no room for more.
      if (cursor_column >= kColumns) continue;
      console.SetColours(NormalColour, BackgroundColour);
      console.MoveTo(row, cursor_column);
      console.WriteLine(key);
      FieldText += key;
      ++cursor_column;
      draw_cursor();
      continue;
    }

    switch (code) {
      case key::kLeft:
      case key::kBackspace:
        if (cursor_column > start_column) {
          FieldText.pop_back();
          console.SetColours(NormalColour, BackgroundColour);
          console.MoveTo(row, cursor_column);
          WriteWithLineEnd(console, " ");
          --cursor_column;
          draw_cursor();
        }
        break;
      case key::kEnter:
        if (FieldText.empty()) Cancelled = true;
        console.MoveTo(row, cursor_column);
        console.SetColours(NormalColour, BackgroundColour);
        console.WriteText(" ");
        return;
      case key::kEsc:
        console.SetColours(NormalColour, BackgroundColour);
        Cancelled = true;
        console.MoveTo(row, start_column);
        WriteWithLineEnd(console, std::string(FieldText.size() + 1, ' '));
        FieldText.clear();
        return;
      default:
        // Every other extended key is the caller's, or ignored.
        if (extended && other_key) {
          other_key(code);
          draw_cursor();
        }
        break;
    }
  }
}

}  // namespace vni
