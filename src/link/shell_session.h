// Confirmed commands: every command line that matters is framed by two tokens that the
// server's shell prints itself, so vni knows where the command's output begins, where it
// ends, and with which exit status, whatever the prompt looks like and whatever the shell
// printed before.
//
//   printf '\036S7.\n'; BODY; printf '\036E7:%s\n' $?
//
// The tokens start with the byte 30 (RS), which the shell prints from the octal escape
// written in the command: the command's own text, should the terminal ever echo it, holds
// a backslash and digits there and can never be taken for a token. Each command has a
// number of its own, so the tokens of an earlier command that was stopped are never taken
// for those of a later one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "link/program.h"

namespace vni {

inline constexpr char kTokenByte = 30;

// Removes terminal escape sequences from a stream: CSI (ESC [ ... final byte, such as
// colours and bracketed paste), OSC (ESC ] ... ended by BEL or ESC \, such as window
// titles), the other string sequences (ESC P, X, ^, _ ... ESC \) and the short ESC forms.
// Used on everything vni shows or parses of the shell's own output; never on a program.
class EscapeFilter {
 public:
  // True when the byte is text; false when it belongs to an escape sequence.
  bool Keep(uint8_t byte);
  void Reset() { state_ = State::kText; }

 private:
  enum class State { kText, kEsc, kCsi, kString, kStringEsc, kShort };
  State state_ = State::kText;
};

// Escape sequences, CR, LF and other control bytes removed, blanks at the ends trimmed:
// the server's reply as one line the operator can read.
std::string ReadableText(std::string_view raw, size_t max_length = 160);

// The command line for `body` framed as command number `frame`.
std::string FramedCommand(int frame, std::string_view body);

// Follows the bytes of the line for one framed command. Before the start token everything
// is ignored (prompts, the shell's reaction to taking the line); then every byte is the
// command's output until the end token, whose exit status it reads.
class FrameReader {
 public:
  explicit FrameReader(int frame);
  // Feeds one byte; output bytes are appended to `out` (a byte that may begin the end
  // token is held back until it is known not to).
  void Feed(uint8_t byte, std::string& out);
  bool Started() const { return stage_ >= Stage::kOutput; }
  bool Ended() const { return stage_ == Stage::kEnded; }
  int Status() const { return status_; }

 private:
  enum class Stage { kBefore, kStartLine, kOutput, kStatus, kEnded };
  std::string start_, end_;
  Stage stage_ = Stage::kBefore;
  size_t start_matched_ = 0;
  std::string held_;  // a partial end token
  int status_ = -1;
  bool status_digits_ = false;
};

struct CommandReply {
  int status = -1;
  std::string output;  // the raw output, at most kReplyKeep bytes of it
};
inline constexpr size_t kReplyKeep = 4096;

struct CommandOptions {
  // How long the line may stay silent, once the command was sent, before the server is
  // taken not to answer. The time the command takes on the wire comes on top.
  double quiet_seconds = 5.0;
  // Streams the output as it arrives, instead of (also) keeping it in the reply.
  std::function<void(std::string_view)> on_output;
  // Called between reads; returning true abandons the command (a key, say). The shell is
  // then brought back to its prompt with Resync before RunCommand returns.
  std::function<bool()> stop;
};

// Sends `body` framed and reads until its end token. nullopt when the server did not
// answer in time, when `stop` abandoned it, or when the line failed (the failure is
// raised first); in these cases the shell has been interrupted and brought back to its
// prompt, as far as it answers.
std::optional<CommandReply> RunCommand(Program& program, std::string_view body,
                                       const CommandOptions& options = {});

// Interrupts whatever the shell runs (Ctrl-C), throws away what is still on the way, and
// confirms with a framed empty command that the shell takes commands again. Tries three
// times; false when the shell never answered.
bool Resync(Program& program);

// Asks once per run which of the tools vni can use the server has (cksum, gzip, gunzip,
// base64) and records it in program.shell.
void ProbeServer(Program& program);

// The wire time of `bytes` bytes at the line's settings, in seconds.
double WireSeconds(const Program& program, size_t bytes);

// A command word that bypasses the shell's aliases and functions ("command mv").
inline constexpr std::string_view kPlain = "command ";

}  // namespace vni
