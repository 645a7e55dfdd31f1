// Local file names as the screen shows them and the keyboard types them: in code page 437.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cp437_glyphs.h"
#include "platform/files_internal.h"

namespace vni {

namespace {

// The next character of well-formed UTF-8 at `at` (moved past it), or -1 for a byte that is no part
// of well-formed UTF-8: a stray continuation byte, an overlong form, a surrogate, a code point past
// U+10FFFF or a sequence cut short.
long NextCharacter(std::string_view text, size_t& at) {
  const auto lead = static_cast<uint8_t>(text[at]);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  size_t need = 0;
  char32_t code = 0;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  if (text.size() - at <= need) return -1;
  for (size_t i = 1; i <= need; ++i) {
    const auto byte = static_cast<uint8_t>(text[at + i]);
    if (byte < low || byte > high) return -1;
    low = 0x80;
    high = 0xBF;
    code = (code << 6) | (byte & 0x3Fu);
  }
  at += need + 1;
  return static_cast<long>(code);
}

}  // namespace

std::string ShownName(std::string_view stored) {
  std::string shown;
  shown.reserve(stored.size());
  for (size_t at = 0; at < stored.size();) {
    const size_t start = at;
    const long character = NextCharacter(stored, at);
    if (character < 0) return std::string(stored);
    if (at - start == 1) {
      shown.push_back(stored[start]);
      continue;
    }
    // Only a glyph of the upper half: the lower one's pictures stand for control bytes,
    // which a name cannot be typed with.
    const int byte = UnicodeToCp437(static_cast<char32_t>(character));
    if (byte < 128) return std::string(stored);
    shown.push_back(static_cast<char>(byte));
  }
  return shown;
}

bool SameShownName(const std::string& stored, const std::string& typed) {
  return SameIgnoringCase(ShownName(stored), ShownName(typed));
}

}  // namespace vni
