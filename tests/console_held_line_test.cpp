// HeldLine: a line that comes in pieces shows as one write of the whole line would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "console/headless.h"
#include "console/held_line.h"
#include "platform/wait.h"
#include "support/recording_sink.h"

namespace vni {
namespace {

// A console on a headless backend, its screen read back after a present.
struct TestConsole {
  TestConsole() : backend(&waiter), console(backend, sink, waiter) { console.ClearScreen(); }
  std::string Screen() {
    console.Present();
    return backend.Text() + "|cursor " + std::to_string(backend.CursorRow()) + "," +
           std::to_string(backend.CursorColumn());
  }
  Waiter waiter;
  test::RecordingSink sink;
  HeadlessBackend backend;
  Console console;
};

std::string Numbered(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

struct Case {
  const char* name;
  size_t length;             // of the line
  std::vector<size_t> cuts;  // piece lengths, repeated until the line is used up
  int column;                // where the line begins on row 3
};

// Written at the given column of row 3 (the fit rule moves a short text that does not fit
// the rest of the row), then a second line, so the line end and what follows it count too.
TEST(HeldLine, PiecesShowAsOneWriteOfTheWholeLine) {
  const Case cases[] = {
      {"long_in_bytes", 300, {1}, 60},
      {"long_in_small_pieces", 500, {7, 13}, 45},
      {"long_in_row_sized_pieces", 400, {80}, 70},
      {"long_in_big_pieces", 1000, {100, 170}, 1},
      {"long_in_one_piece", 250, {250}, 30},
      {"short_in_pieces_past_the_row_end", 30, {5}, 70},
      {"short_that_fits", 20, {3, 4}, 10},
      {"exactly_a_row", 80, {20}, 41},
      {"just_over_the_hold", 162, {1}, 79},
      {"long_ending_in_a_short_rest_past_the_row_end", 222, {1}, 50},
      {"empty", 0, {1}, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Numbered(c.length);
    TestConsole whole, pieces;
    for (TestConsole* t : {&whole, &pieces}) t->console.MoveTo(3, c.column);
    whole.console.WriteLine(text);
    whole.console.WriteLine("next");

    int writes = 0;
    HeldLine line(pieces.console, [&] { ++writes; });
    size_t at = 0;
    for (size_t k = 0; at < text.size(); ++k) {
      const size_t n = c.cuts[k % c.cuts.size()];
      line.Add(std::string_view(text).substr(at, n));
      at += n;
    }
    line.End();
    pieces.console.WriteLine("next");
    EXPECT_EQ(pieces.Screen(), whole.Screen());
    // A line that never holds twice the hold goes out in one write, at its end.
    EXPECT_EQ(writes > 1, c.length >= 162);
  }
}

// The holding is bounded: a long line goes out while it comes, all but its last 161 bytes
// at most before it ends.
TEST(HeldLine, ALongLineGoesOutWhileItComes) {
  TestConsole whole, pieces;
  const std::string text = Numbered(80 * 19 + 40);
  whole.console.WriteLine(text);
  whole.Screen();
  HeldLine line(pieces.console);
  for (const char c : text) line.Add(std::string_view(&c, 1));
  pieces.Screen();
  const int full_rows = static_cast<int>((text.size() - 161) / 80);  // 17
  for (int row = 1; row <= full_rows; ++row) {
    EXPECT_EQ(pieces.backend.Row(row), whole.backend.Row(row)) << "row " << row;
  }
  EXPECT_EQ(pieces.backend.RowTrimmed(20), "");  // the end is still held
  line.End();
  EXPECT_EQ(pieces.Screen(), whole.Screen());
}

// After the end the next line starts afresh, each one on its own row.
TEST(HeldLine, TheEndStartsTheNextLine) {
  TestConsole whole, pieces;
  HeldLine line(pieces.console);
  for (const std::string& text : {std::string("G1 X10"), Numbered(200), std::string("M30")}) {
    whole.console.WriteLine(text);
    for (const char c : text) line.Add(std::string_view(&c, 1));
    line.End();
  }
  line.End();  // an empty line is a line end of its own
  whole.console.WriteLine("");
  whole.console.WriteText("x");
  pieces.console.WriteText("x");
  EXPECT_EQ(pieces.Screen(), whole.Screen());
}

}  // namespace
}  // namespace vni
