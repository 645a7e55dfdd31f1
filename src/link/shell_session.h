// Confirmed commands: every command goes to the server's command reader (link/guard.h),
// which runs it only when it arrived whole and frames its output with two tokens of its
// own, so vni knows where the command's output begins, where it ends, and with which exit
// status. Each command has a number of its own, so the tokens of an earlier command that
// was stopped are never taken for those of a later one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "link/checksum.h"
#include "link/protocol.h"
#include "link/session.h"

namespace vni {

// Removes terminal escape sequences from a stream: CSI (ESC [ ... final byte, such as
// colours and bracketed paste), OSC (ESC ] ... ended by BEL or ESC \, such as window
// titles), the other string sequences (ESC P, X, ^, _ ... ESC \) and the short ESC forms.
// Used on everything vni shows or parses of the shell's own output; never on a session.
class EscapeFilter {
 public:
  // True when the byte is text; false when it belongs to an escape sequence.
  bool Keep(uint8_t byte);
  void Reset() { state_ = State::kText; }

 private:
  enum class State { kText, kEsc, kCsi, kString, kStringEsc, kShort };
  State state_ = State::kText;
};

// The end of what the line brought last, escape sequences left out: whether it ends like
// the shell's prompt ("$ " or "# ", or `own_prompt`, the operator's setting, when set).
class PromptTail {
 public:
  explicit PromptTail(std::string_view own_prompt) : own_(own_prompt) {}
  void Feed(std::string_view bytes);
  bool EndsLikePrompt() const;

 private:
  const std::string own_;
  EscapeFilter filter_;
  std::string tail_;
};

// Escape sequences, CR, LF and other control bytes removed, blanks at the ends trimmed:
// the server's reply as one line the operator can read.
std::string ReadableText(std::string_view raw, size_t max_length = 160);

struct CommandReply {
  int status = -1;
  std::string output;  // the raw output, at most kReplyKeep bytes of it
};
inline constexpr size_t kReplyKeep = 4096;

struct CommandOptions {
  // How long the line may stay silent, once the command was sent, before the server is
  // taken not to answer. The time the command takes on the wire comes on top.
  std::chrono::nanoseconds quiet = std::chrono::seconds(5);
  // Streams the output as it arrives, instead of (also) keeping it in the reply.
  std::function<void(std::string_view)> on_output;
  // Called between reads; returning true abandons the command (a key, say). The shell is
  // then brought back to its prompt with Resync before RunCommand returns.
  std::function<bool()> stop;
  // The command may run again when its reply arrived damaged (it only asks): it is then
  // asked again, up to three times. A command that changes something is run once; its
  // caller asks the server's state instead.
  bool repeatable = true;
};

// Sends `body` to the server's command reader and reads until its end token. A line that
// the reader refuses is sent again (up to three times, see link/exchange.h). nullopt when the
// server did not answer in time, when `stop` abandoned it, when the reply stayed damaged, or when
// the line failed (the failure is raised first); in these cases the server's command has been
// interrupted and the reader confirmed (or set up again), as far as the server answers.
std::optional<CommandReply> RunCommand(Session& session, std::string_view body,
                                       const CommandOptions& options = {});

// While a take reads program lines (shell.reading_lines): throws away what the device still
// holds for the line and types the take's end line on a line of its own, which ends it
// without an interrupt; then waits a moment for the take to act on it.
void EndTakenLines(Session& session);

// Ends a take that reads program lines (EndTakenLines), or waits for a raw read to give up;
// then interrupts whatever the reader runs (Ctrl-C), throws away what is still on the way, and
// confirms with an empty command that the reader takes commands again; where something
// else answers (a shell that started anew), sets the reader up again. Tries three times;
// false when the server never answered.
bool Resync(Session& session);

// Asks once per run which of the tools vni can use the server has (gzip, gunzip, base64
// and xz), one at a time, and records it in session.shell.
void ProbeServer(Session& session);

// The wire time of `bytes` bytes at the line's settings, in seconds.
double WireSeconds(const Session& session, size_t bytes);

}  // namespace vni
