// The guarded session: a small command reader that vni types into the server's shell at
// start-up (POSIX sh, nothing installed on the server) and that runs a command line only
// when the line's own check matches. A line changed, cut or lengthened on the way, stray
// program text after a transfer's reader ended early, noise: all of it is refused and
// never reaches the shell. The reader survives an end of input (Ctrl-D), ignores the
// terminal's quit and suspend characters, survives an interrupt (Ctrl-C stops only the
// command it runs, which is how vni stops a transfer), and turns the terminal's flow
// control off while it runs, restoring the settings when it ends.
//
// A command line is "#" CHECK " " FRAME " " BODY: CHECK is the sum of "FRAME BODY" and a
// line end as the reader's "cs" function prints it (see link/checksum.h, ServerSum), with
// cksum or, on a server without cksum, with gzip's trailer. At a shell's own prompt such a
// line is a comment and does nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "link/checksum.h"
#include "link/session.h"

namespace vni {

// A sent program's lines go to the server with this mark in front, and the reader of the
// send (vt, below) takes it off. Should a line ever reach a shell instead (one that
// started anew under vni while the line was on its way), it is a comment there.
inline constexpr char kProgramLineMark = '#';
// The line after a sent program: its reader ends there (no end of input is ever typed,
// which a shell could take for a logout). At a shell's prompt it is the empty command ":".
inline constexpr std::string_view kEndLine = ": vni-end";

// The steps of the transfers, defined in the reader once it is confirmed (with a checked
// command, like any other), so that each transfer is one short command line:
//   vf FILE MIN   prints RS K SUM SIZE, then RS Z and the file packed (gzip, base64)
//                 when it has MIN bytes or more (MIN 0: never) and its packed form is the
//                 shorter on the line (base64's 76 characters and LF come as 78 bytes, the
//                 file's lines with CR LF), else RS P and the file; a file that cannot be
//                 read is refused with cat's words
//   vt FILE TEMP p|z   takes a sent program into TEMP: RS C once TEMP is open and the
//                 reader (sed, which takes the marks off and ends at kEndLine) about to
//                 read; RS F when that failed; p plain, z packed; a directory FILE refused
//   vc TEMP FILE SUM   puts TEMP in place of FILE when it holds SUM, removes it otherwise,
//                 and prints RS N and the sum of what FILE holds then
//   vl DIR        RS L, then the names in DIR ("ls -1"), when DIR can be entered
//   vp STATUS     RS B STATUS, then lsblk's output; returns STATUS. A transfer's command
//                 ends with ";vp $?", so that the probe of the stick that follows every
//                 transfer comes with the transfer's own reply, which keeps its status
//   vf FILE MIN x|- r   as vf, the packed stream raw: RS z COUNT (RS x COUNT), then
//                 exactly COUNT bytes with the terminal's output processing off
//   vb            RS W, then the 256 byte values raw (the eight-bit probe, out)
//   vy N          RS C once the terminal is raw, then reads N raw bytes and prints RS Y and
//                 their sum (the probe, in)
//   vw FILE TEMP z|x N   takes a sent program of N raw packed bytes into TEMP, with vt's
//                 tokens; the terminal raw while it reads (see link/eight_bit.h)
std::string_view TransferSteps();

// The command line that starts the reader, typed at the shell's prompt. The reader first
// prints RS "G" and the kind of its check ('c' or 'g') on a line of its own.
std::string ReaderCommand();

// The line that carries `body` as command number `frame`, without its line end.
std::string GuardedLine(int frame, std::string_view body, SumKind kind);

// Command number 0, "exit": ends a reader (this run's or one an earlier run left behind),
// whatever its last command was. A comment at a shell's prompt.
std::string QuitLine(SumKind kind);

// The lines typed after an interrupt to bring the server's shell to its own prompt with
// its echo off: the end of a reader an earlier run left (for either kind of check) and
// "stty -echo". A terminal whose echo is still on writes them back, after the interrupt's
// "^C": that text is vni's own (see WaitForPrompt).
std::vector<std::string> StartUpLines();

// Starts the reader and confirms it with a self-test: a line with a wrong check must be
// refused, the same line with its right check run. When `fresh` is false, whatever runs
// on the server is interrupted first, a reader left running is ended, and the echo is
// turned off again, as for a shell that started anew. Tries three times; true when the
// reader is confirmed (session.shell.guarded). Never while the program leaves the server
// (session.shell.leaving): false then.
bool SetUpGuard(Session& session, bool fresh);

// Ends the reader, so that the shell's own prompt takes the next line, and waits (about
// two seconds at most) until the shell shows its prompt. True when the shell is at its
// prompt (also when no reader ran).
bool LeaveGuard(Session& session);

// Ends a reader that may run though vni has not confirmed it (one being set up, or set up
// again after the line came back, when a break came): the end lines of both kinds of
// check, comments at a shell's prompt. True when the shell's prompt came (two seconds at
// most).
bool EndAnyReader(Session& session);

}  // namespace vni
