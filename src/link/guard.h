// The guarded session: a small command reader that vni types into the server's shell at
// start-up (POSIX sh, nothing installed on the server) and that runs a command line only
// when the line's own check matches. A line changed, cut or lengthened on the way, stray
// program text after a transfer's reader ended early, noise: all of it is refused and
// never reaches the shell. The reader itself runs only when its own text arrived whole: the
// server's sh checks it against sums vni types with it before running any of it.
//
// The server's side is sh, in link/server: check.sh (the check in front of the reader),
// reader.sh (the reader: what it survives, how its lines look, the tokens it prints) and
// steps.sh (the transfers' steps, one function each, with their tokens). The build joins
// each into the one line that is typed (cmake/compact_sh.cmake) and embeds it.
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
#include "link/protocol.h"
#include "link/session.h"

namespace vni {

// A sent program's lines go to the server with this mark in front, and the reader of the
// send (vt, below) takes it off. Should a line ever reach a shell instead (one that
// started anew under vni while the line was on its way), it is a comment there.
inline constexpr char kProgramLineMark = '#';
// The line after a sent program: its reader ends there (no end of input is ever typed,
// which a shell could take for a logout). At a shell's prompt it is the empty command ":".
inline constexpr std::string_view kEndLine = ": vni-end";

// The steps of the transfers (link/server/steps.sh: vf vt vc vl vr vp vb vw), defined
// by the reader's own text before it greets, so that each transfer is one short command
// line.
std::string_view TransferSteps();

// The reader's whole text, as the check runs it: the steps (TransferSteps), then the
// reader itself (link/server/reader.sh).
std::string_view ReaderText();

// The command line that starts the reader, typed at the shell's prompt: sh -c with
// /dev/null for its input, the check (link/server/check.sh), then the reader's text and
// its two sums as the check's arguments. The reader first greets (see ParseGreeting);
// where the check does not run it, it prints RS Q (see IsNotStarted).
std::string ReaderCommand();

// Where the server keeps a copy of the reader's text between runs: the login's cache
// ($HOME/.cache/vni), named by the text's sum, so that each version of vni has its own.
inline constexpr std::string_view kKeptReaderDir = "$HOME/.cache/vni";
std::string KeptReaderPath();

// The short line that starts the reader from that copy: the same check and sums as
// ReaderCommand, with the copy's text in place of the typed one. A copy that is missing,
// cut or changed in any byte fails the check and nothing of it runs (RS Q).
std::string KeptReaderCommand();

// The command, run by a confirmed reader, that keeps its own text (the one its check ran)
// as that copy, readable by the login only.
std::string KeepReaderStep();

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
