// The key decoder of the ncursesw backend: characters, Alt with a character, and curses key
// codes turned into PC key values.
#include "platform/terminal_keys.h"

#include <curses.h>

#include <cstring>
#include <string_view>

#include "platform/cp437_glyphs.h"

namespace vni {

namespace {

std::string Extended(int code) {
  return std::string{'\0', static_cast<char>(code)};
}

// Extended PC codes of Alt with a letter or digit (the scan codes of the keys).
int AltCode(char32_t ch) {
  static constexpr std::string_view kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr int kFirst[] = {16, 30, 44};
  if (ch >= 'A' && ch <= 'Z') ch = ch - 'A' + 'a';
  for (int row = 0; row < 3; ++row) {
    const size_t at = kRows[row].find(static_cast<char>(ch));
    if (ch < 128 && at != std::string_view::npos) return kFirst[row] + static_cast<int>(at);
  }
  if (ch >= '1' && ch <= '9') return 120 + static_cast<int>(ch - '1');
  switch (ch) {
    case '0':
      return 129;
    case '-':
      return 130;
    case '=':
      return 131;
    case 127:
    case 8:
      return 14;  // Alt+Backspace
    case 13:
      return 28;  // Alt+Enter
    default:
      return -1;
  }
}

// Extended code of a curses key code, or -1 for keys without a PC value.
int ExtendedCode(int key, const char* name) {
  switch (key) {
    case KEY_UP:
    case KEY_SR:
      return 72;
    case KEY_DOWN:
    case KEY_SF:
      return 80;
    case KEY_LEFT:
    case KEY_SLEFT:
      return 75;
    case KEY_RIGHT:
    case KEY_SRIGHT:
      return 77;
    case KEY_HOME:
    case KEY_SHOME:
    case KEY_A1:
      return 71;
    case KEY_END:
    case KEY_SEND:
    case KEY_C1:
      return 79;
    case KEY_PPAGE:
    case KEY_SPREVIOUS:
    case KEY_A3:
      return 73;
    case KEY_NPAGE:
    case KEY_SNEXT:
    case KEY_C3:
      return 81;
    case KEY_IC:
    case KEY_SIC:
      return 82;
    case KEY_DC:
    case KEY_SDC:
      return 83;
    case KEY_B2:
      return 76;  // the keypad's centre key
    case KEY_BTAB:
      return 15;  // Shift+Tab
    default:
      break;
  }
  if (key >= KEY_F(1) && key <= KEY_F(60)) {
    // F13-F24 are Shift, F25-F36 Ctrl and F49-F60 Alt with F1-F12 (the xterm convention).
    const int n = key - KEY_F(0);
    static constexpr int kF1To10[] = {59, 84, 94, -1, 104};
    static constexpr int kF11And12[] = {133, 135, 137, -1, 139};
    const int group = (n - 1) / 12;
    const int within = (n - 1) % 12;
    const int base = within < 10 ? kF1To10[group] : kF11And12[group];
    if (base < 0) return -1;
    return within < 10 ? base + within : base + within - 10;
  }
  // Ctrl and Alt with the cursor keys come as terminfo extended names (xterm's kLFT5 and
  // so on).
  static constexpr struct {
    const char* name;
    int code;
  } kNamed[] = {{"kLFT5", 115}, {"kRIT5", 116}, {"kUP5", 141},  {"kDN5", 145}, {"kHOM5", 119},
                {"kEND5", 117}, {"kPRV5", 132}, {"kNXT5", 118}, {"kIC5", 146}, {"kDC5", 147},
                {"kLFT3", 155}, {"kRIT3", 157}, {"kUP3", 152},  {"kDN3", 160}, {"kHOM3", 151},
                {"kEND3", 159}, {"kPRV3", 153}, {"kNXT3", 161}, {"kIC3", 162}, {"kDC3", 163}};
  if (key > KEY_MAX && name != nullptr) {
    for (const auto& named : kNamed) {
      if (std::strcmp(name, named.name) == 0) return named.code;
    }
  }
  return -1;
}

}  // namespace

std::string CharacterKey(char32_t ch) {
  if (ch == 127) ch = 8;  // the Backspace key of most terminals sends DEL
  const int byte = UnicodeToCp437(ch);
  if (byte < 0) return {};
  return std::string(1, static_cast<char>(byte));
}

std::string AltKey(char32_t ch) {
  const int code = AltCode(ch);
  return code >= 0 ? Extended(code) : std::string{};
}

std::string CodeKey(int code, const char* name) {
  switch (code) {
    case KEY_BACKSPACE:
      return "\b";
    case KEY_ENTER:
      return "\r";
    default:
      break;
  }
  const int extended = ExtendedCode(code, name);
  return extended >= 0 ? Extended(extended) : std::string{};
}

}  // namespace vni
