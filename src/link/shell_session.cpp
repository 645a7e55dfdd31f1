// Framed commands, the escape filter, resynchronisation with the shell and the probe of
// the server's tools.
#include "link/shell_session.h"

#include <algorithm>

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
      if (byte == kBel) state_ = State::kText;
      if (byte == kEsc) state_ = State::kStringEsc;
      return false;
    case State::kStringEsc:
      // ESC \ is the string terminator; anything else keeps the string going.
      state_ = byte == '\\' ? State::kText : State::kString;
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

std::string FramedCommand(int frame, std::string_view body) {
  const std::string n = std::to_string(frame);
  return "printf '\\036S" + n + ".\\n'; " + std::string(body) + "; printf '\\036E" + n +
         ":%s\\n' $?";
}

FrameReader::FrameReader(int frame)
    : start_(std::string(1, kTokenByte) + "S" + std::to_string(frame) + "."),
      end_(std::string(1, kTokenByte) + "E" + std::to_string(frame) + ":") {}

void FrameReader::Feed(uint8_t byte, std::string& out) {
  const char c = static_cast<char>(byte);
  switch (stage_) {
    case Stage::kBefore:
      // The token byte occurs only at the token's start, so a mismatch restarts the match.
      if (c == start_[start_matched_]) {
        if (++start_matched_ == start_.size()) stage_ = Stage::kStartLine;
      } else {
        start_matched_ = c == start_[0] ? 1 : 0;
      }
      return;
    case Stage::kStartLine:
      if (c == '\n') stage_ = Stage::kOutput;  // the token's line end (CR LF or LF)
      return;
    case Stage::kOutput:
      if (!held_.empty() || c == kTokenByte) {
        held_.push_back(c);
        if (end_.compare(0, held_.size(), held_) == 0) {
          if (held_.size() == end_.size()) {
            held_.clear();
            stage_ = Stage::kStatus;
            status_ = 0;
          }
          return;
        }
        // Not the end token: the held bytes are output, and the last one may begin it.
        const char last = held_.back();
        held_.pop_back();
        out += held_;
        held_.clear();
        if (last == kTokenByte) {
          held_.push_back(last);
        } else {
          out.push_back(last);
        }
        return;
      }
      out.push_back(c);
      return;
    case Stage::kStatus:
      if (c >= '0' && c <= '9' && status_ < 100000) {
        status_ = status_ * 10 + (c - '0');
        status_digits_ = true;
      } else {
        if (!status_digits_) status_ = -1;
        stage_ = Stage::kEnded;
      }
      return;
    case Stage::kEnded:
      return;
  }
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
constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t Nanos(double seconds) { return static_cast<int64_t>(seconds * kNanosPerSecond); }

enum class ReadOutcome { kEnded, kSilent, kStopped, kLineFailed };

// Reads the line into `reader` until the end token, a silence of `quiet` after the last
// byte (or after `start`), or `stop`.
ReadOutcome ReadFrame(Program& program, FrameReader& reader, int64_t quiet, int64_t start,
                      const CommandOptions& options, CommandReply& reply) {
  int64_t last_arrival = start;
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
      continue;
    }
    if (options.stop && options.stop()) return ReadOutcome::kStopped;
    if (MonotonicNanos() - last_arrival >= quiet) return ReadOutcome::kSilent;
    program.console.Idle();
  }
  return ReadOutcome::kEnded;
}

std::optional<CommandReply> RunOnce(Program& program, std::string_view body,
                                    const CommandOptions& options, bool resync_on_failure) {
  const int frame = program.shell.next_frame++;
  const std::string command = FramedCommand(frame, body);
  program.line.SendLine(command);
  FrameReader reader(frame);
  CommandReply reply;
  const int64_t start = MonotonicNanos();
  const int64_t quiet = Nanos(options.quiet_seconds + WireSeconds(program, command.size() + 1));
  const ReadOutcome outcome = ReadFrame(program, reader, quiet, start, options, reply);
  if (outcome == ReadOutcome::kEnded) {
    reply.status = reader.Status();
    return reply;
  }
  if (outcome != ReadOutcome::kLineFailed && resync_on_failure) Resync(program);
  return std::nullopt;
}

}  // namespace

std::optional<CommandReply> RunCommand(Program& program, std::string_view body,
                                       const CommandOptions& options) {
  return RunOnce(program, body, options, true);
}

bool Resync(Program& program) {
  constexpr int kTries = 3;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const char interrupt = static_cast<char>(kInterrupt);
    program.line.SendText(std::string_view(&interrupt, 1));
    // The interrupt flushes the terminal's input on the server: what follows it must
    // arrive after the terminal has acted on it.
    program.console.Pause(0.2);
    // What came meanwhile is thrown away unread: a flood that filled the queue is no
    // failure of the command that follows.
    program.line.DiscardInput();
    CommandOptions options;
    options.quiet_seconds = 2.0;
    if (RunOnce(program, ":", options, false)) return true;
    if (program.line.PendingReceiveError() != 0 || !program.line.IsOpen()) return false;
  }
  return false;
}

void ProbeServer(Program& program) {
  if (program.shell.probed) return;
  const std::optional<CommandReply> reply =
      RunCommand(program, "command -v cksum gzip gunzip base64");
  if (!reply) return;  // asked again at the next transfer
  // Each line names one that was found (bash's status says only whether any was). A line
  // that names none of them is a damaged reply, never a reason to transfer unchecked: the
  // server is asked again later.
  for (size_t begin = 0; begin < reply->output.size();) {
    size_t end = reply->output.find('\n', begin);
    if (end == std::string::npos) end = reply->output.size();
    std::string line = reply->output.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    begin = end + 1;
    if (line.empty()) continue;
    const std::string tool = line.substr(line.rfind('/') + 1);
    if (tool != "cksum" && tool != "gzip" && tool != "gunzip" && tool != "base64") return;
  }
  program.shell.probed = true;
  // One line for each tool found: its path (or its name for a builtin).
  auto found = [&](std::string_view tool) {
    const std::string& out = reply->output;
    for (size_t at = 0; (at = out.find(tool, at)) != std::string::npos; at += tool.size()) {
      const bool starts = at == 0 || out[at - 1] == '/' || out[at - 1] == '\n';
      const size_t end = at + tool.size();
      const bool ends = end == out.size() || out[end] == '\r' || out[end] == '\n';
      if (starts && ends) return true;
    }
    return false;
  };
  program.shell.has_cksum = found("cksum");
  program.shell.has_pack = found("gzip") && found("gunzip") && found("base64");
  if (!program.shell.has_cksum && !program.shell.told_unchecked) {
    // Said once, on the menu; each result says "not checked" as well.
    program.shell.told_unchecked = true;
    program.last.notice = "The server has no cksum: transfers are not checked";
  }
}

}  // namespace vni
