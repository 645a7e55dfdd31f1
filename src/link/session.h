// What the link knows and needs for the conversation with the server: the objects that main
// owns (the console for its waits, the serial line, the error dispatcher), the settings,
// and what vni has learned of the server's shell. The program's own state (the menu's
// result, the stick) lives above it (source/program.h), in a Program that is a Session.
#pragma once

#include <optional>
#include <string>

#include "console/console.h"
#include "link/checksum.h"
#include "link/serial_line.h"
#include "platform/errors.h"

namespace vni {

struct Settings {
  std::string RemoteDir = "/share";
  std::string LocalDir = "C:\\PROGRAMS";
  std::string PortSpec = "com1:9600,n,8,1,rs,cs,ds,cd";
  // What VNI_BAUD says where it names no rate the line may be set to (empty: it names one,
  // which PortSpec then holds, or is not set).
  std::string BadRate;
  std::string ShellPrompt = "$ ";
  // The prompt text the operator set (VNI_PROMPT) where the server's own cannot be
  // recognised; empty: "$ " or "# ".
  std::string PromptOverride;
  // Packed transfers (gzip and base64 on the server); VNI_PACK=off turns them off.
  bool PackAllowed = true;
  // Packed bytes may go raw where the line carries all 256 byte values; VNI_PACK=base64
  // keeps them in base64.
  bool EightBitAllowed = true;
};

// What vni has learned of the server's shell during this run.
struct ShellState {
  int next_frame = 1;       // number of the next command (see link/shell_session.h)
  bool guarded = false;     // the command reader runs on the server (see link/guard.h)
  bool setting_up = false;  // the reader is being set up: its commands do not set it up again
  bool leaving = false;     // the program leaves the server (after a break): nothing is set up
  // The reader kept in the login's cache (see link/guard.h) is not to be tried again in
  // this run: keeping it failed there.
  bool kept_reader_refused = false;
  // How the reader checks lines and vni checks transfers: with cksum, or with gzip's
  // trailer on a server that has no cksum.
  SumKind sum_kind = SumKind::kCksum;
  bool probed = false;    // the server's tools have been asked for
  bool has_pack = false;  // gzip, gunzip and base64 are all there
  bool has_xz = false;    // and xz too
  // All 256 byte values pass both ways unchanged (see link/eight_bit.h): packed programs
  // go raw. Off again for the rest of the run after a raw transfer's check failed.
  bool eight_bit = false;
  // A raw transfer failed its check: the form stays off, also when the line comes back.
  bool eight_bit_failed = false;
  // A raw read of the server (vb, vw) may still be waiting for bytes: whatever vni types
  // is data to it until it has given up (kRawQuietSeconds after the last byte).
  bool raw_input = false;
  // A send's take reads the program's lines up to its end line (kEndLine): whatever vni
  // types is program text to it until that line has gone. The end line ends it without the
  // interrupt, which a server's shell may ignore.
  bool reading_lines = false;
  // What the line brought after a command's end in the same read: the reply of the
  // command typed behind it (a send's commit follows its take at once).
  std::string ahead;
  std::string prompt;  // the prompt as learned at start-up, escape sequences removed
  // Where the stick was mounted, as the server resolved it ("" when vni mounted nothing):
  // the unmount names exactly this place.
  std::string usb_mount_point;
  // lsblk's output as it came at the end of the last transfer's reply, for the probe of the
  // stick that follows (see source/source.h); nullopt when the probe is to be asked.
  std::optional<std::string> stick_probe;
  // The last lsblk output that came whole and the server's sum of it: a probe whose sum is
  // this one brings only the sum, and the output is this text.
  std::string stick_text, stick_sum;
};

struct Session {
  Console& console;
  SerialLine& line;
  ErrorSink& errors;
  Settings settings = {};
  ShellState shell = {};
};

}  // namespace vni
