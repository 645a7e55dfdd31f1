// The code page 437 glyphs of all 256 byte values, as Unicode code points.
#pragma once

#include <cstdint>

namespace vni {

char32_t Cp437ToUnicode(uint8_t byte);

}  // namespace vni
