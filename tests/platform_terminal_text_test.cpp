// The final screen as it stays in the terminal after the program: the rows down to the last
// one that shows anything, trailing blanks left out, the code page 437 glyphs as UTF-8,
// and the colours as SGR sequences for 16 colours, for 8 and for none.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/terminal_text.h"

namespace vni {
namespace {

// A screen of blanks, light grey on black, with `text` written from (row, column) on.
void Put(CellGrid& cells, int row, int column, std::string_view text, uint8_t attr = 0x07) {
  for (const char c : text) {
    cells[static_cast<size_t>((row - 1) * kColumns + column - 1)] = {static_cast<uint8_t>(c), attr};
    ++column;
  }
}

TEST(FinalScreenTextTest, RowsDownToTheLastShownOneWithoutTrailingBlanks) {
  CellGrid cells{};
  EXPECT_EQ(LastShownRow(cells), 0);
  EXPECT_EQ(FinalScreenText(cells, TextColours::kSixteen), "");

  Put(cells, 1, 1, "AB  ");
  Put(cells, 3, 5, "C");
  Put(cells, 4, 1, std::string(1, '\0'));  // byte 0 shows as a blank
  EXPECT_EQ(LastShownRow(cells), 3);
  EXPECT_EQ(FinalScreenText(cells, TextColours::kNone), "AB\n\n    C\n");

  // A blank on a coloured background shows: the row goes down to it.
  Put(cells, 25, 80, " ", 0x17);
  EXPECT_EQ(LastShownRow(cells), 25);
  const std::string text = FinalScreenText(cells, TextColours::kNone);
  EXPECT_EQ(text, "AB\n\n    C\n" + std::string(21, '\n') + std::string(80, ' ') + "\n");
  // A blank on black with blink or a bright foreground still shows nothing.
  CellGrid faint{};
  Put(faint, 2, 1, " ", 0x8F);
  EXPECT_EQ(LastShownRow(faint), 0);
}

TEST(FinalScreenTextTest, GlyphsBecomeUtf8) {
  CellGrid cells{};
  Put(cells, 1, 1, "\x01\x82\xb0\xdb\x7f~");
  EXPECT_EQ(FinalScreenText(cells, TextColours::kNone), "\u263a\u00e9\u2591\u2588\u2302~\n");
}

TEST(FinalScreenTextTest, ColoursAsSgrOnEachChange) {
  CellGrid cells{};
  Put(cells, 1, 1, "AB", 0x1E);  // yellow on blue
  Put(cells, 1, 3, "c", 0x07);
  Put(cells, 2, 1, "d", 0x87);  // light grey on black, blinking
  Put(cells, 4, 1, "e", 0x70);  // black on light grey
  EXPECT_EQ(FinalScreenText(cells, TextColours::kSixteen),
            "\x1b[0;93;44mAB\x1b[0;37;40mc\x1b[0m\n"
            "\x1b[0;5;37;40md\x1b[0m\n"
            "\n"  // an empty row sets no colour and resets none
            "\x1b[0;30;47me\x1b[0m\n");
  // On 8 colours a bright foreground is the colour drawn bold.
  EXPECT_EQ(FinalScreenText(cells, TextColours::kEight),
            "\x1b[0;1;33;44mAB\x1b[0;37;40mc\x1b[0m\n"
            "\x1b[0;5;37;40md\x1b[0m\n"
            "\n"
            "\x1b[0;30;47me\x1b[0m\n");
  EXPECT_EQ(FinalScreenText(cells, TextColours::kNone), "ABc\nd\n\ne\n");
}

}  // namespace
}  // namespace vni
