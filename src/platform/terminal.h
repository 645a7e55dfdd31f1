// The ncursesw terminal backend: shows the 80x25 screen with the code page 437 glyphs and
// the PC palette, and decodes the terminal's keys to PC key values.
#pragma once

#include <memory>
#include <string>

#include "platform/console_backend.h"

namespace vni {

// What asks a terminal window of `rows` by `columns` to grow to the 80x25 screen: xterm's
// window-size request (CSI 8 ; rows ; columns t, which VTE-based terminals honour, and
// xterm where its window operations are allowed), keeping a larger width or height as it
// is. Empty when the window is large enough.
std::string WindowSizeRequest(int rows, int columns);

class TerminalBackend : public ConsoleBackend {
 public:
  // Puts the terminal into raw mode (Ctrl+C is the key 3) and installs the handlers that
  // turn SIGINT, SIGTERM, SIGHUP and SIGQUIT into a break. Returns null with a reason
  // when there is no usable terminal.
  static std::unique_ptr<TerminalBackend> Open(std::string* reason);
  ~TerminalBackend() override;  // restores the terminal if Restore was not called

  // Restores the terminal and leaves `final_cells` visible in it. Safe to call twice.
  virtual void Restore(const CellGrid& final_cells) = 0;
};

}  // namespace vni
