// Shared by the terminal backends (terminal.cpp with terminal_signals.cpp, and
// win/terminal_win.cpp) and what both do the same (terminal_common.cpp); not for use above
// the platform layer.
#pragma once

#include <string>

namespace vni {

// Once per program: `restore` runs when the program ends through std::exit (a return from
// main included) and when std::terminate is called (an exception that leaves main), before
// the terminate handler that was in place. `restore` gives back the open terminal, if any;
// later calls keep the first `restore`.
void InstallRestoreSafetyNets(void (*restore)());

#ifndef _WIN32
// The POSIX break: terminal_signals.cpp.

// Keeps the terminal's modes as they are now (before curses changes them), for the
// restore that a second break signal does at once.
void SaveTerminalModes();

// What a second break signal writes to the terminal before the program ends at once:
// terminfo strings that leave the alternate screen, show the cursor and reset the colours.
void SetEmergencyReset(const std::string& reset);

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT a break (RequestBreak): the first signal asks
// the program to stop and leave the server; those within half a second of it are the same
// break; a later one restores the terminal and ends the program at once with status 3.
void InstallBreakSignals();
#endif

}  // namespace vni
