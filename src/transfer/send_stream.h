// The pieces of the send that work on the program's bytes: the local file read as lines in
// bounded pieces, the quoting of the bytes that the server's terminal would act on, and the
// check of the line lengths that the server's terminal can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A terminal in canonical mode keeps at most this many bytes of one line; the rest of the
// line is lost without a word. The literal-next bytes do not count: they are not stored.
inline constexpr size_t kServerLineLimit = 4095;

// Reads a local program by the control's line rules: a line ends at CR, a CR directly
// followed by LF ends it as one terminator, a lone LF belongs to the line, the file ends
// at its last byte or at its first Ctrl-Z, the last line needs no terminator. A line
// comes in pieces of at most kPieceLimit bytes, so that memory stays the same whatever
// the length of a line (a file with LF line ends is a single line by these rules).
class ProgramReader {
 public:
  static constexpr size_t kPieceLimit = 64 * 1024;

  ProgramReader();
  ~ProgramReader();
  ProgramReader(const ProgramReader&) = delete;
  ProgramReader& operator=(const ProgramReader&) = delete;

  // 0 or the program's error number.
  int Open(const std::string& host_path);
  // The next piece of the current line: true with the piece (empty for an empty line),
  // `line_ends` set when the piece is the last of its line; false at the end of the file
  // or on a read failure (*error set, else 0).
  bool ReadPiece(std::string& piece, bool& line_ends, int* error);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

 private:
  bool Fill(int* error);  // at least one unread byte buffered; false at the end or on error
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  size_t pos_ = 0, len_ = 0;
  bool at_end_ = false;   // end of the file or a Ctrl-Z reached
  bool skip_lf_ = false;  // the last byte taken was a CR: an LF right after it is its part
  bool in_line_ = false;  // a piece of the current line has been handed out
};

// Follows the program's bytes as the server's terminal divides them into lines (at CR and
// at LF) and tells where a line first holds more than kServerLineLimit bytes. Lines are
// numbered as an editor counts them: CR LF, CR and LF each end one line.
class ServerLineCheck {
 public:
  // A piece of a local line; `line_ends` as ProgramReader gives it.
  void Feed(std::string_view piece, bool line_ends);
  // The number of the first line that is too long, once one was seen.
  std::optional<long> TooLongLine() const { return too_long_; }

 private:
  long line_ = 1;
  size_t run_ = 0;
  std::optional<long> too_long_;
};

}  // namespace vni
