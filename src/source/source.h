// The storage source on the server: the USB stick, when one is plugged, or the share.
#pragma once

#include "link/program.h"

namespace vni {

// Runs "lsblk", shows its output from row 10 column 2, and when a USB partition is listed
// asks U, N or Esc. U mounts the stick at "usb" in the shell's home directory and, once the
// server confirmed it, makes it RemoteDir; a failed mount keeps the share. Sets RemoteDir
// and UsbMounted; Esc ends the program.
void ChooseSource(Program& program);
// Unmounts the stick that vni mounted, naming the same mount point, and says on the menu
// whether it can be removed. UsbMounted is cleared.
void UnmountUsb(Program& program);
// From row 11: the last transfer's result, a notice (the stick's state, a failed mount)
// and where the programs are on the server (rows 11, 12 and 13, each wrapped onto the rows
// after it when longer than a row), in the colours in force. The menu and the source
// prompt show them until the next action.
void DrawLastResult(Program& program);

}  // namespace vni
