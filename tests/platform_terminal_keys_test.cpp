// The terminal's keys as PC key values, as the ncursesw backend reads them: characters,
// Alt with a character (Esc and the character together), and curses key codes, xterm's
// modified F-keys and extended cursor-key names among them.
#include <curses.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/terminal_keys.h"

namespace vni {
namespace {

std::string Ext(int code) {
  return std::string{'\0', static_cast<char>(code)};
}

TEST(TerminalKeysTest, CharactersBecomeTheirCodePage437Bytes) {
  struct Case {
    char32_t ch;
    std::string key;
    const char* what;
  } cases[] = {
      {U'a', "a", "a letter"},
      {U'\r', "\r", "Enter, with nonl()"},
      {U'\n', "\n", "Ctrl+J stays 10"},
      {3, "\x03", "Ctrl+C is the key 3"},
      {27, "\x1b", "a lone Esc"},
      {127, "\b", "DEL from the Backspace key"},
      {8, "\b", "Ctrl+H"},
      {U'\u00e9', "\x82", "e acute"},
      {U'\u00c7', "\x80", "the first glyph above ASCII"},
      {U'\u2591', "\xb0", "a shade block"},
      {U'\u00a0', "\xff", "the last byte's glyph"},
      {U'\u263a', "\x01", "the smiley of byte 1"},
      {U'\u20ac', "", "the euro sign, which code page 437 lacks: no key"},
      {U'\u4e2d', "", "a CJK character: no key"},
      {U'\U0001F600', "", "an emoji: no key"},
  };
  for (const Case& c : cases) EXPECT_EQ(CharacterKey(c.ch), c.key) << c.what;
}

TEST(TerminalKeysTest, AltWithACharacterGivesTheScanCode) {
  struct Case {
    char32_t ch;
    int code;  // -1: no Alt key; Esc and the character go as two keys
    const char* what;
  } cases[] = {
      {U'q', 16, "the first letter row"},
      {U'p', 25, "its last"},
      {U'a', 30, "the second row"},
      {U'l', 38, "its last"},
      {U'z', 44, "the third row"},
      {U'm', 50, "its last"},
      {U'Q', 16, "Shift makes no other code"},
      {U'M', 50, "Shift makes no other code"},
      {U'1', 120, "the digit row"},
      {U'9', 128, "the digit row"},
      {U'0', 129, "0 comes after 9"},
      {U'-', 130, "minus"},
      {U'=', 131, "equals"},
      {127, 14, "Alt+Backspace (DEL)"},
      {8, 14, "Alt+Backspace (Ctrl+H)"},
      {13, 28, "Alt+Enter"},
      {U'[', -1, "Esc [ begins no Alt key"},
      {U';', -1, "punctuation"},
      {27, -1, "Esc Esc"},
      {U' ', -1, "a blank"},
      {10, -1, "Ctrl+J"},
      {U'\u00e9', -1, "a letter outside A to Z"},
      {U'q' + 256, -1, "not mistaken for q by its low byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AltKey(c.ch), c.code < 0 ? std::string{} : Ext(c.code)) << c.what;
  }
}

TEST(TerminalKeysTest, CursesKeyCodesBecomeExtendedCodes) {
  struct Case {
    int code;
    std::string key;
  } cases[] = {
      {KEY_BACKSPACE, "\b"},
      {KEY_ENTER, "\r"},
      {KEY_UP, Ext(72)},
      {KEY_SR, Ext(72)},
      {KEY_DOWN, Ext(80)},
      {KEY_SF, Ext(80)},
      {KEY_LEFT, Ext(75)},
      {KEY_SLEFT, Ext(75)},
      {KEY_RIGHT, Ext(77)},
      {KEY_SRIGHT, Ext(77)},
      {KEY_HOME, Ext(71)},
      {KEY_A1, Ext(71)},
      {KEY_END, Ext(79)},
      {KEY_C1, Ext(79)},
      {KEY_PPAGE, Ext(73)},
      {KEY_A3, Ext(73)},
      {KEY_NPAGE, Ext(81)},
      {KEY_C3, Ext(81)},
      {KEY_IC, Ext(82)},
      {KEY_DC, Ext(83)},
      {KEY_SDC, Ext(83)},
      {KEY_B2, Ext(76)},
      {KEY_BTAB, Ext(15)},
      // F1-F12, then Shift (F13-F24), Ctrl (F25-F36) and Alt (F49-F60) with them.
      {KEY_F(1), Ext(59)},
      {KEY_F(10), Ext(68)},
      {KEY_F(11), Ext(133)},
      {KEY_F(12), Ext(134)},
      {KEY_F(13), Ext(84)},
      {KEY_F(22), Ext(93)},
      {KEY_F(23), Ext(135)},
      {KEY_F(24), Ext(136)},
      {KEY_F(25), Ext(94)},
      {KEY_F(34), Ext(103)},
      {KEY_F(35), Ext(137)},
      {KEY_F(36), Ext(138)},
      {KEY_F(49), Ext(104)},
      {KEY_F(58), Ext(113)},
      {KEY_F(59), Ext(139)},
      {KEY_F(60), Ext(140)},
      // Ctrl+Shift with F-keys (F37-F48) has no PC code, nor has anything past F60.
      {KEY_F(37), ""},
      {KEY_F(48), ""},
      {KEY_F(61), ""},
      {KEY_PRINT, ""},
      {KEY_MOUSE, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeKey(c.code, nullptr), c.key) << c.code;
  }
}

TEST(TerminalKeysTest, ExtendedNamesTellCtrlAndAltCursorKeysApart) {
  const int above = KEY_MAX + 1;  // where ncurses puts the terminfo extended keys
  struct Case {
    const char* name;
    int code;
  } cases[] = {
      {"kLFT5", 115}, {"kRIT5", 116}, {"kUP5", 141},  {"kDN5", 145}, {"kHOM5", 119},
      {"kEND5", 117}, {"kPRV5", 132}, {"kNXT5", 118}, {"kIC5", 146}, {"kDC5", 147},
      {"kLFT3", 155}, {"kRIT3", 157}, {"kUP3", 152},  {"kDN3", 160}, {"kHOM3", 151},
      {"kEND3", 159}, {"kPRV3", 153}, {"kNXT3", 161}, {"kIC3", 162}, {"kDC3", 163},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeKey(above, c.name), Ext(c.code)) << c.name;
  // Shift with Ctrl (kLFT6), an unknown name, no name: no key.
  EXPECT_EQ(CodeKey(above, "kLFT6"), "");
  EXPECT_EQ(CodeKey(above, "kLFT"), "");
  EXPECT_EQ(CodeKey(above, nullptr), "");
  // A name counts only for the extended codes: an ordinary key keeps its own value.
  EXPECT_EQ(CodeKey(KEY_UP, "kLFT5"), Ext(72));
}

}  // namespace
}  // namespace vni
