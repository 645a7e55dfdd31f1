// The command reader on the server: its text, the form of its lines, and how vni starts,
// confirms and ends it.
#include "link/guard.h"

#include <string>

#include "link/exchange.h"
#include "link/server_script.h"
#include "link/shell_session.h"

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

// Waits for the reader's greeting and gives the kind of its check; what the shell writes
// before it (the end of the prompt's line, a paste-mode sequence) is passed over.
std::optional<SumKind> AwaitGreeting(Session& session, Duration quiet) {
  std::optional<SumKind> kind;
  std::string token;  // a line that began with RS, up to its line end
  AwaitText(session, quiet, [&](std::string_view bytes) {
    for (const char c : bytes) {
      if (c == kTokenByte) token.clear();
      if (token.empty() && c != kTokenByte) continue;
      token.push_back(c);
      if (c == '\n' || token.size() > 6) {
        if (const std::optional<char> k = ParseGreeting(token)) {
          kind = *k == 'c' ? SumKind::kCksum : SumKind::kGzip;
          return true;
        }
        token.clear();
      }
    }
    return false;
  });
  return kind;
}

// The self-test: the line with one digit of its check changed must be refused, and the
// line itself run (an empty command, status 0, no output), nothing else.
bool SelfTest(Session& session) {
  Exchange exchange(session, ":", Exchange::SelfTest{});
  KeptOutput output;
  Waits waits;
  waits.quiet = 3s + WireTime(session, exchange.Line().size() + 1);
  return exchange.Read(output, waits) == Ending::kEnded && exchange.Refusals() == 1 &&
         exchange.Status() == 0 && output.Text().empty();
}

}  // namespace

std::string_view TransferSteps() {
  return server::kSteps;
}

std::string ReaderCommand() {
  const std::string_view reader = server::kReader;
  return "</dev/null sh -c '" + std::string(server::kCheck) + "' sh '" + std::string(reader) +
         "' \"" + SpacedSum(reader, SumKind::kCksum) + "\" \"" + SpacedSum(reader, SumKind::kGzip) +
         "\"";
}

std::vector<std::string> StartUpLines() {
  return {QuitLine(SumKind::kCksum), QuitLine(SumKind::kGzip), "stty -echo"};
}

bool SetUpGuard(Session& session, bool fresh) {
  ShellState& shell = session.shell;
  if (shell.setting_up || shell.leaving) return false;
  shell.guarded = false;
  shell.ahead.clear();  // nothing of an earlier reader's replies belongs to the new one
  shell.setting_up = true;
  struct Done {
    ShellState& shell;
    ~Done() { shell.setting_up = false; }
  } done{shell};
  // A take that reads program lines would take all that follows as program text.
  EndTakenLines(session);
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
        AwaitGreeting(session, 3s + WireTime(session, command.size() + 1));
    if (!kind) continue;
    shell.sum_kind = *kind;
    if (SelfTest(session)) {
      shell.guarded = true;
      if (RunCommand(session, server::kSteps)) return true;
      shell.guarded = false;
    }
    if (session.line.PendingReceiveError() != 0 || !session.line.IsOpen()) return false;
  }
  return false;
}

namespace {

// Waits (`limit` at most) until the line's text ends like the shell's prompt: "$ " or "# "
// (or the operator's prompt), escape sequences aside. True when it did.
bool AwaitShellPrompt(Session& session, Duration limit) {
  PromptTail tail(session.settings.PromptOverride);
  return AwaitText(
      session, limit,
      [&](std::string_view bytes) {
        tail.Feed(bytes);
        return tail.EndsLikePrompt();
      },
      true);
}

}  // namespace

bool LeaveGuard(Session& session) {
  if (!session.shell.guarded) return true;
  session.shell.guarded = false;
  // The reader answers nothing to its exit: the shell's prompt comes back once it has ended.
  const Exchange exit(session, "exit");
  return AwaitShellPrompt(session, 2s);
}

bool EndAnyReader(Session& session) {
  session.shell.guarded = false;
  session.line.SendLine(QuitLine(SumKind::kCksum));
  session.line.SendLine(QuitLine(SumKind::kGzip));
  return AwaitShellPrompt(session, 2s);
}

}  // namespace vni
