// Menu item 1: list the server's directory, ask for a name, fetch the program with "cat"
// into the staging file and put it into LocalDir.
#include "transfer/receive.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/edit_field.h"
#include "link/checksum.h"
#include "link/conversation.h"
#include "link/eight_bit.h"
#include "link/guard.h"
#include "link/shell_session.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "source/source.h"
#include "transfer/listing.h"
#include "transfer/local_dir.h"
#include "transfer/name_grid.h"
#include "transfer/pack.h"
#include "transfer/progress.h"
#include "transfer/receive_fetch.h"

namespace vni {

namespace {

// The staging file in the working directory. It has a name of its own, which no server
// entry is allowed to take (see IsPlainName), so that a working directory that is LocalDir
// itself never loses a program to it.
constexpr std::string_view kStagingFile = "vni-staging.tmp";

// A listing entry becomes a local path: it has to be one plain file name.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '/' || c == ':' || byte < 32 || byte == 127) return false;
  }
  return UpperCase(name) != UpperCase(kStagingFile);
}

constexpr int kAttempts = 3;

// Steps 10 to 18 with the check: the staging file, and up to three attempts while the
// server's checksum does not match what arrived.
FetchResult FetchWithRetries(Program& program, const std::string& path,
                             const std::string& ReceivePath, const std::string& staging_path) {
  Console& console = program.console;
  ErrorSink& errors = program.errors;
  FetchResult result;
  ProbeServer(program);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    errors.SetPolicy(ErrorPolicy::ReceiveFileErrorHandler);
    errors.SetReceiveFileStage(2);
    TextWriter staging;
    if (int e = staging.Create(staging_path); e != 0) {
      errors.Raise(e, Place::kStagingCreate);
      result.outcome = Fetch::kNoAnswer;
      return result;  // only under IgnoreAndContinue: nothing can be received
    }
    errors.SetReceiveFileStage(0);
    errors.SetPolicy(ErrorPolicy::ReceiveErrorHandler);
    const std::string loading = "Loading " + ReceivePath + " -press Esc to terminate";
    console.WriteLine(loading);
    console.ClearScreen();
    console.MoveTo(1, 1);
    console.WriteLine(attempt == 1 ? loading
                                   : "Check failed, receiving again (" + std::to_string(attempt) +
                                         " of " + std::to_string(kAttempts) + ")");
    StatusRow status(program, loading);
    result = FetchOnce(program, path, staging, status);
    if (int e = staging.Close(); e != 0) errors.Raise(e, Place::kStagingClose);
    if (result.outcome != Fetch::kCheckFailed) break;
    if (result.raw) GiveUpEightBit(program);
  }
  return result;
}

// Steps 19 and 20: the program put in place when it arrived whole, and the outcome on the
// screen and for the menu.
void Report(Program& program, const std::string& ReceiveName, const std::string& ReceivePath,
            const std::string& staging_path, const FetchResult& result) {
  Console& console = program.console;
  const Settings& settings = program.settings;
  std::string text;
  switch (result.outcome) {
    case Fetch::kStopped:
      text = "Receive stopped-nothing copied to " + settings.LocalDir;
      break;
    case Fetch::kRefused:
      text = "Not received: " + result.reply;
      break;
    case Fetch::kNoAnswer:
      text = ReceiveName + " not received: the server did not answer; nothing in " +
             settings.LocalDir + " was changed";
      break;
    case Fetch::kCheckFailed:
      text = ReceiveName + " not received: the check failed " + std::to_string(kAttempts) +
             " times; nothing in " + settings.LocalDir + " was changed";
      break;
    case Fetch::kComplete: {
      // Put in place by the program's own means, atomically: LocalDir holds the old
      // complete program or the new complete one at every moment.
      const int e = InstallFile(staging_path, MapDosPath(settings.LocalDir), ReceiveName);
      if (e == 0) {
        text = ReceiveName + " copied to " + ReceivePath + " (" + std::to_string(result.lines) +
               " lines, " + (result.checked ? "checked)" : "not checked)");
      } else {
        text = "Could not copy " + ReceiveName + " to " + settings.LocalDir + " (error " +
               std::to_string(e) + "); nothing there was changed";
      }
      break;
    }
  }
  console.WriteLine(text);
  program.last.text = text;
  if (int e = RemoveFile(staging_path); e != 0 && e != err::kFileNotFound) {
    program.errors.Raise(e, Place::kStagingClose);
  }
}

// Row 23 message for a name that cannot be received, then a key, which is discarded.
void RefuseName(Console& console, std::string_view message) {
  console.MoveTo(23, 1);
  console.WriteLine(message);
  console.WaitForKey();
  console.ReadKey();
}

// Is the program already on the control? Only "file not found" says no.
bool ExistsLocally(Program& program, const std::string& ReceivePath) {
  ErrorSink& errors = program.errors;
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
  errors.SetReceiveFileStage(0);
  return exists;
}

// "overwrite?" until Y or N; true for Y.
bool Overwrite(Console& console) {
  // The question follows the typed name; a long name pushes it onto row 25, where a line
  // end would scroll the listing and the prompt up, so there it stays without one.
  console.WriteText("....File already exists-overwrite?(Y/N)");
  if (console.OutputRow() < kRows) console.WriteLine("");
  console.WaitForKey();
  for (;;) {
    const std::string key = console.ReadKey();
    if (key == "N" || key == "n") return false;
    if (key == "Y" || key == "y") return true;
    if (key.empty()) console.Idle();
  }
}

// Steps 3 to 7: the name typed on row 24, looked up in the listing, and the overwrite
// question. The name as the server writes it, or nullopt when the receive ends here.
std::optional<std::string> ChooseName(Program& program) {
  Console& console = program.console;
  ErrorSink& errors = program.errors;
  // The lookup runs under the policy in force at the call also after an "N": a listing
  // file that vanished meanwhile is not the local program's absence.
  const ErrorPolicy at_call = errors.Policy();
  for (;;) {
    console.MoveTo(24, 1);
    console.WriteText("File to receive: ");
    std::string typed;
    bool cancelled = false;
    // PgDn and PgUp page through a listing longer than the grid.
    NameGrid grid(console, 1, kListingLastRow, HighlightColour, BackgroundColour);
    std::optional<NamePager> pager;
    EditField(console, typed, cancelled, [&](int code) {
      if (!pager) pager.emplace(grid, ReadListing());
      pager->Key(code);
    });
    if (cancelled) return std::nullopt;

    const ErrorPolicy before_lookup = errors.Policy();
    errors.SetPolicy(at_call);
    const std::optional<std::string> entry = FindInListing(program, typed);
    errors.SetPolicy(before_lookup);
    if (!entry) {
      RefuseName(console, "File not found-press any key to make another selection");
      return std::nullopt;
    }
    if (!IsPlainName(*entry)) {
      RefuseName(console, "Not a plain file name-press any key to make another selection");
      return std::nullopt;
    }
    const std::string ReceivePath = program.settings.LocalDir + "\\" + *entry;
    errors.SetHandlerPath(ReceivePath);
    if (!ExistsLocally(program, ReceivePath) || Overwrite(console)) return entry;
    // "N": the prompt again, without a new listing, on rows cleared of the name and the
    // question (which a long name pushes onto row 25).
    for (const int row : {24, 25}) {
      console.MoveTo(row, 1);
      console.WriteText(std::string(kColumns, ' '));
    }
  }
}

}  // namespace

void ReceiveProgram(Program& program) {
  Console& console = program.console;
  SerialLine& line = program.line;
  const Settings& settings = program.settings;

  // Nothing is asked of the server for a program that could not be put anywhere.
  if (!LocalDirReady(program, "Nothing received")) return;
  line.CloseLine();
  line.OpenLine(settings.PortSpec);
  // A listing that did not end has said so: the menu comes back.
  if (!FetchListing(program)) return;
  const std::optional<std::string> ReceiveName = ChooseName(program);
  if (!ReceiveName) return;
  const std::string ReceivePath = settings.LocalDir + "\\" + *ReceiveName;

  line.DrainInput();
  while (!console.ReadKey().empty()) {
  }
  const std::string path = settings.RemoteDir + "/" + ShellLiteral(*ReceiveName);
  const std::string staging_path = MapDosPath(kStagingFile);
  // Should the line be lost now, nothing is put in place; the server's command is stopped
  // once the line is back, as the session is set up again.
  program.in_flight.lost_text = *ReceiveName + " not received: the line was lost; nothing in " +
                                settings.LocalDir + " was changed";
  FetchResult result;
  try {
    result = FetchWithRetries(program, path, ReceivePath, staging_path);
  } catch (const LineLost&) {
    RemoveFile(staging_path);  // closed as the attempt ended
    throw;
  } catch (const ProgramEnd&) {
    // After a break nothing of the attempt stays; an error that ends the program leaves
    // what was taken, for the operator to see.
    if (BreakRequested()) RemoveFile(staging_path);
    throw;
  }
  program.in_flight = {};
  console.ClearScreen();
  Report(program, *ReceiveName, ReceivePath, staging_path, result);
  if (program.UsbMounted) UnmountUsb(program);
}

}  // namespace vni
