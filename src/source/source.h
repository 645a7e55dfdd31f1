// The storage source on the server: the USB stick, when one is plugged, or the share.
#pragma once

#include <string>
#include <string_view>

#include "source/program.h"

namespace vni {

// Runs "lsblk" (or takes its output from the transfer before it), shows its output from
// row 10 column 2, and when a USB partition is listed asks U, N or Esc. U mounts the stick at "usb"
// in the shell's home directory and, once the server confirmed it, makes it RemoteDir; a failed
// mount keeps the share. Sets RemoteDir and UsbMounted; Esc ends the program. True when a
// stick was found and the question asked.
bool ChooseSource(Program& program);
// The probe of the stick rides on the transfer before it, where nothing comes between
// the two (no stick to unmount): the transfer's command `body` with the probe behind it,
// or as it is where the probe cannot ride.
std::string WithStickProbe(const Program& program, std::string_view body);
// Cuts the probe off the transfer's reply (from its RS B line on) and keeps lsblk's output
// for ChooseSource, when the reply holds a well-formed probe and `whole` says nothing of
// it was cut off; otherwise ChooseSource asks itself.
void KeepStickProbe(Program& program, std::string& reply, bool whole = true);

// The rows from `row` on that the menu and the source prompt leave free: `text` (UTF-8)
// in its code page 437 glyphs, wrapped onto the next row at a blank where it is longer
// than a row (the last column stays free). Returns the row after the text.
int InfoRows(Console& console, int row, std::string_view text);

// Unmounts the stick that vni mounted, naming the same mount point, and says on the menu
// whether it can be removed. UsbMounted is cleared.
void UnmountUsb(Program& program);
// Leaves the server as vni found it, the steps of every way out: a stick that vni mounted
// is unmounted, the reader ends and "stty echo" goes to the shell's own prompt; then the
// local files and the line are closed, also when a step ends the program (a break's grace
// period over). `at_reader` says the reader answers; where it may not (a break that came
// while it was set up), nothing that needs it is run, the end lines of both kinds of
// reader go instead, and "stty echo" only once the shell's prompt came.
void LeaveServer(Program& program, bool at_reader = true);
// From row 11: the last transfer's result, a notice (the stick's state, a failed mount)
// and where the programs are on the server (rows 11, 12 and 13, each wrapped onto the rows
// after it when longer than a row), in the colours in force. The menu and the source
// prompt show them until the next action.
void DrawLastResult(Program& program);

}  // namespace vni
