// The keys of a curses terminal as PC key values: what the ncursesw backend (terminal.cpp)
// reads with wget_wch becomes what the console takes, one byte for a character key or the
// byte 0 and the extended code. Each function gives the empty string for a key the PC has
// no value for, which is then ignored. For the POSIX terminal backend only.
#pragma once

#include <string>

namespace vni {

// A character the terminal typed: its code page 437 byte. DEL, which the Backspace key of
// most terminals sends, is 8; a character code page 437 lacks gives nothing.
std::string CharacterKey(char32_t ch);

// Alt with the character `ch`, which the terminal sends as Esc and `ch` together: the PC's
// extended code of Alt with a letter, a digit, '-', '=', Backspace or Enter. Empty for any
// other character; then Esc is a key of its own and `ch` the next one.
std::string AltKey(char32_t ch);

// A curses key code (KEY_UP, KEY_F(13), ...; not KEY_RESIZE, which is the backend's own).
// `name` is the key's terminfo name as keyname gives it, looked at only for the codes above
// KEY_MAX: the extended names (xterm's kLFT5 and so on) of Ctrl and Alt with the cursor
// keys. It may be null.
std::string CodeKey(int code, const char* name);

}  // namespace vni
