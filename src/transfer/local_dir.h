// C:\PROGRAMS, the directory of the control's programs: made at the start-up where it is
// missing, and looked at before each transfer, so that a directory that is not there is
// said in words rather than by an error number at its first use.
#pragma once

#include <string>
#include <string_view>

#include "source/program.h"

namespace vni {

struct LocalDirCheck {
  bool ready = false;  // LocalDir is a directory now
  // For the operator: "Created C:\PROGRAMS (/home/op/PROGRAMS) for the programs.", or
  // what is missing and why it could not be made; empty when it was there.
  std::string text;
};

// Makes the host directory of `LocalDir` where it is missing (its drive's directory must
// be there) and says what it found or did.
LocalDirCheck PrepareLocalDir(const std::string& LocalDir);

// Before a transfer: true when LocalDir is there (made now, if it was missing and can be;
// the menu's notice then says so). Otherwise the menu's result says "`nothing_done`: "
// and why, and the transfer does not begin.
bool LocalDirReady(Program& program, std::string_view nothing_done);

}  // namespace vni
