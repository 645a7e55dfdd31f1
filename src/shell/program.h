// The program-wide state: Settings, the colour constants, the stick's flag, and the
// objects that main owns and hands to every procedure (the console, the serial line, the
// error dispatcher). A test builds the same with a headless console and a pty line.
#pragma once

#include <string>

#include "console/console.h"
#include "link/serial_line.h"
#include "platform/errors.h"

namespace vni {

inline constexpr int NormalColour = 7;
inline constexpr int HighlightColour = 15;
inline constexpr int BackgroundColour = 0;

struct Settings {
  std::string RemoteDir = "/share";
  std::string LocalDir = "C:\\PROGRAMS";
  std::string PortSpec = "com1:9600,n,8,1,rs,cs,ds,cd";
  std::string ShellPrompt = "$ ";
};

struct Program {
  Console& console;
  SerialLine& line;
  ErrorSink& errors;
  Settings settings = {};
  bool UsbMounted = false;
};

}  // namespace vni
