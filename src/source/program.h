// The program-wide state above the link: the session with the server (link/session.h),
// the stick's flag, the menu's last result and what a transfer under way leaves to do
// should the line be lost. main owns it and hands it to every procedure; a test builds the
// same with a headless console and a pty line.
#pragma once

#include <functional>
#include <string>

#include "link/session.h"

namespace vni {

// The outcome of the last action and the source in use, for the menu screen.
struct LastResult {
  std::string text;    // e.g. "O1.NC copied to C:\PROGRAMS\O1.NC (12 lines, checked)"
  std::string notice;  // a second line: the stick's state, a server message
};

// What the transfer under way leaves behind should the line be lost now: the menu's
// result, and what to do on the server once the session is set up again (remove a
// temporary file, ask whether a program was put in place). Empty while nothing runs.
struct Program;
struct InFlight {
  std::string lost_text;
  std::function<void(Program&)> afterwards;
};

struct Program : Session {
  Program(Console& console_in, SerialLine& line_in, ErrorSink& errors_in)
      : Session{console_in, line_in, errors_in} {}
  bool UsbMounted = false;
  LastResult last = {};
  InFlight in_flight = {};
};

}  // namespace vni
