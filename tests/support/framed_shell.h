// The far end of the command reader for scripted tests: what the reader that vni starts on
// the server (link/guard.h) prints for its command lines, so that a test can answer by
// the body and the outcome it wants, and check what vni sent by the bodies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/checksum.h"
#include "link/guard.h"
#include "link/shell_session.h"
#include "support/pty_peer.h"

namespace vni::test {

// The prompt the simulated server's bash writes (bracketed paste on first).
inline constexpr std::string_view kBashPrompt = "\x1b[?2004hpi@raspberrypi:~ $ ";
// What bash writes when it takes a command line for execution, echo off.
inline constexpr std::string_view kBashTakes = "\x1b[?2004l\r\r\n";

struct Framed {
  int frame = 0;
  std::string body;
  bool checked = true;  // the line's check matched
};

// The number and the body of a command line of the server's command reader
// ("#" CHECK " " FRAME " " BODY, link/guard.h), with whether its check matches; nullopt
// for any other line.
inline std::optional<Framed> Unframe(const std::string& line) {
  if (line.size() < 2 || line[0] != '#') return std::nullopt;
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  const std::string check = line.substr(1, blank - 1);
  const std::string payload = line.substr(blank + 1);
  const size_t gap = payload.find(' ');
  if (gap == 0 || gap == std::string::npos) return std::nullopt;
  const std::string number = payload.substr(0, gap);
  if (number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const bool checked = SumText(payload + "\n", SumKind::kCksum) == check ||
                       SumText(payload + "\n", SumKind::kGzip) == check;
  return Framed{std::stoi(number), payload.substr(gap + 1), checked};
}

// What the reader writes when it starts (bash having taken the line that starts it).
inline std::string ReaderGreeting(char kind = 'c') {
  return std::string(kBashTakes) + "\x1eG" + kind + "\r\n";
}

// The terminal's form of command output: every LF written as CR LF (onlcr).
inline std::string OnTerminal(std::string_view output) {
  std::string out;
  for (const char c : output) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The reader's reply to command `frame` whose body put `wire` on the terminal (the bytes
// as they cross the line, CR LF already in place) and ended with `status`.
inline std::string FramedWire(int frame, std::string_view wire, int status = 0) {
  const std::string n = std::to_string(frame);
  std::string r = "\x1eS" + n + ".\r\n";
  r += wire;
  r += "\x1e"
       "E" +
       n + ":" + std::to_string(status) + ":" + std::to_string(EndCheck(frame, status)) + "\r\n";
  return r;
}

// bash's reply to framed command `frame` whose body printed `output` (as the program
// wrote it, LF line ends) and ended with `status`.
inline std::string FramedReply(int frame, std::string_view output, int status = 0) {
  return FramedWire(frame, OnTerminal(output), status);
}

// The reply of a body: its output (LF line ends) and exit status.
struct BodyReply {
  std::string output;
  int status = 0;
  // `output` is already in the terminal's form (FramedWire): its bytes go as they are.
  bool as_wire = false;
};

// A line as the server's terminal hands it to the shell: an interrupt (Ctrl-C) throws away
// what was typed before it on the line.
inline std::string AfterInterrupt(const std::string& line) {
  const size_t at = line.rfind('\x03');
  return at == std::string::npos ? line : line.substr(at + 1);
}

// The bodies of the commands in `transcript` (everything the program sent) whose check
// matches, in order.
inline std::vector<std::string> SentBodies(const std::string& transcript) {
  std::vector<std::string> bodies;
  size_t begin = 0;
  for (size_t i = 0; i < transcript.size(); ++i) {
    if (transcript[i] != '\r') continue;
    if (auto framed = Unframe(AfterInterrupt(transcript.substr(begin, i - begin)))) {
      if (framed->checked && framed->frame != 0) bodies.push_back(framed->body);
    }
    begin = i + 1;
  }
  return bodies;
}

// What the reader's step vf prints for a program of `bytes` (LF line ends), plain.
inline std::string FetchOutput(std::string_view bytes) {
  return "\x1eK" + SumText(bytes, SumKind::kCksum) + " " + std::to_string(bytes.size()) +
         "\n\x1eP\n" + std::string(bytes);
}

// A scripted server: the reader that vni starts is taken as started (it greets), its
// self-test and its steps are answered as the reader answers them, and every other command
// of the reader is answered by `answer` from its body (nullopt: no answer at all, a server
// that stays silent). A line whose check does not match is refused, one whose number just
// ran is not run again, and any other line gets bash's reaction to taking it and a fresh
// prompt.
using BodyAnswer = std::function<std::optional<BodyReply>(const std::string& body)>;
inline void ServeFramed(PtyPeer& peer, BodyAnswer answer) {
  auto last = std::make_shared<int>(-1);
  peer.OnAny([answer = std::move(answer), last](const std::string& line) -> std::string {
    const std::string taken = AfterInterrupt(line);
    if (taken.rfind("</dev/null sh -c '", 0) == 0) return ReaderGreeting();
    if (const auto framed = Unframe(taken)) {
      if (framed->frame == 0) return std::string(kBashTakes) + std::string(kBashPrompt);
      if (!framed->checked) return "\x1eR\r\n";
      if (framed->frame == *last)
        return "\x1e"
               "D" +
               std::to_string(framed->frame) + "\r\n";
      *last = framed->frame;
      const bool own =
          framed->body == ":" || framed->body == TransferSteps() || framed->body == "exit";
      if (framed->body == "exit") return std::string(kBashPrompt);
      // The eight-bit probe: these scripted lines are taken for ones that do not carry
      // every byte value (the block does not come), so packed programs go in base64.
      if (framed->body == EightBitStep(256)) return FramedReply(framed->frame, "", 1);
      const std::optional<BodyReply> reply =
          own ? std::optional<BodyReply>(BodyReply{}) : answer(framed->body);
      if (!reply) return std::string();
      return reply->as_wire ? FramedWire(framed->frame, reply->output, reply->status)
                            : FramedReply(framed->frame, reply->output, reply->status);
    }
    return std::string(kBashTakes) + std::string(kBashPrompt);
  });
}

// The probe of the stick on its own, as it is asked while vni holds no output of lsblk.
inline const std::string kStickProbeBody = StickProbeStep("");
// Its reply: the mark with status 0 and the sum of lsblk's `output`, then the output
// (`as_wire`: already in the terminal's form, CR LF line ends).
inline BodyReply StickProbeReply(const std::string& output, bool as_wire) {
  return BodyReply{
      "\x1e"
      "B0 " +
          SumText(output, SumKind::kCksum) + (as_wire ? "\r\n" : "\n") + output,
      0, as_wire};
}

// The answer of a server whose lsblk prints `output` (in the terminal's form) to the probe of
// the stick on its own, `body`: the output after the mark, or the mark alone where the body
// holds the output's own sum; nullopt for another command.
inline std::optional<BodyReply> AnswerStickProbe(const std::string& body,
                                                 const std::string& output) {
  if (body == kStickProbeBody) return StickProbeReply(output, true);
  const BodyReply whole = StickProbeReply(output, true);
  const std::string mark = whole.output.substr(0, whole.output.size() - output.size());
  if (body == StickProbeStep(SumText(output, SumKind::kCksum))) return BodyReply{mark, 0, true};
  if (body.rfind(kStickProbeBody + " ", 0) == 0) return whole;
  return std::nullopt;
}

// The probe of the tools that vni packs with.
inline const std::string kProbeBody = ToolsStep();

// The answers of a server that has every tool vni asks for.
inline std::optional<BodyReply> ToolsFound(const std::string& body) {
  if (body == kProbeBody) {
    return BodyReply{"/usr/bin/gzip\n/usr/bin/gunzip\n/usr/bin/base64\n/usr/bin/xz\n", 0};
  }
  return std::nullopt;
}

}  // namespace vni::test
