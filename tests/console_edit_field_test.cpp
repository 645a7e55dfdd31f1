// The field editor: key sequences and what they leave in FieldText, Cancelled, the
// field's cells and colours, and the output position.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/edit_field.h"
#include "console/headless.h"
#include "platform/wait.h"
#include "support/recording_sink.h"

namespace vni {
namespace {

using test::RecordingSink;

using namespace std::chrono_literals;

const std::string kPrompt = "File to receive: ";  // the field starts at column 18
constexpr int kRow = 24;
constexpr int kStart = 18;

std::string Ext(int code) {
  return key::Extended(code);
}
// Built by length, so that code 0 gives a string of one NUL byte and not an empty one.
std::string Byte(int code) {
  return std::string(1, static_cast<char>(code));
}

// Cell attributes in the expectations: n = 7 on 0 (text and erasing blanks), r = the
// cursor cell (0 on 15, black on light grey), d = the untouched dots of the fixture.
uint8_t AttrOf(char code) {
  // The low four bits are the foreground and the next three the background. Background 15 shows
  // modulo 8 as 7, hence 0x70 for the cursor cell.
  switch (code) {
    case 'n':
      return 0x07;
    case 'r':
      return 0x70;
    case 'd':
      return 0x02;
  }
  // None of the three attributes above, so a mistyped letter in a fixture makes the comparison
  // fail.
  return 0xEE;
}

// One run of the editor. `cells` and `attrs` run in step and reach past the field into the dots
// where there is room, which shows that the editor stopped where it should.
struct FieldCase {
  const char* name;
  std::vector<std::string> keys;
  std::string text;
  bool cancelled;
  std::string cells;  // bytes of row 24 from the start column on
  std::string attrs;  // one attribute letter per byte of `cells`
  int out_row, out_column;
  int start_column = kStart;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.name;
}

class EditFieldTest : public ::testing::TestWithParam<FieldCase> {
 protected:
  EditFieldTest() : backend(&waiter), console(backend, sink, waiter) {}

  // The caller's side: the prompt on row 24 without a line end. The rest of the row holds
  // green dots, so every cell that the field writes beyond what it should shows.
  void Prompt(int start_column) {
    console.ClearScreen();
    console.MoveTo(kRow, start_column);
    console.SetColours(2, 0);
    // From column 18 these are 80 - 18 + 1 = 63 dots. They end exactly in column 80, so the row is
    // filled without a scroll and the position goes to row 25, which is why the prompt needs a
    // move back.
    console.WriteText(std::string(kColumns - start_column + 1, '.'));
    console.SetColours(7, 0);
    console.MoveTo(kRow, 1);
    // Other start columns get a filler of the right length, such as 74 characters for a field at
    // column 75.
    console.WriteText(start_column == kStart ? kPrompt : std::string(start_column - 1, '>'));
    // An ASSERT in a helper leaves the helper, not the test: the caller goes on, with the failure
    // recorded.
    ASSERT_EQ(console.OutputColumn(), start_column);
  }

  Waiter waiter;
  RecordingSink sink;
  HeadlessBackend backend;
  Console console;
};

TEST_P(EditFieldTest, KeysGiveTextFlagCellsAndPosition) {
  const FieldCase& c = GetParam();
  Prompt(c.start_column);
  backend.PushKeys(c.keys);
  std::string text = "left over from before";
  bool cancelled = true;
  EditField(console, text, cancelled);

  EXPECT_EQ(text, c.text);
  EXPECT_EQ(cancelled, c.cancelled);
  ASSERT_EQ(c.cells.size(), c.attrs.size()) << "bad fixture";
  const Screen& screen = console.screen();
  for (size_t i = 0; i < c.cells.size(); ++i) {
    const int column = c.start_column + static_cast<int>(i);
    EXPECT_EQ(screen.At(kRow, column).ch, static_cast<uint8_t>(c.cells[i])) << "column " << column;
    EXPECT_EQ(screen.At(kRow, column).attr, AttrOf(c.attrs[i])) << "column " << column;
  }
  if (c.start_column == kStart) {
    EXPECT_EQ(screen.RowText(kRow).substr(0, kStart - 1), kPrompt);
  }
  EXPECT_EQ(screen.RowText(25), std::string(80, ' ')) << "the row below stays empty";
  EXPECT_EQ(screen.RowText(1), std::string(80, ' ')) << "nothing scrolled";
  EXPECT_EQ(console.OutputRow(), c.out_row);
  EXPECT_EQ(console.OutputColumn(), c.out_column);
  EXPECT_EQ(screen.Foreground(), 7);
  EXPECT_EQ(screen.Background(), 0);
  EXPECT_TRUE(sink.Numbers().empty());
  EXPECT_FALSE(console.KeyWaiting()) << "the field reads no key after Enter or Esc";
}

const std::string kEnter = Byte(13), kEsc = Byte(27), kBs = Byte(8);

// After Enter the cursor cell stays behind as a blank, so the position is start + length + 1: "XZ"
// from column 18 ends at 21. Esc blanks the text, the cursor cell and what Backspace had erased,
// and goes to row 25, column 1: "abc", Backspace, Esc blanks four cells. From column 75 the text
// stops at five characters in 75 to 79, as the cursor cell needs column 80; Enter then also ends
// on row 25. An empty text counts as cancelled.
INSTANTIATE_TEST_SUITE_P(
    Keys, EditFieldTest,
    ::testing::Values(
        FieldCase{"EnterOnEmptyCancels", {kEnter}, "", true, " ...", "nddd", kRow, kStart + 1},
        FieldCase{"BackspaceAndLeftOnEmptyDoNothing",
                  {kBs, Ext(key::kLeft), kBs, kEnter},
                  "",
                  true,
                  " ...",
                  "nddd",
                  kRow,
                  kStart + 1},
        FieldCase{"TwoCharactersThenEscBlanksThreeCells",
                  {"a", "b", kEsc},
                  "",
                  true,
                  "   ...",
                  "nnnddd",
                  25,
                  1},
        FieldCase{"EscOnEmptyBlanksTheCursorCell", {kEsc}, "", true, " ..", "ndd", 25, 1},
        FieldCase{"XYBackspaceZEnter",
                  {"X", "Y", kBs, "Z", kEnter},
                  "XZ",
                  false,
                  "XZ ...",
                  "nnnddd",
                  kRow,
                  kStart + 3},
        FieldCase{"BackspaceThenEscBlanksOnlyTheField",
                  {"a", "b", "c", kBs, kEsc},
                  "",
                  true,
                  "    ..",
                  "nnnndd",
                  25,
                  1},
        FieldCase{"CapitalKIsTextLeftArrowRemoves",
                  {"K", "K", Ext(key::kLeft), "k", kEnter},
                  "Kk",
                  false,
                  "Kk ..",
                  "nnndd",
                  kRow,
                  kStart + 3},
        FieldCase{"OtherExtendedKeysAreIgnored",
                  {"a", Ext(key::kRight), Ext(key::kHome), Ext(key::kEnd), Ext(key::kInsert),
                   Ext(key::kDelete), Ext(key::kF1), Ext(key::kF12), Ext(key::kUp),
                   Ext(key::kPageDown), Ext(0), Ext(30), kEnter},
                  "a",
                  false,
                  "a ..",
                  "nndd",
                  kRow,
                  kStart + 2},
        FieldCase{"ControlCharactersAreText",
                  {Byte(9), Byte(1), Byte(10), Byte(0), Byte(3), Byte(127), Byte(0x84), kEnter},
                  std::string("\t\x01\n\0\x03\x7f\x84", 7),
                  false,
                  std::string("\t\x01\n\0\x03\x7f\x84 ..", 10),
                  "nnnnnnnndd",
                  kRow,
                  kStart + 8},
        FieldCase{"TwoByteKeysWithEditingCodesAct",
                  {"a", "b", Ext(8), "c", Ext(13)},
                  "ac",
                  false,
                  "ac ..",
                  "nnndd",
                  kRow,
                  kStart + 3},
        FieldCase{"TwoByteEscCancels", {"a", Ext(27)}, "", true, "  ..", "nndd", 25, 1},
        FieldCase{"BlanksAreKeptAsTyped",
                  {" ", "a", " ", kEnter},
                  " a ",
                  false,
                  " a  ..",
                  "nnnndd",
                  kRow,
                  kStart + 4},
        FieldCase{"TextStopsWhereTheCursorCellReachesColumn80",
                  {"1", "2", "3", "4", "5", "6", "7", "8", kEnter},
                  "12345",
                  false,
                  "12345",
                  "nnnnn",
                  25,
                  1,
                  75},
        FieldCase{"AtTheEdgeBackspaceStillWorks",
                  {"1", "2", "3", "4", "5", "6", "7", kBs, "x", "y", kEnter},
                  "1234x",
                  false,
                  "1234x",
                  "nnnnn",
                  25,
                  1,
                  75},
        FieldCase{"AtTheEdgeEscBlanksToColumn80",
                  {"1", "2", "3", "4", "5", "6", kEsc},
                  "",
                  true,
                  "      ",
                  "nnnnnn",
                  25,
                  1,
                  75},
        FieldCase{"FieldAtColumn80TakesNoText", {"a", "b", kEnter}, "", true, " ", "n", 25, 1, 80}),
    [](const ::testing::TestParamInfo<FieldCase>& param_info) { return param_info.param.name; });

// While the operator types, the presented screen shows the text and the reverse-video
// cursor cell after it, and FieldText follows every key at once.
TEST(EditFieldLive, CursorCellFollowsTheText) {
  Waiter waiter;
  RecordingSink sink;
  HeadlessBackend backend(&waiter);
  Console console(backend, sink, waiter);
  console.ClearScreen();
  console.MoveTo(kRow, 1);
  console.WriteText("File to send: ");
  // Written by the editor's thread, so these two are read only after the join.
  std::string text;
  bool cancelled = true;
  // From here to the join the console belongs to this thread; the test talks to the backend alone.
  std::thread field([&] { EditField(console, text, cancelled); });

  // Polls, since a key is handled on the other thread and shown some time later. `attrs` must be
  // as long as `bytes`. After 10 s it gives up with false, so a wrong screen fails the test and
  // does not hang it.
  auto wait_for_cells = [&](const std::string& bytes, const std::string& attrs) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const CellGrid cells = backend.Cells();
      bool same = true;
      for (size_t i = 0; i < bytes.size() && same; ++i) {
        // Cells lie row by row from 0: the prompt takes 14 columns, so the field starts at 23 * 80
        // + 14 = 1854, which is row 24, column 15.
        const Cell& cell = cells[(kRow - 1) * kColumns + 14 + i];
        same = cell.ch == static_cast<uint8_t>(bytes[i]) && cell.attr == AttrOf(attrs[i]);
      }
      if (same) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };

  // EXPECT and not ASSERT up to the join: leaving the test early would destroy a running thread
  // and terminate the program.
  EXPECT_TRUE(wait_for_cells("  ", "rn")) << "the cursor cell at the start column";
  backend.Type("ab");
  EXPECT_TRUE(wait_for_cells("ab  ", "nnrn"));
  EXPECT_EQ(backend.CursorRow(), 25) << "the cursor cell is drawn with a line end";
  EXPECT_EQ(backend.CursorColumn(), 1);
  backend.PushKey(kBs);
  // The cell of the removed "b" becomes the cursor cell, and the old cursor cell turns back into a
  // normal blank.
  EXPECT_TRUE(wait_for_cells("a  ", "nrn"));
  backend.PushKey(kEnter);
  field.join();
  // The last change may not have been shown yet when the editor returns; after the join the
  // console may be used from here again.
  console.Present();
  EXPECT_EQ(text, "a");
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(wait_for_cells("a  ", "nnn"));
}

}  // namespace
}  // namespace vni
