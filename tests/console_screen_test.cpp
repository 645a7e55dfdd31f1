// The screen model's rules: fit, wrap pending, line end, scroll, colours, positions, and
// the text helpers (WriteNumber, UpperCase, UTF-8 text in code page 437).
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/cp437.h"
#include "console/screen.h"

namespace vni {
namespace {

// A screen whose row r is filled with the letter 'A' + r - 1, so every cell a write must
// leave alone is recognisable. Colours are 7 on 0, the position (1,1).
Screen Lettered() {
  Screen screen;
  screen.Clear();
  for (int row = 1; row <= kRows; ++row) {
    screen.MoveTo(row, 1);
    // Exactly 80 bytes from column 1 fill the row without spilling over. On row 25 this leaves a
    // wrap pending and does not scroll.
    screen.WriteText(std::string(kColumns, static_cast<char>('A' + row - 1)));
  }
  // Besides homing the position, the move drops the wrap left pending by row 25; otherwise the
  // first byte a case writes would scroll the letters away.
  screen.MoveTo(1, 1);
  return screen;
}

// What an untouched stretch of a row looks like in Lettered. In an expectation, Letters(2, 80) on
// row 1 therefore means that the screen scrolled by one row.
std::string Letters(int row, int count) {
  return std::string(count, static_cast<char>('A' + row - 1));
}
std::string Fill(char c, int count) {
  return std::string(count, c);
}

struct RowExpect {
  int row;
  std::string text;  // all 80 bytes of the row
};

// One act on a lettered screen and what it leaves. Rows that are not listed in `rows` are not
// compared, so a case lists those where a wrong rule would show.
struct WriteCase {
  const char* name;
  std::function<void(Screen&)> act;
  int out_row;
  int out_column;
  bool wrap_pending;
  std::vector<RowExpect> rows;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class ScreenWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ScreenWriteTest, CellsAndPosition) {
  const WriteCase& c = GetParam();
  // A new screen per case, so no position, colour or pending wrap carries over.
  Screen screen = Lettered();
  c.act(screen);
  EXPECT_EQ(screen.OutputRow(), c.out_row);
  EXPECT_EQ(screen.OutputColumn(), c.out_column);
  EXPECT_EQ(screen.WrapPending(), c.wrap_pending);
  for (const RowExpect& expect : c.rows) {
    // Guards the table itself: a row built with a wrong count would otherwise look like a fault of
    // the screen.
    ASSERT_EQ(expect.text.size(), 80u) << "bad fixture for row " << expect.row;
    EXPECT_EQ(screen.RowText(expect.row), expect.text) << "row " << expect.row;
  }
}

const std::string k30(30, 'x');
const std::string k80(80, 'x');
// The last byte differs, which shows where the 81st byte lands.
const std::string k81 = std::string(80, 'x') + "y";

// Text of up to 80 bytes that does not fit in the rest of the row starts on the next: 30 bytes at
// column 60 would end at 89, so they move; at column 51 they end at 80 and stay. Longer text is
// not moved but runs on: 81 bytes at column 50 put 31 on row 3 and 50 on row 4. Writing the last
// cell of row 25 reports column 1 with the wrap pending, and the next byte or line end scrolls
// first; a line end then adds its own scroll. Numbers carry a sign or blank in front and a blank
// behind.
INSTANTIATE_TEST_SUITE_P(
    Rules, ScreenWriteTest,
    ::testing::Values(
        WriteCase{"TextNotFittingMovesToNextRow",
                  [](Screen& s) { s.MoveTo(3, 60); s.WriteText(k30); }, 4, 31, false,
                  {{3, Letters(3, 80)}, {4, k30 + Letters(4, 50)}}},
        WriteCase{"TextFittingExactlyStaysOnRow",
                  [](Screen& s) { s.MoveTo(3, 51); s.WriteText(k30); }, 4, 1, false,
                  {{3, Letters(3, 50) + k30}, {4, Letters(4, 80)}}},
        WriteCase{"Text81AtColumn1FillsRowAndOneMore",
                  [](Screen& s) { s.MoveTo(3, 1); s.WriteText(k81); }, 4, 2, false,
                  {{3, k80}, {4, "y" + Letters(4, 79)}}},
        WriteCase{"Text81IsNotMovedByTheFitRule",
                  [](Screen& s) { s.MoveTo(3, 50); s.WriteText(k81); }, 4, 51, false,
                  {{3, Letters(3, 49) + Fill('x', 31)}, {4, Fill('x', 49) + "y" + Letters(4, 30)},
                   {5, Letters(5, 80)}}},
        WriteCase{"Text80AtColumn2StartsOnNextRow",
                  [](Screen& s) { s.MoveTo(3, 2); s.WriteText(k80); }, 5, 1, false,
                  {{3, Letters(3, 80)}, {4, k80}, {5, Letters(5, 80)}}},
        WriteCase{"WriteLineOf80LeavesNextRowUntouched",
                  [](Screen& s) { s.MoveTo(5, 1); s.WriteLine(k80); }, 7, 1, false,
                  {{5, k80}, {6, Letters(6, 80)}, {7, Letters(7, 80)}}},
        WriteCase{"WriteLineOfEmptyIsALineEnd",
                  [](Screen& s) { s.MoveTo(5, 40); s.WriteLine(""); }, 6, 1, false,
                  {{5, Letters(5, 80)}, {6, Letters(6, 80)}}},
        WriteCase{"LastCellSetsWrapPendingWithoutScroll",
                  [](Screen& s) { s.MoveTo(25, 80); s.WriteText("z"); }, 25, 1, true,
                  {{1, Letters(1, 80)}, {25, Letters(25, 79) + "z"}}},
        WriteCase{"WritingAfterWrapPendingScrollsFirst",
                  [](Screen& s) { s.MoveTo(25, 80); s.WriteText("z"); s.WriteText("w"); },
                  25, 2, false,
                  {{1, Letters(2, 80)}, {24, Letters(25, 79) + "z"}, {25, "w" + Fill(' ', 79)}}},
        WriteCase{"EmptyTextKeepsWrapPending",
                  [](Screen& s) { s.MoveTo(25, 80); s.WriteText("z"); s.WriteText(""); }, 25, 1,
                  true, {{1, Letters(1, 80)}, {25, Letters(25, 79) + "z"}}},
        WriteCase{"MoveClearsWrapPending",
                  [](Screen& s) {
                    // The move cancels the pending scroll, so "w" goes to row 10, column 5, and
                    // row 1 still holds its A's.
                    s.MoveTo(25, 80); s.WriteText("z"); s.MoveTo(10, 5); s.WriteText("w");
                  },
                  10, 6, false, {{1, Letters(1, 80)}, {10, "JJJJw" + Letters(10, 75)}}},
        WriteCase{"LineEndWhileWrapPendingScrollsTwice",
                  [](Screen& s) { s.MoveTo(25, 80); s.WriteText("z"); s.WriteLine(""); },
                  25, 1, false,
                  {{1, Letters(3, 80)}, {23, Letters(25, 79) + "z"}, {24, Fill(' ', 80)},
                   {25, Fill(' ', 80)}}},
        WriteCase{"WriteLineOnRow25Scrolls",
                  [](Screen& s) { s.MoveTo(25, 1); s.WriteLine("ab"); }, 25, 1, false,
                  {{1, Letters(2, 80)}, {24, "ab" + Letters(25, 78)}, {25, Fill(' ', 80)}}},
        WriteCase{"FitRuleOnRow25Scrolls",
                  [](Screen& s) { s.MoveTo(25, 60); s.WriteText(k30); }, 25, 31, false,
                  {{1, Letters(2, 80)}, {24, Letters(25, 80)}, {25, k30 + Fill(' ', 50)}}},
        WriteCase{"LongTextOnRow25ScrollsBetweenBytes",
                  [](Screen& s) { s.MoveTo(25, 1); s.WriteText(k81); }, 25, 2, false,
                  {{1, Letters(2, 80)}, {24, k80}, {25, "y" + Fill(' ', 79)}}},
        WriteCase{"Text80EndingOnRow24GoesToRow25",
                  [](Screen& s) { s.MoveTo(24, 1); s.WriteText(k80); }, 25, 1, false,
                  {{1, Letters(1, 80)}, {24, k80}, {25, Letters(25, 80)}}},
        WriteCase{"ControlBytesAreGlyphs",
                  [](Screen& s) { s.MoveTo(2, 10); s.WriteText(std::string("\r\n\a\b\t\0x", 7)); },
                  2, 17, false,
                  {{2, Letters(2, 9) + std::string("\r\n\a\b\t\0x", 7) + Letters(2, 64)},
                   {3, Letters(3, 80)}}},
        WriteCase{"NumberThenText",
                  [](Screen& s) { s.MoveTo(1, 1); s.WriteNumber(53); s.WriteText("at: "); },
                  1, 9, false, {{1, " 53 at: " + Letters(1, 72)}}},
        WriteCase{"NegativeAndZeroNumbers",
                  [](Screen& s) { s.MoveTo(1, 1); s.WriteNumber(-5); s.WriteNumber(0); }, 1, 7,
                  false, {{1, "-5  0 " + Letters(1, 74)}}},
        WriteCase{"ExtremeNumbers",
                  [](Screen& s) { s.MoveTo(1, 1); s.WriteNumber(LONG_MIN); s.WriteNumber(LONG_MAX); },
                  1, 43, false,
                  {{1, "-9223372036854775808  9223372036854775807 " + Letters(1, 38)}}},
        WriteCase{"NumberObeysTheFitRule",
                  [](Screen& s) { s.MoveTo(1, 78); s.WriteNumber(53); }, 2, 5, false,
                  {{1, Letters(1, 80)}, {2, " 53 " + Letters(2, 76)}}}),
    [](const ::testing::TestParamInfo<WriteCase>& param_info) { return param_info.param.name; });

TEST(ScreenScroll, NewRowTakesTheCurrentColours) {
  Screen screen = Lettered();
  // 14 on 1 gives the attribute 1 * 16 + 14 = 0x1E. The letters were written before this, in 7 on
  // 0.
  ASSERT_TRUE(screen.SetColours(14, 1));
  screen.MoveTo(25, 1);
  // The line end on the last row scrolls; the blank row that comes in is filled with the colours
  // of this moment.
  screen.WriteLine("ab");
  for (int column = 1; column <= kColumns; ++column) {
    EXPECT_EQ(screen.At(25, column), (Cell{' ', 0x1E})) << column;
  }
  // The moved rows keep their own colours: "ab" was written in 14 on 1, the rest in 7 on 0.
  EXPECT_EQ(screen.At(24, 1), (Cell{'a', 0x1E}));
  // Row 25 held Y's. The first two were overwritten by "ab" before the row moved up, the third was
  // not.
  EXPECT_EQ(screen.At(24, 3), (Cell{'Y', 0x07}));
}

TEST(ScreenClear, FillsWithBlanksInCurrentColoursAndHomes) {
  Screen screen = Lettered();
  screen.MoveTo(25, 80);
  // Leaves a wrap pending, so the test can tell that Clear drops it and does not merely home the
  // position.
  screen.WriteText("z");
  ASSERT_TRUE(screen.WrapPending());
  ASSERT_TRUE(screen.SetColours(7, 1));
  screen.Clear();
  EXPECT_FALSE(screen.WrapPending());
  EXPECT_EQ(screen.OutputRow(), 1);
  EXPECT_EQ(screen.OutputColumn(), 1);
  // ASSERT stops at the first wrong cell, where EXPECT could report 2000 of them. The attribute is
  // 1 * 16 + 7 = 0x17.
  for (const Cell& cell : screen.Cells()) ASSERT_EQ(cell, (Cell{' ', 0x17}));
  ASSERT_TRUE(screen.SetColours(7, 0));
  screen.Clear();
  for (const Cell& cell : screen.Cells()) ASSERT_EQ(cell, (Cell{' ', 0x07}));
}

// `ok` is the return value. The colours afterwards are listed apart from it, because a refused
// call can still have changed the foreground.
struct ColourCase {
  int foreground, background;
  bool ok;
  int foreground_after, background_after;
  uint8_t attr_written;  // attribute of a cell written afterwards
};
void PrintTo(const ColourCase& c, std::ostream* os) {
  *os << "SetColours(" << c.foreground << ", " << c.background << ")";
}

class ScreenColoursTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ScreenColoursTest, TakesWhatIsInRange) {
  const ColourCase& c = GetParam();
  Screen screen;
  screen.Clear();
  EXPECT_EQ(screen.SetColours(c.foreground, c.background), c.ok);
  // The getters return the numbers as they were given, not as they are shown: a background of 9
  // reads back as 9, although the cell gets 1.
  EXPECT_EQ(screen.Foreground(), c.foreground_after);
  EXPECT_EQ(screen.Background(), c.background_after);
  screen.WriteText(" ");
  EXPECT_EQ(screen.At(1, 1).attr, c.attr_written);
  EXPECT_EQ(screen.At(1, 2).attr, 0x07) << "cells already on the screen keep their colours";
}

// Foreground runs from 0 to 31 and background from 0 to 15. The foreground is checked and stored
// first, so (3, 16) keeps the 3, while (-1, 3) stops before the valid background is taken. In the
// attribute, 16 in the foreground becomes the top bit: 31 on 7 is 0x80 + 0x70 + 0x0F = 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ScreenColoursTest,
    ::testing::Values(ColourCase{15, 0, true, 15, 0, 0x0F},
                      ColourCase{0, 15, true, 0, 15, 0x70},  // black on light grey
                      ColourCase{31, 7, true, 31, 7, 0xFF},  // bright white, blinking
                      ColourCase{16, 0, true, 16, 0, 0x80},
                      ColourCase{4, 9, true, 4, 9, 0x14},  // background shows modulo 8
                      ColourCase{32, 0, false, 7, 0, 0x07}, ColourCase{-1, 3, false, 7, 0, 0x07},
                      ColourCase{3, 16, false, 3, 0, 0x03},  // the new foreground stays
                      ColourCase{12, -1, false, 12, 0, 0x0C},
                      ColourCase{40, 40, false, 7, 0, 0x07}));

struct MoveCase {
  int row, column;
  bool ok;
};
void PrintTo(const MoveCase& c, std::ostream* os) {
  *os << "MoveTo(" << c.row << ", " << c.column << ")";
}

class ScreenMoveTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(ScreenMoveTest, OnlyOnTheScreen) {
  const MoveCase& c = GetParam();
  Screen screen;
  screen.Clear();
  // Neither 7 nor 9 occurs in the table, so a refused move that changed the row or the column
  // alone would show.
  ASSERT_TRUE(screen.MoveTo(7, 9));
  EXPECT_EQ(screen.MoveTo(c.row, c.column), c.ok);
  EXPECT_EQ(screen.OutputRow(), c.ok ? c.row : 7);
  EXPECT_EQ(screen.OutputColumn(), c.ok ? c.column : 9);
}

// Rows run from 1 to 25 and columns from 1 to 80. The refused cases include the values just
// outside each limit, the accepted ones both corners.
INSTANTIATE_TEST_SUITE_P(Ranges, ScreenMoveTest,
                         ::testing::Values(MoveCase{26, 1, false}, MoveCase{0, 1, false},
                                           MoveCase{1, 0, false}, MoveCase{1, 81, false},
                                           MoveCase{-3, -3, false}, MoveCase{25, 80, true},
                                           MoveCase{1, 1, true}, MoveCase{13, 40, true}));

// A move that is refused must change nothing at all, and that includes the scroll still owed after
// the last cell was written.
TEST(ScreenMove, RefusedMoveKeepsWrapPending) {
  Screen screen;
  screen.Clear();
  screen.MoveTo(25, 80);
  screen.WriteText("z");
  EXPECT_FALSE(screen.MoveTo(26, 1));
  EXPECT_TRUE(screen.WrapPending());
}

struct UpperCase_ {
  std::string in, out;
};

TEST(UpperCase, LettersAndCodePage437Letters) {
  // Strings that contain a NUL are given with their length, or they would end there.
  const std::vector<UpperCase_> cases = {
      {"", ""},
      {"part1.nc", "PART1.NC"},
      {"MiXeD 09_-~{}", "MIXED 09_-~{}"},
      {"\x84\x94\x81\x82\xA4\x86\x87", "\x8E\x99\x9A\x90\xA5\x8F\x80"},
      // Capitals, other accented letters, control bytes and NUL pass unchanged.
      {"\x8E\x83\x85\xA0\xE1\xFF", "\x8E\x83\x85\xA0\xE1\xFF"},
      {std::string("a\0b\r\n", 5), std::string("A\0B\r\n", 5)},
      {"`@[{", "`@[{"},  // the neighbours of the letter ranges
  };
  for (const UpperCase_& c : cases) EXPECT_EQ(UpperCase(c.in), c.out) << c.in;
  // Every byte value: only the 26 + 7 letters change.
  int changed = 0;
  // Catches a byte that the cases above do not name: 26 ASCII letters and the 7 accented ones of
  // the fourth case make 33.
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    if (UpperCase(in) != in) ++changed;
  }
  EXPECT_EQ(changed, 33);
}

TEST(Cp437, Utf8TextBecomesTheBytesOfItsGlyphs) {
  struct Case {
    const char* what;
    std::string utf8, cp437;
  };
  // Each case goes through the decoder whole and byte by byte. "Lead after lead" shows the
  // recovery: the first C3 is followed by no continuation byte and stands for itself, then C3 A9
  // is read as a new sequence and becomes 82.
  const std::vector<Case> cases = {
      {"ASCII", "O1234.NC ~", "O1234.NC ~"},
      {"micro, degree, accents", "\xC2\xB5srv \xC2\xB0 \xC3\xA9\xC3\x84\xC3\x9F",
       "\xE6srv \xF8 \x82\x8E\xE1"},
      {"lsblk's tree", "\xE2\x94\x9C\xE2\x94\x80sda1 \xE2\x94\x94\xE2\x94\x80 \xE2\x94\x82",
       "\xC3\xC4sda1 \xC0\xC4 \xB3"},
      {"greek and maths", "\xCE\xB1\xCF\x80\xE2\x88\x9E\xC2\xB1", "\xE0\xE3\xEC\xF1"},
      // No glyph in the table, or only a control byte's: a placeholder.
      {"euro, CJK, emoji", "\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80.nc", "???.nc"},
      {"glyphs of control bytes", "\xE2\x99\xAA\xE2\x97\x99\xE2\x8C\x82", "???"},
      // Bytes of no well-formed UTF-8 stand for themselves, the next byte read afresh.
      {"Latin-1 micro", "\xB5srv", "\xB5srv"},
      {"lone continuation",
       "a\x80\xBF"
       "b",
       "a\x80\xBF"
       "b"},
      {"cut sequence", "\xE2\x94x\xC2", "\xE2\x94x\xC2"},
      {"lead after lead", "\xC3\xC3\xA9", "\xC3\x82"},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", "\xC0\xAF\xE0\x80\xAF"},
      {"surrogate", "\xED\xA0\x80", "\xED\xA0\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
      {"control bytes", std::string("a\0\r\n\x1b", 5), std::string("a\0\r\n\x1b", 5)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToCp437Text(c.utf8), c.cp437) << c.what;
    // Fed a byte at a time, with the end in the middle of nothing, the same.
    Utf8ToCp437 decoder;
    std::string out;
    // The decoder has to keep an unfinished sequence from one call to the next; output appears
    // once it is decided what the bytes are.
    for (const char ch : c.utf8) decoder.Feed(static_cast<uint8_t>(ch), out);
    // Hands out what is still held back at the end. In "cut sequence" the final C2 waits for a
    // byte that does not come, and would be missing without this call.
    decoder.Finish(out);
    EXPECT_EQ(out, c.cp437) << c.what;
  }
  // Every glyph of the table but those of the control bytes comes back as its byte.
  for (int b = 128; b < 256; ++b) {
    const char32_t glyph = Cp437ToUnicode(static_cast<uint8_t>(b));
    std::string utf8;
    // Encodes the glyph by hand: two bytes below 0x800, such as C2 B5 for U+00B5, and otherwise
    // three, such as E2 94 80 for U+2500. No glyph of the table lies above U+FFFF, so four bytes
    // are not needed.
    if (glyph < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (glyph >> 6)), static_cast<char>(0x80 | (glyph & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xE0 | (glyph >> 12)),
              static_cast<char>(0x80 | ((glyph >> 6) & 0x3F)),
              static_cast<char>(0x80 | (glyph & 0x3F))};
    }
    EXPECT_EQ(Utf8ToCp437Text(utf8), std::string(1, static_cast<char>(b))) << b;
  }
}

}  // namespace
}  // namespace vni
