// The typing of the program into the server's reader at the line's pace, with its lines
// shown on the screen as the line carries them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/checksum.h"
#include "platform/files.h"
#include "source/program.h"
#include "transfer/pack.h"
#include "transfer/progress.h"
#include "transfer/send_take.h"

namespace vni {

// Types the program into the server's reader at the line's pace, never more than a moment
// ahead of what the line has carried, so that row 1 follows the bytes on the wire and a key
// stops the send at once. Gives the sum and size of what the server's file holds then (each
// line followed by LF), or the local read failure. The end line follows a program typed
// whole.
struct Typed {
  ServerSum sum;
  long lines = 0;
  size_t bytes_sent = 0;
  int error = 0;
  bool whole = false;
  bool stopped = false;  // a key stopped it
};
Typed TypeProgram(Program& program, const std::string& host_path, TextReader& reader,
                  TakeReply& reply, bool packed, PackFormat format, uint64_t size, uint64_t wire,
                  bool raw, StatusRow& status);

}  // namespace vni
