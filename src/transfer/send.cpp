#include "transfer/send.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/edit_field.h"
#include "link/conversation.h"
#include "link/port_settings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "source/source.h"
#include "transfer/send_stream.h"

namespace vni {

// ---- the program's bytes ------------------------------------------------------------

bool TerminalActsOn(uint8_t byte) {
  switch (byte) {
    case 3:    // intr: ends "cat", the rest of the program would be typed into the shell
    case 4:    // eof: ends the file early
    case 17:   // start (ixon)
    case 18:   // rprnt, while the terminal echoes
    case 19:   // stop (ixon)
    case 21:   // kill: erases the line typed so far
    case 22:   // lnext: quotes the next byte
    case 23:   // werase: erases the last word
    case 26:   // susp (never sent: the local file ends at its first Ctrl-Z)
    case 28:   // quit
    case 127:  // erase
      return true;
    default:
      return false;
  }
}

void AppendForTerminal(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (const char c : text) {
    if (TerminalActsOn(static_cast<uint8_t>(c))) out.push_back(kLiteralNext);
    out.push_back(c);
  }
}

void ServerLineCheck::Feed(std::string_view piece, bool line_ends) {
  for (const char c : piece) {
    if (c == '\n') {
      ++line_;
      run_ = 0;
      continue;
    }
    if (++run_ > kServerLineLimit && !too_long_) too_long_ = line_;
  }
  if (line_ends) {
    ++line_;
    run_ = 0;
  }
}

// ---- the send -----------------------------------------------------------------------

namespace {

constexpr char kEndOfInput = 4;

// After the copy command the shell first has to take it: until it has handed the terminal
// to "cat" in canonical mode, its line editor keeps the terminal raw, and bytes arriving
// then are stored as they come (the first line's CR would not end the line). The shell
// writes the bracketed-paste-off sequence once for "stty -echo" and once for the copy
// command, just before it restores the terminal. The send waits for the second one, then
// a little more for the switch itself, and goes on after a time limit in any case.
constexpr int kPasteOffsBeforeCat = 2;
constexpr double kCatSettleSeconds = 0.2;
constexpr std::chrono::milliseconds kCatStartLimit{2000};

// Writes one line on the screen as a single WriteLine of the whole text would, also when
// it comes in pieces: a text of more than 80 bytes is never moved by the fit rule, so the
// pieces of a long line go out in writes of more than 80 bytes each.
class ScreenLine {
 public:
  explicit ScreenLine(Console& console) : console_(console) {}
  void Add(std::string_view bytes) {
    pending_.append(bytes);
    if (pending_.size() >= 2 * kHold) {
      const size_t out = pending_.size() - kHold;
      console_.WriteText(std::string_view(pending_).substr(0, out));
      pending_.erase(0, out);
    }
  }
  void End() {
    console_.WriteLine(pending_);
    pending_.clear();
  }

 private:
  static constexpr size_t kHold = 81;
  Console& console_;
  std::string pending_;
};

// The operating system takes what is sent into its buffers and puts it on the wire at the
// line's pace, so the end of input may leave long after the last write returned; closing
// and reopening the line or the next command would then come before the server has the
// whole program. After the byte 4 the send waits for the server's prompt, which follows
// the end of "cat", for at most the wire time of everything sent and a margin.
constexpr std::chrono::milliseconds kEndOfInputMargin{3000};

// The wire time of `bytes` bytes at the port's settings.
std::chrono::microseconds WireTime(const std::string& port_spec, size_t bytes) {
  LineParams params;
  if (const auto settings = ParsePortSpec(port_spec)) params = settings->params;
  const int bits = 1 + params.data_bits + (params.parity == 'N' ? 0 : 1) + params.stop_bits;
  const double seconds = static_cast<double>(bytes) * bits / std::max(params.baud, 1);
  return std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// Reads and throws away what arrives until `marker` has come `count` times or `deadline`
// has passed; false when the line failed and the failure was skipped.
bool ReadUntilMarker(Program& program, std::string_view marker, int count,
                     std::chrono::steady_clock::time_point deadline) {
  MarkerWatch watch(marker);
  int seen = 0;
  while (seen < count) {
    const auto waiting = program.line.WaitingCount();
    if (!waiting) return false;
    if (*waiting == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return true;
      program.console.Idle();
      continue;
    }
    const auto bytes = program.line.ReadBytes(*waiting);
    if (!bytes) return false;
    for (const char c : *bytes) {
      if (watch.Feed(static_cast<uint8_t>(c))) ++seen;
    }
  }
  return true;
}

enum class Outcome { kDone, kAgain };

// Waits for kPasteOffsBeforeCat markers or the time limit, then lets the terminal settle.
void WaitForCat(Program& program) {
  const auto deadline = std::chrono::steady_clock::now() + kCatStartLimit;
  if (ReadUntilMarker(program, PasteOffMarker, kPasteOffsBeforeCat, deadline)) {
    program.console.Pause(kCatSettleSeconds);
  }
}

// The first pass: a line the server's terminal would cut is refused before anything is
// sent. Gives the number of the first such line.
std::optional<long> FindTooLongLine(Program& program, const std::string& host_path, bool& failed) {
  failed = false;
  TextReader reader;
  if (const int e = reader.Open(host_path); e != 0) {
    failed = true;
    program.errors.Raise(e, Place::kSendOpen);
    return std::nullopt;
  }
  ServerLineCheck check;
  std::string piece;
  bool line_ends = false;
  int error = 0;
  while (reader.ReadPiece(piece, line_ends, &error)) {
    check.Feed(piece, line_ends);
    if (check.TooLongLine()) return check.TooLongLine();
  }
  if (error != 0) {
    failed = true;
    reader.Close();
    program.errors.Raise(error, Place::kSendRead);
  }
  return std::nullopt;
}

// Steps 1 to 18 once; kAgain when the file prompt is to come back.
Outcome SendOnce(Program& program) {
  Console& console = program.console;
  SerialLine& line = program.line;
  ErrorSink& errors = program.errors;
  const Settings& settings = program.settings;

  console.ClearScreen();
  console.WriteText("File to send: ");
  std::string name;
  bool cancelled = false;
  EditField(console, name, cancelled);
  if (cancelled) return Outcome::kDone;

  const std::string dos_path = settings.LocalDir + "\\" + name;
  const std::string host_path = MapDosPath(dos_path);
  errors.SetPolicy(ErrorPolicy::SendErrorHandler);
  errors.SetHandlerPath(dos_path);

  // Existence check; a missing file comes back to the prompt through the handler.
  if (const int e = TestOpen(host_path); e != 0) {
    errors.Raise(e, Place::kSendExists);
    return Outcome::kDone;
  }

  bool failed = false;
  if (const auto too_long = FindTooLongLine(program, host_path, failed)) {
    console.SetColours(NormalColour, BackgroundColour);
    console.WriteLine(dos_path);
    console.MoveTo(13, 5);
    console.WriteLine("Line " + std::to_string(*too_long) + " is too long to send (more than " +
                      std::to_string(kServerLineLimit) + " characters)");
    console.MoveTo(14, 5);
    console.WriteLine("Press any key to return to file selection screen");
    console.WaitForKey();
    console.ReadKey();
    return Outcome::kAgain;
  }
  if (failed) return Outcome::kDone;

  console.ClearScreen();
  console.WriteLine(dos_path + " will be sent");

  errors.SetPolicy(ErrorPolicy::SendErrorHandler);
  TextReader reader;
  if (const int e = reader.Open(host_path); e != 0) {
    errors.Raise(e, Place::kSendOpen);
    return Outcome::kDone;
  }

  console.MoveTo(2, 1);
  console.WriteLine("Press Enter to begin sending,or Esc to cancel");
  for (;;) {
    console.WaitForKey();
    const std::string key = console.ReadKey();
    if (key.empty()) continue;
    if (key[0] == 13) break;
    if (key[0] == 27) {
      reader.Close();
      errors.SetPolicy(ErrorPolicy::NoHandler);
      return Outcome::kDone;
    }
  }

  // From here on the keyboard is not read: a send cannot be stopped once begun.
  console.Pause(0.5);
  line.DrainInput();
  SendCommand(line, "stty -echo");
  SendCommand(line, "cat > " + settings.RemoteDir + "/" + ShellLiteral(name));
  WaitForCat(program);
  const auto transfer_start = std::chrono::steady_clock::now();
  size_t bytes_sent = 0;

  ScreenLine shown(console);
  std::string piece;
  std::string quoted;
  bool line_ends = false;
  bool line_begun = false;
  int error = 0;
  while (reader.ReadPiece(piece, line_ends, &error)) {
    if (!line_begun) {
      line.DrainInput();
      line_begun = true;
    }
    quoted.clear();
    AppendForTerminal(piece, quoted);
    bytes_sent += quoted.size() + (line_ends ? 1 : 0);
    if (line_ends) {
      line.SendLine(quoted);
      shown.Add(piece);
      shown.End();
      line_begun = false;
    } else {
      line.SendText(quoted);
      shown.Add(piece);
    }
  }
  if (error != 0) {
    errors.Raise(error, Place::kSendRead);
    return Outcome::kDone;
  }

  line.SendText(std::string_view(&kEndOfInput, 1));
  bytes_sent += 1;
  ReadUntilMarker(program, ServerPromptMarker, 1,
                  transfer_start + WireTime(settings.PortSpec, bytes_sent) + kEndOfInputMargin);
  line.DrainInput();

  reader.Close();
  console.Pause(0.5);
  line.DrainInput();
  errors.SetPolicy(ErrorPolicy::NoHandler);

  line.CloseLine();
  line.OpenLine(settings.PortSpec);
  if (program.UsbMounted) UnmountUsb(program);
  return Outcome::kDone;
}

}  // namespace

void SendProgram(Program& program) {
  for (;;) {
    try {
      if (SendOnce(program) == Outcome::kDone) return;
    } catch (const SendRestart&) {
      // The file to send was not found: the file prompt comes back on a cleared screen.
    }
  }
}

}  // namespace vni
