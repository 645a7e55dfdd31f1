// The storage source on the server: the USB stick, when one is plugged, or the share.
#pragma once

#include "shell/program.h"

namespace vni {

// Sends "lsblk", shows its reply from row 10 column 2, and when a USB partition is listed
// asks U, N or Esc. Sets RemoteDir and UsbMounted; Esc ends the program.
void ChooseSource(Program& program);
// "sudo umount /media/usb", 0.5 s, UsbMounted cleared.
void UnmountUsb(Program& program);

}  // namespace vni
