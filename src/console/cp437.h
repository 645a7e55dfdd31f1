// The code page 437 glyphs of all 256 byte values, as Unicode code points.
#pragma once

#include <cstdint>

namespace vni {

char32_t Cp437ToUnicode(uint8_t byte);

// The byte whose glyph is `ch`, for typed characters: ASCII (control codes included) maps
// to itself, every other glyph of the table to its byte; -1 when code page 437 lacks it.
int UnicodeToCp437(char32_t ch);

}  // namespace vni
