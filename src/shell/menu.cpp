#include "shell/menu.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "link/conversation.h"
#include "link/eight_bit.h"
#include "link/exchange.h"
#include "link/guard.h"
#include "link/port_settings.h"
#include "link/shell_session.h"
#include "platform/files.h"
#include "platform/serial_device.h"
#include "source/source.h"
#include "transfer/local_dir.h"
#include "transfer/receive.h"
#include "transfer/send.h"

namespace vni {

namespace {

// "COM1" for "com1:9600,...": the name the operator knows the port by, for the hint that
// WaitForPrompt shows while the server stays silent.
std::string PortName(const std::string& port_spec) {
  if (auto parsed = ParsePortSpec(port_spec)) return "COM" + std::to_string(parsed->port);
  return UpperCase(port_spec.substr(0, port_spec.find(':')));
}

void DrawMenu(Console& console) {
  console.SetColours(HighlightColour, BackgroundColour);
  console.ClearScreen();
  console.SetColours(NormalColour, BackgroundColour);
  console.MoveTo(3, 27);
  console.WriteLine("Velmacor Network Interface");
  console.MoveTo(5, 1);
  console.WriteLine("Would you like to:");
  console.MoveTo(6, 1);
  console.WriteLine("1. Receive a program from the server");
  console.MoveTo(7, 1);
  console.WriteLine("2. Send a program to the server");
  console.MoveTo(8, 1);
  console.WriteLine("3. Exit file transfer program");
}

// The chosen item, brightened in place. The colour stays bright: what the transfer prints
// before its field editor runs is shown in it.
void Highlight(Console& console, int row, const char* text) {
  console.SetColours(HighlightColour, BackgroundColour);
  console.MoveTo(row, 1);
  console.WriteLine(text);
}

}  // namespace

void FillSettings(Settings& settings) {
  // The line's rate: the server's console runs at its getty's rate (a Pi's at 115200 out
  // of the box), which vni must match.
  if (const char* baud = std::getenv("VNI_BAUD"); baud != nullptr && *baud != '\0') {
    if (const auto rate = ParseLineRate(baud)) {
      settings.PortSpec = WithLineRate(settings.PortSpec, *rate);
    } else {
      settings.BadRate = baud;
    }
  }
  if (const char* prompt = std::getenv("VNI_PROMPT"); prompt != nullptr) {
    settings.PromptOverride = prompt;
  }
  if (const char* pack = std::getenv("VNI_PACK"); pack != nullptr) {
    const std::string value = UpperCase(pack);
    settings.PackAllowed = !(value == "OFF" || value == "0" || value == "NO");
    settings.EightBitAllowed = value != "BASE64";
  }
}

namespace {

// The start-up's steps once the line is open: the shell brought to its prompt, the command
// reader set up, the server's tools asked for. Also what sets the session up again once a
// lost line is back.
void Connect(Program& program) {
  Console& console = program.console;
  if (program.shell.raw_input) {
    // The line was lost while the server read raw bytes (a raw send): that read takes
    // every byte as data, an interrupt too, and gives up only after kRawQuietSeconds
    // without one. Nothing is typed until it has; what it and the command around it wrote
    // meanwhile is no answer to what follows.
    console.Pause(kRawQuietSeconds + 0.5);
    program.shell.raw_input = false;
    DiscardReplies(program);
  }
  // A command that an earlier run left running on the server (a "cat" cut off by a pulled
  // cable, say) is interrupted first, and a command reader that it left running ends, so
  // that what follows reaches the shell; at the shell's prompt the interrupt only starts a
  // fresh line and the reader's end is a comment. The interrupt flushes the terminal's
  // input, so the lines come a moment after it.
  EndTakenLines(program);  // a take that reads program lines ends by its own end line
  program.line.SendText("\x03");
  console.Pause(0.2);
  size_t typed = 0;
  for (const std::string& line : StartUpLines()) {
    program.line.SendLine(line);
    typed += line.size() + 1;
  }
  // The lines' prompts come while they arrive: the wait for the prompt looks for the first
  // two once the lines are on the line and the shell had a moment for them.
  console.Pause(0.2 + WireSeconds(program, typed));
  const Settings& settings = program.settings;
  // The prompt of any user: "$ " and root's "# ", or the operator's own setting.
  const std::vector<std::string> endings =
      settings.PromptOverride.empty() ? std::vector<std::string>{settings.ShellPrompt, "# "}
                                      : std::vector<std::string>{settings.PromptOverride};
  program.shell.prompt =
      WaitForPrompt(console, program.line, endings, PortName(settings.PortSpec), kPromptHintDelay,
                    "VNI_PROMPT", LineRateOf(settings.PortSpec));
  // From here on every command goes through the reader, which runs only what arrived
  // whole. A server where it cannot run is not used.
  while (!SetUpGuard(program, true)) {
    console.WriteLine("The server did not start vni's command reader (it needs sh, and");
    console.WriteLine("cksum or gzip); trying again. Esc ends the program.");
    for (int tick = 0; tick < 20; ++tick) {
      if (console.ReadKey() == "\x1b") {
        program.line.CloseLine();
        throw ProgramEnd{kExitNoServer};
      }
      console.Pause(0.1);
    }
  }
  ProbeServer(program);
}

// The line is lost: everything on it has ended. Says so, with what became of the
// transfer under way, and looks for the device once a second (by the same path, so a
// name that follows the adapter finds it again) until it opens; Esc ends the program with
// `exit_status` meanwhile.
void AwaitLine(Program& program, const std::string& what_happened, int exit_status) {
  Console& console = program.console;
  SerialLine& line = program.line;
  const std::string device = line.HostDevice();
  line.CloseLine();
  // Failures to open are expected here, and say nothing new.
  program.errors.SetLineRecovery(false);
  console.SetColours(NormalColour, BackgroundColour);
  console.ClearScreen();
  int row = InfoRows(console, 1, "The serial line was lost (" + device + ").");
  if (!what_happened.empty()) row = InfoRows(console, row, what_happened);
  row = InfoRows(console, row + 1, "Waiting for it to come back: check the cable or the adapter.");
  InfoRows(console, row, "Esc ends the program.");
  for (;;) {
    for (int tick = 0; tick < 10; ++tick) {
      while (console.KeyWaiting()) {
        if (console.ReadKey() == "\x1b") throw ProgramEnd{exit_status};
      }
      console.Pause(0.1);
    }
    line.OpenLine(program.settings.PortSpec);
    program.errors.ClearError();
    if (line.IsOpen()) break;
  }
  program.errors.SetLineRecovery(true);
}

// How long the leaving steps at a break or an error's end may take: as far as the line
// answers within it. Enough for the few commands of the orderly exit on a busy server (a
// sudo umount among them), and within the 5 s that Windows grants a closed console window.
constexpr double kBreakGraceSeconds = 4.0;
// The bottom row when the server did not answer within that time.
constexpr std::string_view kLeftUnfinished =
    "vni ended before it had left the server as found; its next start does the rest.";

// The program ends now, after a break or through an error's handler or the fatal stop.
// First it leaves the server as it found it, the same steps as the orderly exit, as far as
// the line answers within kBreakGraceSeconds: whatever the reader runs is stopped (what was
// still to go out is thrown away first, so that the interrupt does not wait behind it),
// what the transfer under way left on the server is seen to (its temporary file removed),
// a stick that vni mounted is unmounted, the reader ends and "stty echo" goes to the
// shell's own prompt. Nothing is typed where no prompt was ever recognised. After a break
// the screen stays as it was when the break came; on an error's way out the handler's
// message follows. What is not done in time, the next start does. False when the time ran
// out (the line lost meanwhile): the last word then says so.
bool LeaveAtEnd(Program& program, bool after_break) {
  // A raw read of the server takes what vni types as data until it gives up: that wait
  // comes on top (see Resync).
  const double grace =
      kBreakGraceSeconds + (program.shell.raw_input ? kRawQuietSeconds + 1.5 : 0.0);
  if (after_break) {
    program.console.Freeze();
    BeginBreakGrace(grace);
  } else {
    BeginLeaveDeadline(grace);
  }
  ErrorSink& errors = program.errors;
  errors.SetLineRecovery(false);
  errors.SetPolicy(ErrorPolicy::IgnoreAndContinue);
  errors.ClearError();
  errors.SetReceiveFileStage(0);
  ShellState& shell = program.shell;
  shell.leaving = true;
  SerialLine& line = program.line;
  bool left = true;
  try {
    if (line.IsOpen() && !line.LineLost() && !shell.prompt.empty()) {
      line.DiscardOutput();
      const bool at_reader = shell.guarded && Resync(program);
      if (at_reader && program.in_flight.afterwards) program.in_flight.afterwards(program);
      LeaveServer(program, at_reader);
    }
  } catch (const ProgramEnd&) {
    // The time is over: what is left, the next start does.
    left = false;
  } catch (const LineLost&) {
    left = false;
  }
  if (!after_break) EndLeaveDeadline();
  program.in_flight = {};
  CloseAllLocalFiles();
  line.CloseLine();
  return left;
}

}  // namespace

// Below the start-up's rows (1 to 3) and the prompt's hint (kPromptHintRow, 5 to 7).
constexpr int kStartUpNoticeRow = kPromptHintRow + 4;

namespace {

// VNI_BAUD names no rate the line may be set to: nothing is opened, the screen says what
// it takes, and Esc ends the program (as when the device cannot be opened).
[[noreturn]] void RefuseRate(Program& program) {
  Console& console = program.console;
  const auto port = ParsePortName(program.settings.PortSpec).value_or(1);
  int row = InfoRows(console, kPromptHintRow,
                     "VNI_BAUD is \"" + program.settings.BadRate +
                         "\": not a line rate vni can set on COM" + std::to_string(port) + " (" +
                         HostDeviceForPort(port) + ").");
  row = InfoRows(console, row, "It takes one of " + LineRateList() + " bit/s.");
  InfoRows(console, row, "Esc ends the program.");
  for (;;) {
    while (console.KeyWaiting()) {
      if (console.ReadKey() == "\x1b") throw ProgramEnd{kExitNoServer};
    }
    console.Pause(0.1);
  }
}

}  // namespace

void StartUp(Program& program) {
  Console& console = program.console;
  console.ClearScreen();
  program.errors.SetPolicy(ErrorPolicy::IgnoreAndContinue);
  FillSettings(program.settings);
  console.ClearScreen();
  console.WriteLine("Connecting to server.....");
  // A new user has no C:\PROGRAMS yet: it is made now, and what was done (or why it could
  // not be) is said under the rows of the start-up and its hints, and again on the first
  // menu.
  const LocalDirCheck local = PrepareLocalDir(program.settings.LocalDir);
  if (!local.text.empty()) {
    InfoRows(console, kStartUpNoticeRow, local.text);
    console.MoveTo(2, 1);
    program.last.notice = local.text;
  }
  if (!program.settings.BadRate.empty()) RefuseRate(program);
  program.line.OpenLine(program.settings.PortSpec);
  Connect(program);
}

void MenuLoop(Program& program) {
  Console& console = program.console;
  for (;;) {
    // Whether the stick's question was asked: where it was not, a stick plugged in while
    // the menu waits is looked for when a transfer is chosen, and offered before it.
    const bool stick_offered = ChooseSource(program);
    DrawMenu(console);
    DrawLastResult(program);
    console.MoveTo(9, 1);
    // Only the keyboard is polled here: whatever the server sends stays queued. The key is
    // compared as a whole, so a two-byte key never matches.
    for (bool again = true; again;) {
      const std::string menu_key = console.ReadKey();
      if (menu_key.empty()) {
        // Nothing is read from the line here: a line lost meanwhile is noticed at once.
        if (program.line.LineLost()) throw LineLost{};
        console.Idle();
      } else if (menu_key == "1") {
        if (stick_offered || !ChooseSource(program)) {
          Highlight(console, 6, "1. Receive a program from the server");
        }
        program.last = {};
        ReceiveProgram(program);
        again = false;
      } else if (menu_key == "2") {
        if (stick_offered || !ChooseSource(program)) {
          Highlight(console, 7, "2. Send a program to the server");
        }
        program.last = {};
        SendProgram(program);
        // At most one keystroke typed ahead during the send is thrown away.
        console.ReadKey();
        again = false;
      } else if (menu_key == "3") {
        Shutdown(program);
      }
    }
  }
}

void Shutdown(Program& program) {
  // A stick that vni mounted is released also when a transfer was cancelled before its
  // end and a key at the source prompt cleared the flag since; the last line goes to the
  // shell's own prompt.
  LeaveServer(program);
  // The screen is not cleared: the menu stays visible.
  throw ProgramEnd{0};
}

int RunProgram(Program& program) {
  InFlight pending;  // what the transfer under way when the line was lost leaves to do
  // The handlers and the fatal stop leave the server as the orderly exit does.
  // The operator learns, as the program ends, that the server may not be as it was.
  bool left_unfinished = false;
  program.errors.SetLeaving([&program, &left_unfinished] {
    if (!LeaveAtEnd(program, false)) left_unfinished = true;
  });
  struct ForgetLeaving {
    ErrorSink& errors;
    ~ForgetLeaving() { errors.SetLeaving(nullptr); }
  } forget_leaving{program.errors};
  try {
    program.errors.SetLineRecovery(true);
    bool up = false;    // the session was set up once: the server was reached
    bool lost = false;  // the line was lost, and the session is to be set up again
    for (;;) {
      try {
        if (lost) {
          AwaitLine(program, pending.lost_text, up ? 1 : kExitNoServer);
          program.console.ClearScreen();
          program.console.WriteLine("Connecting to server.....");
          Connect(program);
          lost = false;
          program.last = {pending.lost_text,
                          "The serial line was lost and came back; vni set up the session again"};
          // The session is back: what the lost transfer left on the server is seen to.
          if (pending.afterwards) pending.afterwards(program);
          pending = {};
        } else if (!up) {
          StartUp(program);
        }
        up = true;
        MenuLoop(program);
      } catch (const LineLost&) {
        lost = true;
        // A loss while setting the session up again keeps what the first one left to do.
        if (!program.in_flight.lost_text.empty()) pending = std::move(program.in_flight);
        program.in_flight = {};
        program.errors.SetPolicy(ErrorPolicy::IgnoreAndContinue);
        program.errors.ClearError();
        program.errors.SetReceiveFileStage(0);
        program.shell.guarded = false;
        program.shell.probed = false;
        CloseAllLocalFiles();
      }
    }
  } catch (const ProgramEnd& end) {
    const bool after_break = BreakRequested();
    if (after_break) {
      // A break while the session was being set up again keeps what the lost transfer left.
      if (!program.in_flight.afterwards) program.in_flight = std::move(pending);
      if (!LeaveAtEnd(program, true)) left_unfinished = true;
    }
    if (left_unfinished) program.console.ShowLastWord(kLeftUnfinished);
    return after_break ? kExitBreak : end.exit_status;
  }
}

}  // namespace vni
