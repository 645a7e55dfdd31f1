// The protocol with the server's command reader, in one place: the framing of every reply,
// a builder for each step's command line and a parser for each line a step prints. No
// other file of vni writes or parses a token's letter. The reader and its steps, in the
// server's own sh, are src/link/server/; the protocol is described in
// src/link/PROTOCOL.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/checksum.h"

namespace vni {

// Every token of the reader begins with this byte (RS), which only the reader's printf
// writes; a token is a line of its own: RS, a letter, its fields, LF.
inline constexpr char kTokenByte = 30;

// ---- Framing ----

// The end token's check of FRAME and STATUS: (FRAME * 31 + STATUS * 7 + 13) mod 997, so
// that a status or a number changed on the way is never taken for another.
int EndCheck(int frame, int status);

// Follows the bytes of the line for one command, numbered `frame`: its start token, its
// output, its end token with the status; the reader's refusals (a line that arrived
// damaged) and its note of a number it already ran.
class FrameReader {
 public:
  explicit FrameReader(int frame);
  // Feeds one byte; output bytes are appended to `out` (a line that begins with RS is held
  // back until its end shows whether it is the end token).
  void Feed(uint8_t byte, std::string& out);
  int Frame() const { return frame_; }
  bool Started() const { return started_; }
  bool Ended() const { return stage_ == Stage::kEnded; }
  int Status() const { return status_; }
  // Refusals seen before the command started: the line was damaged (or stray text reached
  // the reader at that time).
  int Refusals() const { return refusals_; }
  // The reader says it had already run this command.
  bool Duplicate() const { return duplicate_; }
  // The command's end arrived without its start, or an end token that does not check out
  // was the last thing seen: the reply is damaged, though the command ran.
  bool Damaged() const { return damaged_ || suspect_end_; }
  // Text arrived before the start that is none of the reader's tokens.
  bool Foreign() const { return foreign_ > 0; }

 private:
  enum class Stage { kBefore, kOutput, kEnded };
  void TokenLine(std::string& out);
  int frame_;
  std::string number_;
  Stage stage_ = Stage::kBefore;
  bool in_token_ = false;
  std::string token_;     // a line that began with RS, raw, up to its LF
  bool started_ = false;  // the start token was seen
  int status_ = -1;
  int refusals_ = 0;
  bool duplicate_ = false;
  bool damaged_ = false;
  bool suspect_end_ = false;
  long foreign_ = 0;
};

// The line that carries `body` as command number `frame`, without its line end: "#" CHECK
// " " FRAME " " BODY, CHECK the sum of "FRAME BODY" and its line end by `kind`.
std::string GuardedLine(int frame, std::string_view body, SumKind kind);

// Command number 0, "exit": ends a reader (this run's or one an earlier run left behind),
// whatever its last command was, and whatever its check (a reader whose sums went wrong
// on its server still ends). A comment at a shell's prompt.
std::string QuitLine(SumKind kind);

// The reader's greeting, RS G and the kind of its check: 'c' (cksum) or 'g' (gzip's
// trailer), from the token line (RS, its text, the line end); nullopt for any other line.
std::optional<char> ParseGreeting(std::string_view token);
// True for the token that the line starting the reader prints when the reader did not
// run (its text or the kept copy of it failed the check, or is missing): RS Q.
bool IsNotStarted(std::string_view token);

// ---- The steps' command lines ----

// A command word that bypasses the shell's aliases and functions ("command mv").
inline constexpr std::string_view kPlain = "command ";

// How a program travels: as it is, or compressed (gzip -9, or xz -9 with pb=0).
enum class Packing { kText, kGzip, kXz };

// vo: which of the tools vni can use the server has, one line for each (its path, or
// "no NAME").
std::string ToolsStep();
// vf: the program at `path` with its sum and size in front; packed from `pack_from` bytes
// on (0: never), as xz where `xz` allows it, the packed bytes raw where `raw` says so.
std::string FetchStep(std::string_view path, uint64_t pack_from, bool xz, bool raw);
// vr: sets $vrn to DIR's entry that `pattern` matches (the first in the shell's order),
// else DIR/NAME, and prints its name (ServerName).
std::string LookupStep(std::string_view dir, std::string_view name, std::string_view pattern);
// The path the lookup found, as a word of the steps after it.
inline constexpr std::string_view kLookedUp = "\"$vrn\"";
// vt (`raw_count` 0) or vw: takes a sent program into `temporary` (see ReadyMark,
// FailedMark), plain or packed, its packed bytes raw and counted where `raw_count` > 0.
std::string TakeStep(std::string_view program, std::string_view temporary, Packing packing,
                     uint64_t raw_count);
// vc: puts `temporary` in place of `program` when it holds `sum`, removes it otherwise,
// and says what `program` holds then (HeldSum).
std::string CommitStep(std::string_view temporary, std::string_view program, std::string_view sum);
// Removes `path` (a temporary file of a send).
std::string RemoveStep(std::string_view path);
// vl: the names in `dir` after ListingMark, when `dir` can be entered.
std::string ListStep(std::string_view dir);
// `body` with the probe of the stick behind it (vp), so that the sum of lsblk's output
// (after StickMark) and the output, unless its sum is `known`, come with the transfer's
// reply; the transfer's status stays the command's. `known` empty: the output always comes.
std::string WithStickProbe(std::string_view body, std::string_view known);
// The probe of the stick on its own.
std::string StickProbeStep(std::string_view known);
// Mounts the partition `device` at "usb" in the shell's home directory, for every user to
// write, and prints where that is.
std::string MountStep(std::string_view device);
// Unmounts "usb" in the shell's home directory; UnmountAtStep the place it led to, an
// absolute path with no single quote in it.
std::string UnmountStep();
std::string UnmountAtStep(std::string_view mount_point);
// vb N: ReadyMark once the terminal is raw (vni sends its N raw bytes then), the 256 byte
// values raw after EightBitOutMark, then the sum of the N bytes it read (ProbeSum).
std::string EightBitStep(size_t count);

// ---- The sections of a raw send (vw, vs) ----

// Each section is a header of two bytes, its length (high byte first), then its bytes;
// the header of length 0 ends the stream, kRawStop's stops it (the server's take fails
// then, at once). A section takes about a quarter of a second of the line, and at least
// kRawSectionLeast bytes, so that the headers cost under 1 % of it.
inline constexpr size_t kRawSectionLeast = 240;
inline constexpr size_t kRawSectionMost = 65000;
inline constexpr uint16_t kRawStop = 65535;
size_t RawSectionSize(int baud);
std::string RawSectionHeader(uint16_t length);
// What `count` packed bytes take on the line in sections of `section` bytes, with the end.
uint64_t RawSectionedSize(uint64_t count, size_t section);

// ---- What the steps print ----

// The lines that mark a point of a step's output (RS and a letter), as they arrive.
inline constexpr std::string_view kReadyMark = "\036C";        // vt, vw, vb: reading now
inline constexpr std::string_view kFailedMark = "\036F";       // vt, vw: the taking failed
inline constexpr std::string_view kListingMark = "\036L";      // vl: the names follow
inline constexpr std::string_view kStickMark = "\036B";        // the probe of the stick
inline constexpr std::string_view kEightBitOutMark = "\036W";  // vb: the block follows

// vf's first line: the program's sum and size as the server holds it.
struct ProgramHead {
  std::string sum;
  uint64_t size = 0;
};
std::optional<ProgramHead> ParseProgramHead(std::string_view line);

// vf's second line: how the program follows. `raw_count` is the packed stream's byte
// count where it comes raw (0 in base64 or plain).
struct ProgramForm {
  Packing packing = Packing::kText;
  uint64_t raw_count = 0;
};
std::optional<ProgramForm> ParseProgramForm(std::string_view line);

// vc's answer: the sum of what the program's path holds, from the step's output; nullopt
// when the output has no such line.
std::optional<std::string> HeldSum(std::string_view output);

// vr's answer (RS M, the sum of the name by `kind`, the name), taken out of `output`: the
// name the lookup found, when its sum checks out; nullopt when there is none, or it was
// changed on the way.
std::optional<std::string> TakeLookupAnswer(std::string& output, SumKind kind);

// vb's answer: the sum of the bytes it read.
std::optional<std::string> ProbeSum(std::string_view output);

// Where the probe of the stick stands in `text` (StickMark, the transfer's status, the
// line end, then lsblk's output), and where lsblk's output begins when the status line is
// well formed; nullopt when `text` holds no probe.
struct StickProbe {
  size_t mark = 0;               // where StickMark stands
  std::optional<size_t> output;  // where lsblk's output begins (or would have)
  std::string sum;               // the server's sum of that output
};
std::optional<StickProbe> FindStickProbe(std::string_view text);

}  // namespace vni
