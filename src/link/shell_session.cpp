// Framed commands, the escape filter, resynchronisation with the shell and the probe of
// the server's tools.
#include "link/shell_session.h"

#include <algorithm>
#include <iterator>

#include "link/eight_bit.h"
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

// ---- framing ----

int EndCheck(int frame, int status) {
  return static_cast<int>(
      (static_cast<int64_t>(frame) * 31 + static_cast<int64_t>(status) * 7 + 13) % 997);
}

FrameReader::FrameReader(int frame) : frame_(frame), number_(std::to_string(frame)) {}

namespace {

constexpr size_t kLongestToken = 40;

// "E" FRAME ":" STATUS ":" CHECK: the status when it checks out for `frame`.
std::optional<int> ParseEnd(std::string_view token, std::string_view number, int frame) {
  if (token.size() < 2 || token[0] != 'E') return std::nullopt;
  token.remove_prefix(1);
  if (token.compare(0, number.size(), number) != 0) return std::nullopt;
  token.remove_prefix(number.size());
  auto take = [&token](char after, long& value) {
    if (token.empty() || token[0] != after) return false;
    token.remove_prefix(1);
    size_t n = 0;
    value = 0;
    while (n < token.size() && n < 6 && token[n] >= '0' && token[n] <= '9') {
      value = value * 10 + (token[n] - '0');
      ++n;
    }
    if (n == 0 || (n > 1 && token[0] == '0')) return false;
    token.remove_prefix(n);
    return true;
  };
  long status = 0, check = 0;
  if (!take(':', status) || !take(':', check) || !token.empty()) return std::nullopt;
  if (status > 255 || check != EndCheck(frame, static_cast<int>(status))) return std::nullopt;
  return static_cast<int>(status);
}

}  // namespace

void FrameReader::TokenLine(std::string& out) {
  // The token without RS and without its line end (CR LF, or LF).
  std::string_view token(token_);
  token.remove_prefix(1);
  if (!token.empty() && token.back() == '\n') token.remove_suffix(1);
  if (!token.empty() && token.back() == '\r') token.remove_suffix(1);
  if (stage_ == Stage::kBefore) {
    if (token.size() == number_.size() + 2 && token[0] == 'S' &&
        token.compare(1, number_.size(), number_) == 0 && token.back() == '.') {
      stage_ = Stage::kOutput;
      started_ = true;
    } else if (token == "R") {
      ++refusals_;
    } else if (token.size() > 1 && token[0] == 'D' && token.substr(1) == number_) {
      duplicate_ = true;
    } else if (ParseEnd(token, number_, frame_)) {
      damaged_ = true;  // the end without its start: the output is not known
      stage_ = Stage::kEnded;
    }
    // Tokens of earlier commands, and the reader's own greeting, are passed over.
    token_.clear();
    return;
  }
  if (const std::optional<int> status = ParseEnd(token, number_, frame_)) {
    status_ = *status;
    stage_ = Stage::kEnded;
    suspect_end_ = false;
    token_.clear();
    return;
  }
  // A line of the output that begins with RS (a token of the command itself). One that
  // looks like this command's end but does not check out is a damaged end, unless more
  // output follows it.
  suspect_end_ = token.size() > number_.size() && token[0] == 'E' &&
                 token.compare(1, number_.size(), number_) == 0;
  out += token_;
  token_.clear();
}

void FrameReader::Feed(uint8_t byte, std::string& out) {
  if (stage_ == Stage::kEnded) return;
  const char c = static_cast<char>(byte);
  if (in_token_) {
    token_.push_back(c);
    if (c == '\n') {
      in_token_ = false;
      TokenLine(out);
    } else if (c == kTokenByte || token_.size() > kLongestToken) {
      // Not a token line after all.
      in_token_ = false;
      std::string held;
      held.swap(token_);
      if (c == kTokenByte) held.pop_back();
      if (stage_ == Stage::kOutput) {
        out += held;
        suspect_end_ = false;
      } else {
        foreign_ += static_cast<long>(held.size());
      }
      if (c == kTokenByte) {
        in_token_ = true;
        token_.push_back(c);
      }
    }
    return;
  }
  if (c == kTokenByte) {
    in_token_ = true;
    token_.push_back(c);
    return;
  }
  if (stage_ == Stage::kOutput) {
    out.push_back(c);
    suspect_end_ = false;
    return;
  }
  // Before the start the reader writes nothing but tokens: anything else is another
  // program's (line ends and the terminal's escape sequences aside, which a shell that
  // starts writes with its prompt).
  if (byte > 32 && byte != 127 && byte != 27) ++foreign_;
}

// ---- running a command ----

double WireSeconds(const Program& program, size_t bytes) {
  LineParams params;
  if (const auto parsed = ParsePortSpec(program.settings.PortSpec)) params = parsed->params;
  const int bits = 1 + params.data_bits + (params.parity == 'N' ? 0 : 1) + params.stop_bits;
  return static_cast<double>(bytes) * bits / std::max(params.baud, 1);
}

namespace {

constexpr uint8_t kInterrupt = 3;
constexpr int kSends = 3;  // a refused line goes out at most this many times
constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t Nanos(double seconds) {
  return static_cast<int64_t>(seconds * kNanosPerSecond);
}

enum class ReadOutcome { kEnded, kSilent, kStopped, kLineFailed, kDamaged };

// Reads the line into `reader` until the end token, a silence of `quiet` after the last
// byte (or after `start`), or `stop`. A line that the reader refused is sent again.
ReadOutcome ReadFrame(Program& program, FrameReader& reader, const std::string& line, int64_t quiet,
                      const CommandOptions& options, CommandReply& reply) {
  int64_t last_arrival = MonotonicNanos();
  int sends = 1;
  int refusals_seen = 0;
  std::string out;
  while (!reader.Ended()) {
    const std::optional<int> waiting = program.line.WaitingCount();
    if (!waiting) return ReadOutcome::kLineFailed;
    if (*waiting > 0) {
      const std::optional<std::string> bytes = program.line.ReadBytes(std::min(*waiting, 512));
      if (!bytes) return ReadOutcome::kLineFailed;
      last_arrival = MonotonicNanos();
      for (size_t i = 0; i < bytes->size() && !reader.Ended(); ++i) {
        reader.Feed(static_cast<uint8_t>((*bytes)[i]), out);
      }
      if (!out.empty()) {
        if (options.on_output) options.on_output(out);
        const size_t room = kReplyKeep - std::min(kReplyKeep, reply.output.size());
        reply.output.append(out, 0, std::min(room, out.size()));
        out.clear();
      }
      if (!reader.Started() && reader.Refusals() > refusals_seen) {
        // Damaged on the way: the same line again. Should the first one have run after
        // all, the reader knows its number and does not run it twice.
        refusals_seen = reader.Refusals();
        if (sends < kSends) {
          program.line.SendLine(line);
          ++sends;
        }
      }
      continue;
    }
    if (options.stop && options.stop()) return ReadOutcome::kStopped;
    const int64_t silent = MonotonicNanos() - last_arrival;
    if (reader.Damaged() && silent >= kDamagedEndQuietNanos) return ReadOutcome::kDamaged;
    if (silent >= quiet) return ReadOutcome::kSilent;
    program.console.Idle();
  }
  return reader.Damaged() ? ReadOutcome::kDamaged : ReadOutcome::kEnded;
}

// One command: sent, read, and its outcome. `reader` is left as the reply made it.
ReadOutcome RunOnce(Program& program, std::string_view body, const CommandOptions& options,
                    CommandReply& reply, bool& foreign) {
  const int frame = program.shell.next_frame++;
  const std::string line = GuardedLine(frame, body, program.shell.sum_kind);
  program.line.SendLine(line);
  FrameReader reader(frame);
  const int64_t quiet = Nanos(options.quiet_seconds + WireSeconds(program, line.size() + 1));
  const ReadOutcome outcome = ReadFrame(program, reader, line, quiet, options, reply);
  if (outcome == ReadOutcome::kEnded) reply.status = reader.Status();
  foreign = reader.Foreign();
  return outcome;
}

}  // namespace

std::optional<CommandReply> RunCommand(Program& program, std::string_view body,
                                       const CommandOptions& options) {
  constexpr int kRuns = 3;
  for (int run = 0; run < kRuns; ++run) {
    CommandReply reply;
    bool foreign = false;
    const ReadOutcome outcome = RunOnce(program, body, options, reply, foreign);
    switch (outcome) {
      case ReadOutcome::kEnded:
        return reply;
      case ReadOutcome::kLineFailed:
        return std::nullopt;
      case ReadOutcome::kStopped:
        Resync(program);
        return std::nullopt;
      case ReadOutcome::kDamaged:
        // The command ran, but what it said did not arrive whole. A question is asked
        // again; what streamed to the caller cannot be taken back, so a streamed one is not.
        if (options.repeatable && !options.on_output) continue;
        return std::nullopt;
      case ReadOutcome::kSilent:
        // Nothing, or not the reader, answered: stop what may run, and set the reader up
        // again where a shell that started anew answers instead.
        if (foreign) {
          SetUpGuard(program, false);
        } else {
          Resync(program);
        }
        if (!options.repeatable || options.on_output || !program.shell.guarded) {
          return std::nullopt;
        }
        continue;
    }
  }
  return std::nullopt;
}

bool Resync(Program& program) {
  constexpr int kTries = 3;
  if (program.shell.raw_input) {
    // The server's raw read takes every byte as data, an interrupt too: it is left to give
    // up first, once what is still on the way has arrived.
    program.console.Pause(kRawQuietSeconds + 0.5 + WireSeconds(program, program.line.Unsent()));
    program.shell.raw_input = false;
  }
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const char interrupt = static_cast<char>(kInterrupt);
    program.line.SendText(std::string_view(&interrupt, 1));
    // The interrupt flushes the terminal's input on the server: what follows it must
    // arrive after the terminal has acted on it, also where it went out behind what was
    // written before it (a send stopped in the middle).
    program.console.Pause(0.2 + WireSeconds(program, program.line.Unsent()));
    // What came meanwhile is thrown away unread: a flood that filled the queue is no
    // failure of the command that follows.
    program.line.DiscardInput();
    CommandOptions options;
    options.quiet_seconds = 2.0;
    CommandReply reply;
    bool foreign = false;
    if (RunOnce(program, ":", options, reply, foreign) == ReadOutcome::kEnded) return true;
    if (program.line.PendingReceiveError() != 0 || !program.line.IsOpen()) return false;
    if (foreign) return SetUpGuard(program, false);
  }
  return false;
}

void ProbeServer(Program& program) {
  if (program.shell.probed) return;
  // One tool at a time: some shells answer "command -v" only for the first name.
  static constexpr std::string_view kTools[] = {"gzip", "gunzip", "base64", "xz"};
  const std::optional<CommandReply> reply =
      RunCommand(program, "for t in gzip gunzip base64 xz; do command -v $t || echo no $t; done");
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
  program.shell.probed = true;
  program.shell.has_pack = found == 3;
  program.shell.has_xz = program.shell.has_pack && xz;
  ProbeEightBit(program);
}

}  // namespace vni
