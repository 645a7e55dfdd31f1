// The name grid on a headless screen: each name stays in its cell, a longer one cut with
// a mark, whether it is drawn as it arrives or as a page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "console/headless.h"
#include "platform/wait.h"
#include "support/recording_sink.h"
#include "transfer/name_grid.h"

namespace vni {
namespace {

using test::RecordingSink;

constexpr char kMark = '\xAF';  // '»' of code page 437

class NameGridTest : public ::testing::Test {
 protected:
  NameGridTest() : backend(&waiter), console(backend, sink, waiter) { console.ClearScreen(); }

  std::string Row(int row) const { return console.screen().RowText(row); }

  // A row as the grid should draw it: each text from its cell's column on.
  static std::string Expected(const std::vector<std::string>& texts) {
    std::string row(kColumns, ' ');
    for (size_t i = 0; i < texts.size(); ++i) {
      const size_t column = 1 + 13 * i;
      row.replace(column, texts[i].size(), texts[i]);
    }
    return row.substr(0, kColumns);
  }

  Waiter waiter;
  RecordingSink sink;
  HeadlessBackend backend;
  Console console;
};

TEST_F(NameGridTest, ANameLongerThanItsCellIsCutThereWithAMark) {
  // 13 characters fill a cell up to the next; the fifth cell reaches column 80 (27
  // characters).
  const std::vector<std::string> names = {
      std::string(13, 'A'), std::string(14, 'B'), std::string(255, 'C'), "O1.NC",
      std::string(28, 'D'),
      // The second row: a name just fitting the fifth cell, after short ones.
      "a", "b", "c", "d", std::string(27, 'E')};
  const std::string row1 =
      Expected({std::string(13, 'A'), std::string(12, 'B') + kMark, std::string(12, 'C') + kMark,
                "O1.NC", std::string(26, 'D') + kMark});
  const std::string row2 = Expected({"a", "b", "c", "d", std::string(27, 'E')});

  // As the names arrive (the listing), and as a page (paging, the send's field).
  NameGrid arriving(console, 1, 2, 7, 0);
  for (const std::string& name : names) arriving.Add(name);
  EXPECT_EQ(Row(1), row1);
  EXPECT_EQ(Row(2), row2);
  EXPECT_EQ(Row(3), std::string(kColumns, ' ')) << "nothing wraps onto the next row";

  console.ClearScreen();
  NameGrid page(console, 5, 6, 7, 0);
  page.Show(names, 0);
  EXPECT_EQ(Row(5), row1);
  EXPECT_EQ(Row(6), row2);
  EXPECT_EQ(Row(7), std::string(kColumns, ' '));
  EXPECT_TRUE(sink.Raised().empty());
}

TEST_F(NameGridTest, PagesOfLongNamesKeepTheirCellsAndTheCount) {
  // Two rows of long names: the page holds nine of them and the count; every page turned
  // to shows each name cut in its own cell, the names themselves kept whole by the pager.
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'x'; ++c) names.push_back(std::string(200, c) + ".NC");
  NameGrid grid(console, 1, 2, 7, 0);
  NamePager pager(grid, names);
  pager.Show();
  auto cut = [](char c, size_t width) { return std::string(width - 1, c) + kMark; };
  EXPECT_EQ(Row(1),
            Expected({cut('a', 13), cut('b', 13), cut('c', 13), cut('d', 13), cut('e', 27)}));
  EXPECT_EQ(Row(2), Expected({cut('f', 13), cut('g', 13), cut('h', 13), cut('i', 13), "+15 more"}));
  ASSERT_TRUE(pager.Key(key::kPageDown));
  EXPECT_EQ(Row(1),
            Expected({cut('j', 13), cut('k', 13), cut('l', 13), cut('m', 13), cut('n', 27)}));
  EXPECT_EQ(Row(2), Expected({cut('o', 13), cut('p', 13), cut('q', 13), cut('r', 13), "+6 more"}));
  ASSERT_TRUE(pager.Key(key::kPageDown));
  EXPECT_EQ(Row(2), Expected({cut('x', 13)}));
  ASSERT_TRUE(pager.Key(key::kPageUp));
  ASSERT_TRUE(pager.Key(key::kPageUp));
  EXPECT_EQ(Row(1).substr(1, 13), cut('a', 13));
}

}  // namespace
}  // namespace vni
