// The eight-bit form of packed transfers: where the line carries all 256 byte values both
// ways unchanged, the compressed bytes travel as they are instead of in base64, which
// takes a third more of the line. Whether it does is asked once per run, after the tools,
// with one step both ways at once (the reader's vb): the server prints every byte value
// raw while it reads every byte value raw from vni, and says their sum. Only when both
// arrive whole are packed
// programs sent raw, in byte-counted sections (vf ... r, vw); a raw transfer whose check
// fails turns the form off for the rest of the run, and the retry goes in base64.
//
// While the server reads raw, its terminal is in raw mode ("stty raw -echo -iexten min 0
// time 20": no signals, no flow control, no CR or LF translation, no line editing, the
// character size and parity left as they are), restored from what "stty -g" gave before,
// on every way out of the read. A read gives up after kRawQuietSeconds without a byte, so
// a lost byte ends it short (and its check fails) within bounded time. During such a read
// a Ctrl-C is data, not an interrupt: a stop waits for the read to give up first (Resync
// does, while session.shell.raw_input says one may be open).
#pragma once

#include <string>

#include "link/session.h"

namespace vni {

// How long the server's raw read waits for a byte before it ends short: "time 20" in
// tenths of a second.
inline constexpr double kRawQuietSeconds = 2.0;

// The block the probe carries each way: the byte values 0 to 255 in order.
std::string EightBitBlock();

// Asks the server whether the line is eight-bit clean, both ways, and records it in
// session.shell.eight_bit. Once per run, after ProbeServer found the packing tools;
// nothing is asked where packing or the eight-bit form is off. A probe that fails in any
// way leaves the form off and the reader at its prompt.
void ProbeEightBit(Session& session);

// A raw transfer failed its check: the line is not taken for a clean one again, the retry
// and the rest of the run (also a probe after a lost line) go in base64.
void GiveUpEightBit(Session& session);

}  // namespace vni
