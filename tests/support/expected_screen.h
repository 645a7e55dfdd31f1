// Compares the presented screen with an expected-screen fixture (tests/fixtures/*.txt).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "console/headless.h"
#include "platform/console_backend.h"

namespace vni::test {

// Compares the presented screen with an expected-screen fixture: "row N |text|" is the row
// without its trailing blanks, "attr R C FG BG" the colour of one cell; a row that the
// fixture does not name must be blank.
inline void ExpectScreen(const HeadlessBackend& screen, const std::string& fixture) {
  std::ifstream in(std::string(VNI_FIXTURES_DIR) + "/" + fixture);
  ASSERT_TRUE(in) << "missing fixture " << fixture;
  const CellGrid cells = screen.Cells();
  std::set<int> named;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "row") {
      int row = 0;
      fields >> row;
      const size_t open = line.find('|');
      const size_t close = line.rfind('|');
      ASSERT_NE(open, close) << fixture << ": " << line;
      named.insert(row);
      EXPECT_EQ(screen.RowTrimmed(row), line.substr(open + 1, close - open - 1))
          << fixture << ", row " << row;
    } else if (kind == "attr") {
      int row = 0, column = 0, foreground = 0, background = 0;
      fields >> row >> column >> foreground >> background;
      EXPECT_EQ(cells[(row - 1) * kColumns + column - 1].attr, MakeAttr(foreground, background))
          << fixture << ", cell " << row << "," << column;
    } else {
      ADD_FAILURE() << fixture << ": unknown line " << line;
    }
  }
  for (int row = 1; row <= kRows; ++row) {
    if (named.count(row) == 0) {
      EXPECT_EQ(screen.RowTrimmed(row), "") << fixture << ", row " << row;
    }
  }
}

}  // namespace vni::test
