// The pieces of the send that work on the program's bytes: the quoting of the bytes that
// the server's terminal would act on, and the check of the line lengths that the server's
// terminal can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vni {

// The server's "cat >" reads from a terminal in canonical mode with the default settings
// (intr ^C, quit ^\, erase DEL, kill ^U, eof ^D, start ^Q, stop ^S, susp ^Z, rprnt ^R,
// werase ^W, lnext ^V; isig icanon iexten ixon). It acts on these bytes instead of storing
// them. ^O (discard) and NUL (eol and eol2 are undefined) are stored as they are; ^R acts
// only while the terminal echoes, and is quoted all the same.
bool TerminalActsOn(uint8_t byte);

// The terminal's literal-next byte: the byte after it is stored as it is.
inline constexpr char kLiteralNext = 22;

// Appends `text` to `out` with kLiteralNext in front of every byte the terminal acts on.
void AppendForTerminal(std::string_view text, std::string& out);

// A terminal in canonical mode keeps at most 4095 bytes of one line; the rest of the line
// is lost without a word. Each line of a program goes with a mark in front (see
// kProgramLineMark in link/guard.h), which takes one of them. The literal-next bytes do not
// count: they are not stored.
inline constexpr size_t kServerLineLimit = 4094;

// Follows the program's bytes as the server's terminal divides them into lines (at CR and
// at LF) and tells where a line first holds more than kServerLineLimit bytes. Lines are
// numbered as an editor counts them: CR LF, CR and LF each end one line.
class ServerLineCheck {
 public:
  // A piece of a local line; `line_ends` as TextReader::ReadPiece gives it.
  void Feed(std::string_view piece, bool line_ends);
  // The number of the first line that is too long, once one was seen.
  std::optional<long> TooLongLine() const { return too_long_; }

 private:
  long line_ = 1;
  size_t run_ = 0;
  std::optional<long> too_long_;
};

}  // namespace vni
