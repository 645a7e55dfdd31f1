// The command reader on the server: its text, the form of its lines, and how vni starts,
// confirms and ends it.
#include "link/guard.h"

#include <string>

#include "link/shell_session.h"
#include "platform/clock.h"

namespace vni {

namespace {

// The reader, in POSIX sh (bash, dash and busybox ash run it alike), written without
// single quotes so that it fits in one quoted argument of "sh -c". Step by step:
// - cs prints the sum of its input: cksum's CRC and size, or, without a cksum that gives
//   the POSIX sum (some busybox builds have none), the eight bytes of gzip's trailer
//   (CRC-32 and size); k tells vni which, in the greeting RS G k.
// - The terminal's settings are kept and restored when the reader ends; while it runs
//   the echo stays off and flow control is off, so that a stray Ctrl-S cannot stop the
//   server's output. Quit and suspend are ignored by the reader and what it runs; an
//   interrupt stops the command that runs, never the reader.
// - An end of input is passed over (after nine in a row, the reader rests a second between
//   reads, so that a line that only ever ends cannot make it spin).
// - A line is "#" CHECK " " FRAME " " BODY. It runs only when CHECK is the sum of
//   "FRAME BODY" and its line end, and not twice in a row by number; anything else is
//   refused with RS R (RS D for a number that just ran).
// - The body runs framed by RS S FRAME "." and RS E FRAME ":" STATUS ":" CHECK.
constexpr std::string_view kReaderScript =
    "if [ \"$(echo|cksum 2>/dev/null)\" = \"3515105045 1\" ];then k=c;cs(){ set -- $(cksum);echo "
    "$1.$2;};"
    "else k=g;cs(){ set -- $(gzip -c|tail -c8|od -An -tu1);IFS=.;echo \"$*\";unset IFS;};fi;"
    "g=$(stty -g);stty -echo -ixon;trap \"stty $g\" EXIT;trap : INT;trap \"\" QUIT TSTP;"
    "o=;e=0;printf \"\\036G%s\\n\" $k;"
    "while :;do if IFS= read -r x;then e=0;"
    "elif [ -z \"$x\" ];then e=$((e+1));[ $e -lt 9 ]||sleep 1;continue;fi;"
    "x=${x#?};c=${x%% *};p=${x#* };"
    "if [ \"$(printf \"%s\\n\" \"$p\"|cs)\" != \"$c\" ];then printf \"\\036R\\n\";continue;fi;"
    "f=${p%% *};b=${p#* };"
    "if [ \"$f\" = \"$o\" ];then printf \"\\036D%s\\n\" \"$f\";continue;fi;"
    "o=$f;printf \"\\036S%s.\\n\" \"$f\";eval \"$b\";s=$?;"
    "printf \"\\036E%s:%s:%s\\n\" \"$f\" $s $(((f*31+s*7+13)%997));done";

// The steps, in the reader's own sh: no aliases or functions of the user's shell apply.
// vf FILE MIN [x] prints the program's sum and size, then the program: packed (RS Z, gzip
// -9; RS X, xz -9 with pb=0, see pack.h, when x is given and it is the shorter) where the packed text is shorter
// on the line than the file with its CR LF ends, plain (RS P) otherwise. An xz that cannot
// compress (busybox's only decompresses) writes nothing and is passed over. vt FILE TEMP
// p|z|x takes a sent program, plain, gzip or xz. vc TEMP FILE SUM puts TEMP in place of FILE
// when its sum is SUM and removes it otherwise, or when the rename fails, so that nothing of
// the attempt stays beside FILE; it prints the sum of what FILE then holds.
constexpr std::string_view kSteps =
    "vf(){ [ -d \"$1\" ]&&{ cat \"$1\" >/dev/null;return 1;};"
    "vs=$(cs 2>/dev/null <\"$1\")||{ cat \"$1\" >/dev/null;return 1;};"
    "vn=$(wc -c <\"$1\");printf \"\\036K%s %s\\n\" \"$vs\" $vn;"
    // r: the packed bytes go raw, counted (RS z COUNT or RS x COUNT), with the terminal's
    // output processing off, so that no LF of them becomes CR LF; base64 otherwise.
    "if [ \"$4\" = r ];then ve=cat;vk=1;vj=1;vm=z;vd=x;else ve=base64;vk=78;vj=77;vm=Z;vd=X;fi;"
    "vz=0;if [ $2 -gt 0 ]&&[ $vn -ge $2 ];then vz=$(gzip -9 -c <\"$1\"|$ve|wc -c);"
    "if [ \"$3\" = x ];then vx=$(xz --lzma2=preset=9,pb=0 -c <\"$1\" 2>/dev/null|$ve|wc -c);"
    "if [ $vx -gt 0 ]&&[ $vx -lt $vz ];then vz=$vx;vm=$vd;fi;fi;fi;"
    "if [ $vz -gt 0 ]&&[ $(( vz*vk )) -lt $(( ($vn+$(wc -l <\"$1\"))*vj )) ];then "
    "if [ $ve = cat ];then printf \"\\036%s %s\\n\" $vm $vz;vg=$(stty -g);stty -opost;"
    "else printf \"\\036%s\\n\" $vm;fi;"
    "if [ $vm = X ]||[ $vm = x ];then xz --lzma2=preset=9,pb=0 -c <\"$1\";else gzip -9 -c <\"$1\";fi|$ve;"
    "[ $ve = base64 ]||stty $vg;"
    "else printf \"\\036P\\n\";cat \"$1\";fi;};"
    "vt(){ if [ -d \"$1\" ];then echo \"$1: Is a directory\";return 1;fi;"
    "{ printf \"\\036C\\n\" >&2;"
    "if [ $3 = z ];then LC_ALL=C sed -n -e \"/^: vni-end\\$/q\" -e \"s/^#//p\"|base64 -d|gunzip;"
    "elif [ $3 = x ];then LC_ALL=C sed -n -e \"/^: vni-end\\$/q\" -e \"s/^#//p\"|base64 -d|xz -dc;"
    "else LC_ALL=C sed -n -e \"/^: vni-end\\$/q\" -e \"s/^#//p\";fi"
    "||{ printf \"\\036F\\n\" >&2;false;};} >|\"$2\";};"
    "vc(){ if [ \"$(cs 2>/dev/null <\"$1\")\" = \"$3\" ];then mv -f -- \"$1\" \"$2\"||rm -f -- \"$1\";"
    "else rm -f -- \"$1\";fi;printf \"\\036N%s\\n\" \"$(cs 2>/dev/null <\"$2\")\";};"
    "vl(){ (cd \"$1\"&&printf \"\\036L\\n\"&&ls -1);};"
    // vr DIR NAME PATTERN: vrn is DIR's entry that PATTERN (NAME with each letter in both
    // cases) matches, the first in the shell's order, else DIR/NAME; RS M and its name.
    "vr(){ vrn=$1/$2;IFS=;for vrw in $1/$3;do case ${vrw##*/} in $3)vrn=$vrw;break;;esac;done;"
    "unset IFS;printf \"\\036M%s\\n\" \"${vrn##*/}\";};"
    "vp(){ printf \"\\036B%s\\n\" $1;lsblk;return $1;};"
    // The eight-bit steps. vb prints RS W and all 256 byte values, with the terminal's output
    // processing off. vy N and vw FILE TEMP z|x N read N raw bytes with the terminal in raw
    // mode (no signals, no flow control, no line editing, no CR or LF translation, no echo)
    // that gives up after kRawQuietSeconds without a byte, so that a lost byte ends the read
    // short: vy prints their sum (RS Y SUM), vw decodes them into TEMP, with the tokens of
    // vt. Each puts back the settings it found, whatever became of the read.
    "vb(){ printf \"\\036W\\n\";vg=$(stty -g);stty -opost;for a in 0 1 2 3;do for b in 0 1 2 3 4 5 6 7;do "
    "for c in 0 1 2 3 4 5 6 7;do printf \"\\\\$a$b$c\";done;done;done;stty $vg;echo;};"
    "vy(){ vg=$(stty -g);stty raw -echo -iexten min 0 time 20;printf \"\\036C\\n\";"
    "vh=$(head -c $1|cs);stty $vg;printf \"\\036Y%s\\n\" \"$vh\";};"
    "vw(){ if [ -d \"$1\" ];then echo \"$1: Is a directory\";return 1;fi;vq=0;"
    "{ vg=$(stty -g);stty raw -echo -iexten min 0 time 20;printf \"\\036C\\n\" >&2;"
    "head -c $4|if [ $3 = x ];then xz -dc;else gunzip;fi||{ printf \"\\036F\\n\" >&2;vq=1;};"
    "stty $vg;} >|\"$2\"&&return $vq;}";

constexpr char kInterrupt = 3;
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
  return kSteps;
}

std::string ReaderCommand() {
  return "sh -c '" + std::string(kReaderScript) + "'";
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
      // that started anew gets its echo turned off.
      session.line.SendText(std::string_view(&kInterrupt, 1));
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
      if (RunCommand(session, kSteps)) return true;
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
