// The far end of framed commands for scripted tests: what the real bash (echo off,
// bracketed paste on) prints for a command line of the form that link/shell_session.h
// sends, "printf '\036S<n>.\n'; BODY; printf '\036E<n>:%s\n' $?", so that a test can
// answer by the body and the outcome it wants, and check what vni sent by the bodies.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pty_peer.h"

namespace vni::test {

// The prompt the simulated server's bash writes (bracketed paste on first).
inline constexpr std::string_view kBashPrompt = "\x1b[?2004hpi@raspberrypi:~ $ ";
// What bash writes when it takes a command line for execution, echo off.
inline constexpr std::string_view kBashTakes = "\x1b[?2004l\r\r\n";

struct Framed {
  int frame = 0;
  std::string body;
};

// The number and the body of a framed command line; nullopt for any other line.
inline std::optional<Framed> Unframe(const std::string& line) {
  const std::string_view head = "printf '\\036S";
  const std::string_view after_number = ".\\n'; ";
  if (line.compare(0, head.size(), head) != 0) return std::nullopt;
  size_t end = head.size();
  while (end < line.size() && end - head.size() < 9 && line[end] >= '0' && line[end] <= '9') ++end;
  if (end == head.size()) return std::nullopt;
  const std::string number = line.substr(head.size(), end - head.size());
  if (line.compare(end, after_number.size(), after_number) != 0) return std::nullopt;
  const size_t body = end + after_number.size();
  const std::string tail = "; printf '\\036E" + number + ":%s\\n' $?";
  if (line.size() < body + tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  return Framed{std::stoi(number), line.substr(body, line.size() - tail.size() - body)};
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

// bash's reply to framed command `frame` whose body put `wire` on the terminal (the
// bytes as they cross the line, CR LF already in place) and ended with `status`.
inline std::string FramedWire(int frame, std::string_view wire, int status = 0) {
  const std::string n = std::to_string(frame);
  std::string r(kBashTakes);
  r += "\x1eS" + n + ".\r\n";
  r += wire;
  r += "\x1e"
       "E" +
       n + ":" + std::to_string(status) + "\r\n";
  r += kBashPrompt;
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

// The bodies of framed commands in `transcript` (everything the program sent), in order.
inline std::vector<std::string> SentBodies(const std::string& transcript) {
  std::vector<std::string> bodies;
  size_t begin = 0;
  for (size_t i = 0; i < transcript.size(); ++i) {
    if (transcript[i] != '\r') continue;
    if (auto framed = Unframe(AfterInterrupt(transcript.substr(begin, i - begin)))) {
      bodies.push_back(framed->body);
    }
    begin = i + 1;
  }
  return bodies;
}

// The option vni sets at start-up, before it asks for the server's tools.
inline const std::string kIgnoreEof = "set -o ignoreeof";

// A scripted shell: framed commands are answered by `answer` from their body (nullopt:
// no answer at all, a server that stays silent), any other line with bash's reaction to
// taking it and a fresh prompt.
using BodyAnswer = std::function<std::optional<BodyReply>(const std::string& body)>;
inline void ServeFramed(PtyPeer& peer, BodyAnswer answer) {
  peer.OnAny([answer = std::move(answer)](const std::string& line) -> std::string {
    if (const auto framed = Unframe(AfterInterrupt(line))) {
      // Every bash takes the option that start-up sets; a scripted server needs no word
      // for it.
      const std::optional<BodyReply> reply =
          framed->body == kIgnoreEof ? std::optional<BodyReply>(BodyReply{}) : answer(framed->body);
      if (!reply) return std::string();
      return reply->as_wire ? FramedWire(framed->frame, reply->output, reply->status)
                            : FramedReply(framed->frame, reply->output, reply->status);
    }
    return std::string(kBashTakes) + std::string(kBashPrompt);
  });
}

// The answers of a server that has every tool vni asks for.
inline std::optional<BodyReply> ToolsFound(const std::string& body) {
  if (body == "command -v cksum gzip gunzip base64") {
    return BodyReply{"/usr/bin/cksum\n/usr/bin/gzip\n/usr/bin/gunzip\n/usr/bin/base64\n", 0};
  }
  return std::nullopt;
}

}  // namespace vni::test
