// Framed commands, the escape filter, resynchronisation with the shell and the probe of
// the server's tools.
#include "link/shell_session.h"

#include <algorithm>
#include <iterator>

#include "link/eight_bit.h"
#include "link/exchange.h"
#include "link/guard.h"
#include "link/port_settings.h"
#include "platform/clock.h"

namespace vni {

// ---- EscapeFilter ----

bool EscapeFilter::Keep(uint8_t byte) {
  constexpr uint8_t kEsc = 27, kBel = 7;
  switch (state_) {
    case State::kText:
      if (byte == kEsc) {
        state_ = State::kEsc;
        return false;
      }
      return true;
    case State::kEsc:
      if (byte == kEsc) {
        state_ = State::kEsc;  // ESC ESC: the second one begins the sequence
      } else if (byte == '[') {
        state_ = State::kCsi;
      } else if (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
        state_ = State::kString;
      } else if (byte >= 0x20 && byte <= 0x2f) {
        state_ = State::kShort;  // intermediates, then one final byte
      } else {
        state_ = State::kText;  // a two-byte sequence (ESC 7, ESC =, ...) ends here
      }
      return false;
    case State::kCsi:
      // Parameters and intermediates (0x20-0x3f) go on; a final byte (0x40-0x7e) ends it;
      // an ESC breaks it off and begins a new sequence.
      if (byte == kEsc) {
        state_ = State::kEsc;
      } else if (byte >= 0x40 && byte <= 0x7e) {
        state_ = State::kText;
      } else if (byte < 0x20 || byte > 0x7e) {
        state_ = State::kText;  // a broken sequence
      }
      return false;
    case State::kString:
    case State::kStringEsc:
      // A title or another string sequence never holds a line end: one that comes is text,
      // and ends a string whose terminator was lost on the line (it would otherwise hide
      // everything after it).
      if (byte == 13 || byte == 10) {
        state_ = State::kText;
        return true;
      }
      if (state_ == State::kStringEsc) {
        // ESC \ is the string terminator; anything else keeps the string going.
        state_ = byte == '\\' ? State::kText : State::kString;
        return false;
      }
      if (byte == kBel) state_ = State::kText;
      if (byte == kEsc) state_ = State::kStringEsc;
      return false;
    case State::kShort:
      if (byte == kEsc) {
        state_ = State::kEsc;
      } else if (byte >= 0x30 && byte <= 0x7e) {
        state_ = State::kText;
      }
      return false;
  }
  return true;
}

void PromptTail::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (filter_.Keep(static_cast<uint8_t>(c))) tail_.push_back(c);
  }
  if (tail_.size() > 128) tail_.erase(0, tail_.size() - 64);
}

bool PromptTail::EndsLikePrompt() const {
  auto ends = [this](std::string_view e) {
    return !e.empty() && tail_.size() >= e.size() &&
           std::string_view(tail_).substr(tail_.size() - e.size()) == e;
  };
  return own_.empty() ? ends("$ ") || ends("# ") : ends(own_);
}

std::string ReadableText(std::string_view raw, size_t max_length) {
  EscapeFilter filter;
  std::string text;
  for (const char c : raw) {
    const auto byte = static_cast<uint8_t>(c);
    if (!filter.Keep(byte)) continue;
    if (byte == 13 || byte == 10 || byte == 9) {
      if (!text.empty() && text.back() != ' ') text.push_back(' ');
    } else if (byte >= 32 && byte != 127 && byte != static_cast<uint8_t>(kTokenByte)) {
      text.push_back(c);
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  text.erase(0, start);
  if (text.size() > max_length) text.resize(max_length);
  return text;
}

// ---- running a command ----

double WireSeconds(const Session& session, size_t bytes) {
  return ToSeconds(WireTime(session, bytes));
}

namespace {

constexpr char kInterrupt = 3;

}  // namespace

std::optional<CommandReply> RunCommand(Session& session, std::string_view body,
                                       const CommandOptions& options) {
  Waits waits;
  waits.quiet = options.quiet;
  waits.stop = options.stop;
  for (int run = 0; run < kSends; ++run) {
    KeptOutput kept(kReplyKeep, options.on_output);
    Exchange exchange(session, body);
    switch (exchange.Read(kept, waits)) {
      case Ending::kEnded:
      case Ending::kUntil:
        return CommandReply{exchange.Status(), std::move(kept.Text())};
      case Ending::kLineFailed:
        return std::nullopt;
      case Ending::kStopped:
        Resync(session);
        return std::nullopt;
      case Ending::kDamaged:
        // The command ran, but what it said did not arrive whole. A question is asked
        // again; what streamed to the caller cannot be taken back, so a streamed one is not.
        if (options.repeatable && !options.on_output) continue;
        return std::nullopt;
      case Ending::kSilent:
        // Nothing, or not the reader, answered: stop what may run, and set the reader up
        // again where a shell that started anew answers instead.
        if (exchange.Foreign()) {
          SetUpGuard(session, false);
        } else {
          Resync(session);
        }
        if (!options.repeatable || options.on_output || !session.shell.guarded) {
          return std::nullopt;
        }
        continue;
    }
  }
  return std::nullopt;
}

void EndTakenLines(Session& session) {
  if (!session.shell.reading_lines) return;
  session.shell.reading_lines = false;
  // On a line of its own: what the device still held was thrown away, perhaps in the
  // middle of a line.
  session.line.DiscardOutput();
  session.line.SendLine(std::string(session.line.LineEnd()) + std::string(kEndLine));
  // What follows must find the take ended, not be taken for program text (or flush the
  // end line from the terminal's input, as an interrupt does).
  session.console.Pause(0.3 + WireSeconds(session, session.line.Unsent()));
}

bool Resync(Session& session) {
  if (session.shell.raw_input) {
    // The server's raw read takes every byte as data, an interrupt too: it is left to give
    // up first, once what is still on the way has arrived.
    session.console.Pause(kRawQuietSeconds + 0.5 + WireSeconds(session, session.line.Unsent()));
    session.shell.raw_input = false;
  }
  EndTakenLines(session);
  for (int attempt = 0; attempt < kSends; ++attempt) {
    session.line.SendText(std::string_view(&kInterrupt, 1));
    // The interrupt flushes the terminal's input on the server: what follows it must
    // arrive after the terminal has acted on it, also where it went out behind what was
    // written before it (a send stopped in the middle).
    session.console.Pause(0.2 + WireSeconds(session, session.line.Unsent()));
    // What came meanwhile is thrown away unread: a flood that filled the queue is no
    // failure of the command that follows.
    DiscardReplies(session);
    Waits waits;
    waits.quiet = 2s;
    KeptOutput ignored(0);
    Exchange exchange(session, ":");
    if (exchange.Read(ignored, waits) == Ending::kEnded) return true;
    if (session.line.PendingReceiveError() != 0 || !session.line.IsOpen()) return false;
    if (exchange.Foreign()) return SetUpGuard(session, false);
  }
  return false;
}

void ProbeServer(Session& session) {
  if (session.shell.probed) return;
  static constexpr std::string_view kTools[] = {"gzip", "gunzip", "base64", "xz"};
  const std::optional<CommandReply> reply = RunCommand(session, ToolsStep());
  if (!reply) return;  // asked again at the next transfer
  // One line for each tool: its path (or its name for a builtin), or "no TOOL". A line
  // that is neither is a damaged reply, never a reason to change how vni transfers: the
  // server is asked again later.
  const auto known = [](std::string_view tool) {
    return std::find(std::begin(kTools), std::end(kTools), tool) != std::end(kTools);
  };
  int found = 0, answered = 0;
  bool xz = false;
  for (size_t begin = 0; begin < reply->output.size();) {
    size_t end = reply->output.find('\n', begin);
    if (end == std::string::npos) end = reply->output.size();
    std::string line = reply->output.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    begin = end + 1;
    if (line.empty()) continue;
    const std::string tool = line.substr(line.rfind('/') + 1);
    if (line.rfind("no ", 0) == 0) {
      if (!known(line.substr(3))) return;
      ++answered;
    } else if (known(tool)) {
      ++answered;
      if (tool == "xz") {
        xz = true;
      } else {
        ++found;
      }
    } else {
      return;
    }
  }
  if (answered != static_cast<int>(std::size(kTools))) return;
  session.shell.probed = true;
  session.shell.has_pack = found == 3;
  session.shell.has_xz = session.shell.has_pack && xz;
  ProbeEightBit(session);
}

}  // namespace vni
