#pragma once

#include "source/program.h"

namespace vni {

// Menu item 2: ask for a local name, type the program into "cat >" on the server.
void SendProgram(Program& program);

}  // namespace vni
