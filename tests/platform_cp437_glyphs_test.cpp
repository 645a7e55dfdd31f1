// The code page 437 glyph table that the terminal backends draw with and decode typed
// characters by: known glyphs, and every byte with a printable glyph of its own that typing
// it gives back.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "platform/cp437_glyphs.h"

namespace vni {
namespace {

TEST(Cp437, KnownGlyphs) {
  const std::vector<std::pair<int, char32_t>> glyphs = {
      {0, U' '},        {1, U'\u263A'},   {3, U'\u2665'},   {7, U'\u2022'},   {10, U'\u25D9'},
      {13, U'\u266A'},  {27, U'\u2190'},  {31, U'\u25BC'},  {32, U' '},       {65, U'A'},
      {126, U'~'},      {127, U'\u2302'}, {128, U'\u00C7'}, {132, U'\u00E4'}, {176, U'\u2591'},
      {196, U'\u2500'}, {219, U'\u2588'}, {225, U'\u00DF'}, {254, U'\u25A0'}, {255, U'\u00A0'}};
  for (auto [byte, glyph] : glyphs) {
    EXPECT_EQ(Cp437ToUnicode(static_cast<uint8_t>(byte)), glyph) << byte;
  }
}

TEST(Cp437, EveryByteHasItsOwnPrintableGlyph) {
  std::set<char32_t> seen;
  for (int b = 1; b < 256; ++b) {
    const char32_t glyph = Cp437ToUnicode(static_cast<uint8_t>(b));
    if (b != 32) {
      EXPECT_TRUE(glyph > 32 && glyph != 127) << "control glyph for byte " << b;
    }
    EXPECT_TRUE(seen.insert(glyph).second) << "duplicate glyph for byte " << b;
    EXPECT_EQ(UnicodeToCp437(glyph), b) << "typed glyph of byte " << b;
  }
  EXPECT_EQ(UnicodeToCp437(U'\x1b'), 27);
  EXPECT_EQ(UnicodeToCp437(U'\u4E2D'), -1);
  EXPECT_EQ(UnicodeToCp437(U'\u20AC'), -1);
}

}  // namespace
}  // namespace vni
