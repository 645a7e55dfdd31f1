// The termios side of a host serial line: the rates termios can name, and the settings of
// a raw line with the given parameters. For the POSIX serial device only.
#pragma once

#include <termios.h>

#include "platform/serial_device.h"

namespace vni {

// The termios code of `rate` bit/s; false for a rate termios cannot name.
bool SpeedCode(int rate, speed_t* code);

// Makes `t` a raw line of `params` at `speed`: bytes pass unchanged both ways, with no
// flow control (neither XON/XOFF nor RTS/CTS), no parity check (a parity error is
// ignored), no echo and no signals; the data bits, parity (N, E, O, M, S) and stop bits
// of `params`; CLOCAL (a three-wire cable has no carrier detect), CREAD and HUPCL; a read
// returns as soon as one byte is there.
void SetRawLine(termios& t, const LineParams& params, speed_t speed);

}  // namespace vni
