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

// What came back for a line that starts the reader: its greeting, with the kind of its
// check, or word that it did not start (RS Q), or neither (nothing whole came in time).
struct Greeting {
  std::optional<SumKind> kind;
  bool not_started = false;
};

// Waits for the reader's greeting or its RS Q; what the shell writes before it (the end of
// the prompt's line, a paste-mode sequence) is passed over.
Greeting AwaitGreeting(Session& session, Duration quiet) {
  Greeting greeting;
  std::string token;  // a line that began with RS, up to its line end
  AwaitText(session, quiet, [&](std::string_view bytes) {
    for (const char c : bytes) {
      if (c == kTokenByte) token.clear();
      if (token.empty() && c != kTokenByte) continue;
      token.push_back(c);
      if (c == '\n' || token.size() > 6) {
        if (const std::optional<char> k = ParseGreeting(token)) {
          greeting.kind = *k == 'c' ? SumKind::kCksum : SumKind::kGzip;
          return true;
        }
        if (IsNotStarted(token)) {
          greeting.not_started = true;
          return true;
        }
        token.clear();
      }
    }
    return false;
  });
  return greeting;
}

// Types a line that starts the reader and waits for its answer.
Greeting StartReader(Session& session, const std::string& command) {
  session.line.SendLine(command);
  return AwaitGreeting(session, 3s + WireTime(session, command.size() + 1));
}

// The reader's whole text as the check runs it: the steps' definitions, then the reader.
const std::string& ReaderScript() {
  static const std::string script =
      std::string(server::kSteps) + ";" + std::string(server::kReader);
  return script;
}

// The line that starts the reader from `text`, the check's first argument (the reader's
// text itself, or a command substitution that reads it): sh -c with the check and the
// script's two sums.
std::string StartLine(std::string_view text) {
  const std::string& script = ReaderScript();
  return "</dev/null sh -c '" + std::string(server::kCheck) + "' sh " + std::string(text) + " \"" +
         SpacedSum(script, SumKind::kCksum) + "\" \"" + SpacedSum(script, SumKind::kGzip) + "\"";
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

std::string_view ReaderText() {
  return ReaderScript();
}

std::string KeptReaderPath() {
  std::string name = SumText(ReaderScript(), SumKind::kCksum);
  for (char& c : name) {
    if (c == '.') c = '-';
  }
  return std::string(kKeptReaderDir) + "/reader-" + name;
}

std::string ReaderCommand() {
  return StartLine("'" + ReaderScript() + "'");
}

std::string KeptReaderCommand() {
  return StartLine("\"$(cat \"" + KeptReaderPath() + "\" 2>/dev/null)\"");
}

std::string KeepReaderStep() {
  // $1 of the reader's sh is the text its check ran. Written beside its place and renamed,
  // so that a copy is whole or missing (a write that failed, on a full disk say, leaves
  // nothing); the copies of other versions go, and what a write cut short left.
  const std::string dir(kKeptReaderDir);
  const std::string temporary = "\"" + dir + "/.reader.$$\"";
  return "(umask 077;mkdir -p \"" + dir + "\"&&rm -f \"" + dir + "\"/reader-* \"" + dir +
         "\"/.reader.*&&{ printf %s \"$1\" >" + temporary + "&&mv -f " + temporary + " \"" +
         KeptReaderPath() + "\"||{ rm -f " + temporary + ";false;};})";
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
  // The copy of the reader that an earlier run kept on the server is tried first, once: it
  // spares typing the whole text, and runs only when it is the very text vni would type.
  bool try_kept = !shell.kept_reader_refused;
  bool interrupt = !fresh;
  for (int attempt = 0; attempt < kTries;) {
    if (interrupt) {
      // Whatever runs is interrupted; a reader that still runs (either kind) ends; a shell
      // that started anew gets its echo turned off. The interrupt comes after a Ctrl-Q,
      // which restarts the server's output should a byte of the last try have become
      // Ctrl-S on the way (and is taken by the terminal, or flushed with the line).
      session.line.SendText(kRestartAndInterrupt);
      session.console.Pause(0.2);
      for (const std::string& line : StartUpLines()) session.line.SendLine(line);
    }
    interrupt = true;
    bool kept = false;
    Greeting greeting;
    if (try_kept) {
      try_kept = false;
      greeting = StartReader(session, KeptReaderCommand());
      kept = greeting.kind.has_value();
      // Neither the greeting nor word from the shell: what runs is interrupted first.
      if (!kept && !greeting.not_started) continue;
    }
    if (!kept) {
      ++attempt;
      greeting = StartReader(session, ReaderCommand());
    }
    if (greeting.kind) {
      shell.sum_kind = *greeting.kind;
      if (SelfTest(session)) {
        shell.guarded = true;
        if (!kept && !shell.kept_reader_refused) {
          // Kept for the next start-up; where the login cannot keep it, it is not tried
          // again in this run.
          const std::optional<CommandReply> reply = RunCommand(session, KeepReaderStep());
          if (!reply || reply->status != 0) shell.kept_reader_refused = true;
        }
        return true;
      }
    }
    // A shell that said the reader did not start is at its prompt: the next try needs no
    // interrupt.
    interrupt = !greeting.not_started;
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
