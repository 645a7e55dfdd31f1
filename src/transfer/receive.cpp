// Menu item 1: list the server's directory, ask for a name, fetch the program with "cat"
// into the staging file and put it into LocalDir.
#include "transfer/receive.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/edit_field.h"
#include "link/conversation.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "source/source.h"
#include "transfer/listing.h"

namespace vni {

namespace {

// The staging file in the working directory. It has a name of its own, which no server
// entry is allowed to take (see IsPlainName), so that a working directory that is LocalDir
// itself never loses a program to it.
constexpr std::string_view kStagingFile = "vni-staging.tmp";

// A line holding the server's marker and then the shell prompt is the server's prompt only
// when no line end follows within this time; a program line holding the same letters is
// followed by its line end at once.
constexpr int64_t kPromptGraceNanos = 100'000'000;

// Bytes taken from the line between two looks at the keyboard.
constexpr int kBytesPerPass = 256;

constexpr uint8_t kCR = 13, kLF = 10;

// A listing entry becomes a local path: it has to be one plain file name.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '/' || c == ':' || byte < 32 || byte == 127) return false;
  }
  return UpperCase(name) != UpperCase(kStagingFile);
}

// "cat: " + the path (as cat quotes it) + ": " + a reason, for the file being fetched: the
// server's refusal, not a line of the program.
bool IsCatRefusal(std::string_view text, std::string_view remote_dir) {
  constexpr std::string_view kCat = "cat: ";
  if (text.substr(0, kCat.size()) != kCat) return false;
  std::string_view path = text.substr(kCat.size());
  if (path.substr(0, 2) == "$'") {
    path.remove_prefix(2);
  } else if (!path.empty() && (path.front() == '\'' || path.front() == '"')) {
    path.remove_prefix(1);
  }
  const std::string dir = std::string(remote_dir) + "/";
  if (path.substr(0, dir.size()) != dir) return false;
  return path.find(": ", dir.size()) != std::string_view::npos;
}

// What the transfer ended with.
struct CaptureResult {
  bool complete = false;  // the server's prompt came; else the operator stopped it
  bool refused = false;   // the server answered with a "cat: ..." refusal
  std::string refusal;    // that line
  long lines = 0;         // lines written to the staging file
};

// The capture loop: every received line goes to the staging file with CR LF and to the
// screen, until the server's prompt or a key. Each byte costs the same whatever the line
// length: the markers are followed byte by byte.
class ProgramCapture {
 public:
  ProgramCapture(Program& program, TextWriter& staging, std::string loading_message)
      : program_(program),
        staging_(staging),
        loading_message_(std::move(loading_message)),
        paste_off_(PasteOffMarker),
        server_(ServerPromptMarker),
        prompt_(program.settings.ShellPrompt) {}

  CaptureResult Run() {
    Console& console = program_.console;
    SerialLine& line = program_.line;
    for (;;) {
      if (prompt_pending_ && line.WaitingCount().value_or(0) <= 0 &&
          MonotonicNanos() >= prompt_deadline_) {
        // Nothing followed the prompt: the program is complete. Bytes in front of the
        // prompt on its line are the program's last line, which had no line end.
        std::string last = line_.substr(0, prompt_start_);
        if (last.find(PasteOffMarker) == std::string::npos && !last.empty()) Emit(last);
        result_.complete = true;
        return result_;
      }
      bool took_any = false;
      for (int n = 0; n < kBytesPerPass; ++n) {
        if (line.WaitingCount().value_or(0) <= 0) break;
        const std::optional<uint8_t> byte = line.ReadByte();
        if (!byte) break;
        took_any = true;
        Feed(*byte);
      }
      // Any key stops the transfer; it stays waiting for the next reader.
      if (console.KeyWaiting()) return result_;
      if (!took_any) console.Idle();
    }
  }

 private:
  void Feed(uint8_t b) {
    if (b == kCR || b == kLF) {
      // A line end: what looked like the prompt was program text.
      prompt_pending_ = false;
      if (!paste_off_.Seen() && !line_.empty()) Emit(line_);
      line_.clear();
      paste_off_.ResetSeen();
      server_.ResetSeen();
      prompt_.ResetSeen();
      marker_seen_ = false;
      marker_after_paste_on_ = false;
      return;
    }
    line_.push_back(static_cast<char>(b));
    paste_off_.Feed(b);
    if (server_.Feed(b)) {
      // The prompt starts at the marker, or at the paste-on sequence that the shell puts
      // directly in front of it; an occurrence of the latter form wins over a bare one.
      const size_t at = line_.size() - ServerPromptMarker.size();
      const size_t seq = kPasteOnSequence.size();
      const bool after_paste_on = at >= seq && line_.compare(at - seq, seq, kPasteOnSequence) == 0;
      if (after_paste_on || !marker_after_paste_on_) {
        prompt_start_ = after_paste_on ? at - seq : at;
        marker_after_paste_on_ = after_paste_on;
      }
      marker_seen_ = true;
    }
    if (prompt_.Feed(b) && marker_seen_ && !prompt_pending_) {
      prompt_pending_ = true;
      prompt_deadline_ = MonotonicNanos() + kPromptGraceNanos;
    }
  }

  // A complete line of the reply.
  void Emit(const std::string& text) {
    Console& console = program_.console;
    if (result_.lines == 0 && !result_.refused && IsCatRefusal(text, program_.settings.RemoteDir)) {
      result_.refused = true;
      result_.refusal = text;
    }
    if (!result_.refused) {
      if (int e = staging_.WriteLine(text); e != 0) {
        program_.errors.Raise(e, Place::kStagingWrite);
      }
      ++result_.lines;
    }
    // The line and, when it scrolled the screen, the loading message put back on row 1
    // are shown together.
    const Console::UpdateGroup group(console);
    console.WriteLine(text);
    if (console.OutputRow() == kRows) {
      // The screen scrolled: put the loading message back on row 1.
      std::string row(loading_message_.substr(0, kColumns));
      row.resize(kColumns, ' ');
      console.MoveTo(1, 1);
      console.WriteText(row);
      console.MoveTo(kRows, 1);
    }
  }

  Program& program_;
  TextWriter& staging_;
  const std::string loading_message_;
  MarkerWatch paste_off_, server_, prompt_;
  std::string line_;
  bool marker_seen_ = false;
  bool marker_after_paste_on_ = false;
  size_t prompt_start_ = 0;
  bool prompt_pending_ = false;
  int64_t prompt_deadline_ = 0;
  CaptureResult result_;
};

// Row 23 message for a name that cannot be received, then a key, which is discarded.
void RefuseName(Console& console, std::string_view message) {
  console.MoveTo(23, 1);
  console.WriteLine(message);
  console.WaitForKey();
  console.ReadKey();
}

}  // namespace

void ReceiveProgram(Program& program) {
  Console& console = program.console;
  SerialLine& line = program.line;
  ErrorSink& errors = program.errors;
  const Settings& settings = program.settings;

  line.CloseLine();
  line.OpenLine(settings.PortSpec);
  FetchListing(program);

  std::string ReceiveName;
  std::string ReceivePath;
  for (bool asking = true; asking;) {
    console.MoveTo(24, 1);
    console.WriteText("File to receive: ");
    std::string typed;
    bool cancelled = false;
    EditField(console, typed, cancelled);
    if (cancelled) return;

    const std::optional<std::string> entry = FindInListing(program, typed);
    if (!entry) {
      RefuseName(console, "File not found-press any key to make another selection");
      return;
    }
    if (!IsPlainName(*entry)) {
      RefuseName(console, "Not a plain file name-press any key to make another selection");
      return;
    }
    ReceiveName = *entry;
    ReceivePath = settings.LocalDir + "\\" + ReceiveName;
    errors.SetHandlerPath(ReceivePath);

    // Is the program already on the control? Only "file not found" says no.
    errors.SetPolicy(ErrorPolicy::ReceiveFileErrorHandler);
    errors.SetReceiveFileStage(1);
    bool exists = false;
    try {
      const int e = TestOpen(MapDosPath(ReceivePath));
      if (e == 0) {
        exists = true;
      } else {
        errors.Raise(e, Place::kReceiveExists);
      }
    } catch (const ReceiveFileMissing&) {
      exists = false;
    }
    asking = false;
    if (exists) {
      console.WriteLine("....File already exists-overwrite?(Y/N)");
      console.WaitForKey();
      for (;;) {
        const std::string key = console.ReadKey();
        if (key == "N" || key == "n") {
          asking = true;  // the prompt again, without a new listing
          break;
        }
        if (key == "Y" || key == "y") break;
        if (key.empty()) console.Idle();
      }
    }
  }

  line.DrainInput();
  while (!console.ReadKey().empty()) {
  }

  errors.SetPolicy(ErrorPolicy::ReceiveFileErrorHandler);
  errors.SetReceiveFileStage(2);
  const std::string staging_path = MapDosPath(kStagingFile);
  TextWriter staging;
  if (int e = staging.Create(staging_path); e != 0) {
    errors.Raise(e, Place::kStagingCreate);
    return;  // only under IgnoreAndContinue: nothing can be received
  }
  errors.SetPolicy(ErrorPolicy::ReceiveErrorHandler);

  const std::string loading = "Loading " + ReceivePath + " -press Esc to terminate";
  console.WriteLine(loading);
  SendCommand(line, "stty -echo");
  const std::string command = "cat " + settings.RemoteDir + "/" + ShellLiteral(ReceiveName);
  console.ClearScreen();
  console.MoveTo(1, 1);
  console.WriteLine(loading);  // stays on row 1; the program's lines start on row 2
  line.CloseLine();
  console.Pause(0.2);
  line.OpenLine(settings.PortSpec);
  SendCommand(line, command);

  const CaptureResult result = ProgramCapture(program, staging, loading).Run();

  if (int e = staging.Close(); e != 0) errors.Raise(e, Place::kStagingClose);
  console.ClearScreen();
  if (!result.complete) {
    console.WriteLine("Receive stopped-nothing copied to " + settings.LocalDir);
  } else if (result.refused) {
    console.WriteLine("Not received: " + result.refusal);
  } else {
    // Put in place by the program's own means, atomically: LocalDir holds the old
    // complete program or the new complete one at every moment.
    const int e = InstallFile(staging_path, MapDosPath(settings.LocalDir), ReceiveName);
    if (e == 0) {
      console.WriteLine(ReceiveName + " copied to " + ReceivePath + " (" +
                        std::to_string(result.lines) + " lines)");
    } else {
      console.WriteLine("Could not copy " + ReceiveName + " to " + settings.LocalDir + " (error " +
                        std::to_string(e) + "); nothing there was changed");
    }
  }
  if (int e = RemoveFile(staging_path); e != 0) errors.Raise(e, Place::kStagingClose);

  if (program.UsbMounted) UnmountUsb(program);
}

}  // namespace vni
