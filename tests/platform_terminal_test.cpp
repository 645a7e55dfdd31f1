// The request that asks a terminal window to grow to the 80x25 screen, byte for byte: what
// a terminal of each size is sent (tmux does not act on it, so the end-to-end tests can
// only see that it went out).
#include <gtest/gtest.h>

#include <string>

#include "platform/terminal.h"

namespace vni {
namespace {

TEST(WindowSizeRequestTest, AsksForWhatIsMissingAndKeepsWhatIsLarger) {
  struct Case {
    int rows, columns;
    std::string request;
  } cases[] = {
      {24, 80, "\x1b[8;25;80t"},    // the size most terminals open at
      {20, 60, "\x1b[8;25;80t"},    // both too small
      {24, 132, "\x1b[8;25;132t"},  // a wider window keeps its width
      {50, 79, "\x1b[8;50;80t"},    // a taller one keeps its height
      {1, 1, "\x1b[8;25;80t"},
      {25, 80, ""},  // large enough: nothing is sent
      {60, 200, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowSizeRequest(c.rows, c.columns), c.request) << c.rows << "x" << c.columns;
  }
}

}  // namespace
}  // namespace vni
