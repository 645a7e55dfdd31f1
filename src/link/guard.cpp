// The command reader on the server: its text, the form of its lines, and how vni starts,
// confirms and ends it.
#include "link/guard.h"

#include <string>

#include "link/server_script.h"
#include "link/shell_session.h"
#include "platform/clock.h"

namespace vni {

namespace {

// A sum as the reader's check (server/check.sh) compares it: the words of SumText with
// blanks between them.
std::string SpacedSum(std::string_view text, SumKind kind) {
  std::string sum = SumText(text, kind);
  for (char& c : sum) {
    if (c == '.') c = ' ';
  }
  return sum;
}

constexpr std::string_view kRestartAndInterrupt = "\x11\x03";
constexpr int kTries = 3;

int64_t Nanos(double seconds) {
  return static_cast<int64_t>(seconds * 1e9);
}

// Waits for the reader's greeting, RS G and its kind; what the shell writes before it (the
// end of the prompt's line, a paste-mode sequence) is passed over.
std::optional<SumKind> AwaitGreeting(Session& session, double quiet) {
  int64_t last = MonotonicNanos();
  std::string token;
  bool in_token = false;
  while (MonotonicNanos() - last < Nanos(quiet)) {
    const std::optional<int> waiting = session.line.WaitingCount();
    if (!waiting) return std::nullopt;
    if (*waiting == 0) {
      session.console.Idle();
      continue;
    }
    const std::optional<std::string> bytes = session.line.ReadBytes(*waiting);
    if (!bytes) return std::nullopt;
    last = MonotonicNanos();
    for (const char c : *bytes) {
      if (c == kTokenByte) {
        in_token = true;
        token.clear();
        continue;
      }
      if (!in_token) continue;
      if (c == '\n' || token.size() > 4) {
        in_token = false;
        if (token == "Gc\r" || token == "Gc") return SumKind::kCksum;
        if (token == "Gg\r" || token == "Gg") return SumKind::kGzip;
        continue;
      }
      token.push_back(c);
    }
  }
  return std::nullopt;
}

// The self-test: the line of `frame` with one digit of its check changed must be refused,
// and the line itself run (an empty command, status 0).
bool SelfTest(Session& session, int frame) {
  const std::string right = GuardedLine(frame, ":", session.shell.sum_kind);
  std::string wrong = right;
  wrong[1] = wrong[1] == '1' ? '2' : '1';  // the first digit of the check
  session.line.SendLine(wrong);
  session.line.SendLine(right);
  FrameReader reader(frame);
  std::string out;
  int64_t last = MonotonicNanos();
  const int64_t quiet = Nanos(3.0 + WireSeconds(session, 2 * right.size() + 2));
  while (!reader.Ended() && MonotonicNanos() - last < quiet) {
    const std::optional<int> waiting = session.line.WaitingCount();
    if (!waiting) return false;
    if (*waiting == 0) {
      session.console.Idle();
      continue;
    }
    const std::optional<std::string> bytes = session.line.ReadBytes(*waiting);
    if (!bytes) return false;
    last = MonotonicNanos();
    for (const char c : *bytes) {
      const bool started = reader.Started();
      reader.Feed(static_cast<uint8_t>(c), out);
      // A reader that ran the wrong line, or started before refusing it, is not sound.
      if (!started && reader.Started() && reader.Refusals() != 1) return false;
    }
  }
  return reader.Ended() && !reader.Damaged() && reader.Refusals() == 1 && reader.Status() == 0 &&
         out.empty();
}

}  // namespace

std::string_view TransferSteps() {
  return server::kSteps;
}

std::string ReaderCommand() {
  const std::string_view reader = server::kReader;
  return "</dev/null sh -c '" + std::string(server::kCheck) + "' - '" + std::string(reader) + "' \"" +
         SpacedSum(reader, SumKind::kCksum) + "\" \"" + SpacedSum(reader, SumKind::kGzip) + "\"";
}

std::string GuardedLine(int frame, std::string_view body, SumKind kind) {
  std::string payload = std::to_string(frame) + " " + std::string(body);
  const std::string check = SumText(payload + "\n", kind);
  return "#" + check + " " + payload;
}

std::string QuitLine(SumKind kind) {
  return GuardedLine(0, "exit", kind);
}

std::vector<std::string> StartUpLines() {
  return {QuitLine(SumKind::kCksum), QuitLine(SumKind::kGzip), "stty -echo"};
}

bool SetUpGuard(Session& session, bool fresh) {
  ShellState& shell = session.shell;
  if (shell.setting_up || shell.leaving) return false;
  shell.guarded = false;
  shell.setting_up = true;
  struct Done {
    ShellState& shell;
    ~Done() { shell.setting_up = false; }
  } done{shell};
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (!fresh || attempt > 0) {
      // Whatever runs is interrupted; a reader that still runs (either kind) ends; a shell
      // that started anew gets its echo turned off. The interrupt comes after a Ctrl-Q,
      // which restarts the server's output should a byte of the last try have become
      // Ctrl-S on the way (and is taken by the terminal, or flushed with the line).
      session.line.SendText(kRestartAndInterrupt);
      session.console.Pause(0.2);
      for (const std::string& line : StartUpLines()) session.line.SendLine(line);
    }
    const std::string command = ReaderCommand();
    session.line.SendLine(command);
    const std::optional<SumKind> kind =
        AwaitGreeting(session, 3.0 + WireSeconds(session, command.size() + 1));
    if (!kind) continue;
    shell.sum_kind = *kind;
    if (SelfTest(session, shell.next_frame++)) {
      shell.guarded = true;
      if (RunCommand(session, server::kSteps)) return true;
      shell.guarded = false;
    }
    if (session.line.PendingReceiveError() != 0 || !session.line.IsOpen()) return false;
  }
  return false;
}

namespace {

// Waits (`seconds` at most) until the line's text ends like the shell's prompt: "$ " or
// "# " (or the operator's prompt), escape sequences aside. True when it did.
bool AwaitShellPrompt(Session& session, double seconds) {
  PromptTail tail(session.settings.PromptOverride);
  const int64_t until = MonotonicNanos() + Nanos(seconds);
  while (MonotonicNanos() < until) {
    const std::optional<int> waiting = session.line.WaitingCount();
    if (!waiting) return false;
    if (*waiting == 0) {
      session.console.Idle();
      continue;
    }
    const std::optional<std::string> bytes = session.line.ReadBytes(*waiting);
    if (!bytes) return false;
    tail.Feed(*bytes);
    if (tail.EndsLikePrompt()) return true;
  }
  return false;
}

}  // namespace

bool LeaveGuard(Session& session) {
  if (!session.shell.guarded) return true;
  session.shell.guarded = false;
  session.line.SendLine(GuardedLine(session.shell.next_frame++, "exit", session.shell.sum_kind));
  // The shell's prompt comes back once the reader has ended.
  return AwaitShellPrompt(session, 2.0);
}

bool EndAnyReader(Session& session) {
  session.shell.guarded = false;
  session.line.SendLine(QuitLine(SumKind::kCksum));
  session.line.SendLine(QuitLine(SumKind::kGzip));
  return AwaitShellPrompt(session, 2.0);
}

}  // namespace vni
