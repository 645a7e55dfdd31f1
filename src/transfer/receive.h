#pragma once

#include "source/program.h"

namespace vni {

// Menu item 1: list, ask for a name, fetch the program with "cat", put it in LocalDir.
void ReceiveProgram(Program& program);

}  // namespace vni
