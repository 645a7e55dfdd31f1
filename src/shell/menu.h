// Start-up, the main menu loop and the orderly exit.
#pragma once

#include "source/program.h"

namespace vni {

// Start-up steps up to and including WaitForPrompt. The caller has put IgnoreAndContinue
// in force and filled the settings.
void StartUp(Program& program);
// The menu loop; returns only by ProgramEnd (key 3, Esc at the source prompt, a handler).
[[noreturn]] void MenuLoop(Program& program);
// Key 3: unmount a mounted stick, "stty echo", close everything, end.
[[noreturn]] void Shutdown(Program& program);
// The whole program after the console exists: start-up, then the menu loop. Returns the
// exit status when the program ends by any way out.
int RunProgram(Program& program);

}  // namespace vni
