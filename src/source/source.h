// The storage source on the server: the USB stick, when one is plugged, or the share.
#pragma once

#include <string>
#include <string_view>

#include "link/program.h"

namespace vni {

// Runs "lsblk" (or takes its output from the transfer before), shows its output from row 10 column 2, and when a USB partition is listed
// asks U, N or Esc. U mounts the stick at "usb" in the shell's home directory and, once the
// server confirmed it, makes it RemoteDir; a failed mount keeps the share. Sets RemoteDir
// and UsbMounted; Esc ends the program.
void ChooseSource(Program& program);
// The probe of the stick rides on the transfer before it, where nothing comes between
// the two (no stick to unmount): the end of the transfer's command, "" where it cannot ride.
// The transfer hands what came after its own output (from the RS B line on) to
// KeepStickProbe, which keeps lsblk's output for ChooseSource; a part that is not a whole
// probe is dropped, and ChooseSource then asks itself.
std::string StickProbeSuffix(const Program& program);
void KeepStickProbe(Program& program, std::string_view reply);

// Unmounts the stick that vni mounted, naming the same mount point, and says on the menu
// whether it can be removed. UsbMounted is cleared.
void UnmountUsb(Program& program);
// From row 11: the last transfer's result, a notice (the stick's state, a failed mount)
// and where the programs are on the server (rows 11, 12 and 13, each wrapped onto the rows
// after it when longer than a row), in the colours in force. The menu and the source
// prompt show them until the next action.
void DrawLastResult(Program& program);

}  // namespace vni
