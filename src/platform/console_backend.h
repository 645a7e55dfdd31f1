// What a console backend shows and what it reads: the cells of the 80x25 text screen and
// the typed keys as PC key values. The screen model lives in console/; backends
// (the ncursesw terminal here, the headless one of the tests) only present it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

namespace vni {

inline constexpr int kRows = 25;
inline constexpr int kColumns = 80;

// A text attribute: low nibble foreground 0-15, bits 4-6 background 0-7, bit 7 blink.
struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};
using CellGrid = std::array<Cell, kRows * kColumns>;

inline uint8_t MakeAttr(int foreground, int background) {
  // Foreground 16-31 blinks; the background shows modulo 8.
  return static_cast<uint8_t>((foreground & 0x0F) | ((background & 0x07) << 4) |
                              (foreground >= 16 ? 0x80 : 0));
}

class ConsoleBackend {
 public:
  virtual ~ConsoleBackend() = default;
  // Shows the cells, with the blinking cursor at (row, column), both 1-based.
  virtual void Present(const CellGrid& cells, int cursor_row, int cursor_column) = 0;
  // Moves every key typed so far into `keys`, oldest first, without waiting. A key value
  // is one byte for a character key, or the byte 0 and the extended code.
  virtual void PollKeys(std::deque<std::string>& keys) = 0;
  // The fd to wait on for keys, or -1.
  virtual int InputFd() const = 0;
  // The console took one key value out of its queue (ReadKey); the headless backend
  // counts these so that a test can wait until the program has read what it typed.
  virtual void KeyTaken() {}
};

}  // namespace vni
