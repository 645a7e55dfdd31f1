// The form a send travels in, chosen from what the first pass over the local file
// measured: plain, or packed (gzip or xz) in base64 or raw.
#pragma once

#include <cstdint>
#include <optional>

#include "transfer/pack.h"

namespace vni {

// What the first pass measured: a line the server's terminal would cut (a packed program
// has no such lines), the bytes the server's file will hold, and what the program takes on
// the line in each form, each line with its mark in front and its line end (0: not
// measured).
struct Measured {
  std::optional<long> too_long;  // the number of the first line too long to type
  uint64_t size = 0;
  uint64_t plain_wire = 0;
  uint64_t packed_wire = 0;  // gzip in base64
  uint64_t xz_wire = 0;
  uint64_t packed_raw = 0;  // the same streams' own bytes, for the eight-bit form
  uint64_t xz_raw = 0;
};

struct SendForm {
  bool packed = false;
  PackFormat format = PackFormat::kGzip;
  bool raw = false;   // packed, in the eight-bit form: `wire` is the stream's byte count
  uint64_t wire = 0;  // what the program takes on the line in this form
};

struct SendForms {
  SendForm form;
  // The form without the eight-bit one, for the retry after a raw attempt failed its check
  // (the same as `form` where that is not raw).
  SendForm base64;
  // A line too long to type, in a program that must go plain: nothing can be sent.
  bool too_long = false;
};

// Packed where that is shorter on the line (from kPackFrom bytes on) or where a line is too
// long to type, and only where `may_pack`; xz where it was measured and is the shorter;
// raw where `eight_bit` and the raw stream is shorter than the plain program.
SendForms ChooseSendForm(const Measured& measured, bool may_pack, bool eight_bit);

}  // namespace vni
