#include "shell/error_policy.h"

#include <string>

#include "platform/files.h"
#include "source/program.h"

namespace vni {

void ErrorState::Attach(Console& console, SerialLine& line) {
  console_ = &console;
  line_ = &line;
}

void ErrorState::ClearError() {
  handler_active_ = false;
  last_error_ = 0;
}

void ErrorState::Raise(int number, Place place) {
  last_error_ = number;
  last_place_ = place;
  // A failure inside a handler can only be stopped: the handler's own way out is lost.
  if (handler_active_) FatalStop();
  if (line_recovery_ && LineWasLost(number)) {
    // Nothing of the line is used until it is back; no handler's message or key applies.
    remote_cleanup_ = nullptr;
    throw LineLost{};
  }
  switch (policy_) {
    case ErrorPolicy::NoHandler:
      FatalStop();
    case ErrorPolicy::IgnoreAndContinue:
      return;
    case ErrorPolicy::SendErrorHandler:
      handler_active_ = true;
      SendErrorHandler();
    case ErrorPolicy::ReceiveFileErrorHandler:
      handler_active_ = true;
      ReceiveFileErrorHandler();
    case ErrorPolicy::ReceiveErrorHandler:
      handler_active_ = true;
      ReceiveErrorHandler();
  }
  // An out-of-range policy value cannot be dispatched sensibly.
  FatalStop();
}

bool ErrorState::LineWorks() const {
  // A line that hung up, failed or is closed reaches nobody.
  const bool line_dead = last_error_ == err::kDeviceIo || last_error_ == err::kBadFileNumber ||
                         last_error_ == err::kDeviceUnavailable;
  return !line_dead && line_ != nullptr && line_->IsOpen() && !line_->LineLost();
}

void ErrorState::CleanUpRemote() {
  std::function<void()> cleanup = std::move(remote_cleanup_);
  remote_cleanup_ = nullptr;
  if (cleanup && LineWorks()) cleanup();
}

void ErrorState::LeaveServer() {
  CleanUpRemote();
  if (!leave_ || leaving_ || !LineWorks()) return;
  // The leaving steps run under IgnoreAndContinue with the error state cleared (they set
  // that themselves); what the handler then prints and does is of the failure that
  // brought it here.
  const int number = last_error_;
  const Place place = last_place_;
  const ErrorPolicy policy = policy_;
  const bool active = handler_active_;
  leaving_ = true;
  struct Restore {
    ErrorState& state;
    ~Restore() { state.leaving_ = false; }
  } restore{*this};
  leave_();
  last_error_ = number;
  last_place_ = place;
  policy_ = policy;
  handler_active_ = active;
}

void ErrorState::EndProgram(int status) {
  // Ending the program closes everything it has open; main then restores the terminal.
  CloseAllLocalFiles();
  if (line_ != nullptr) line_->CloseLine();
  throw ProgramEnd{status};
}

void ErrorState::WriteNumberAndPlace(std::string_view before_number, int number,
                                     std::string_view before_place) {
  // Numbers go out the console's way: a blank in front and one behind.
  console_->WriteText(before_number);
  console_->WriteNumber(number);
  console_->WriteText(before_place);
  console_->WriteNumber(static_cast<long>(last_place_));
  console_->WriteLine("");
}

bool ErrorState::LineWasLost(int number) const {
  // After a hang-up the line fails in these ways: the read that reports it (57), a reopen
  // of a device that has gone (68), and every use of the line that then stayed closed (52).
  const bool line_failure = number == err::kDeviceIo || number == err::kDeviceUnavailable ||
                            number == err::kBadFileNumber;
  return line_failure && line_ != nullptr && line_->LineLost();
}

void ErrorState::WriteLineLost(int column) {
  // What happened and what to do, on two rows of their own: the device's name can be long.
  const std::string rows[] = {"The serial line was lost (" + line_->HostDevice() + ").",
                              "Check the cable or adapter, then start vni again."};
  for (std::string text : rows) {
    if (column > 1) {
      // Indented over what the screen shows there: blanks to column 79 cover the rest.
      console_->MoveTo(console_->OutputRow(), column);
      const size_t room = static_cast<size_t>(kColumns - column);
      if (text.size() < room) text.resize(room, ' ');
    }
    console_->WriteLine(text);
  }
}

void ErrorState::FatalStop() {
  // The server is left as the orderly exit leaves it; then one line with the number and
  // the place, and the end, without waiting for a key.
  LeaveServer();
  if (console_ != nullptr) {
    WriteNumberAndPlace("Fatal error", last_error_, "at");
    if (LineWasLost(last_error_)) WriteLineLost(1);
  }
  EndProgram(1);
}

void ErrorState::SendErrorHandler() {
  if (console_ == nullptr || line_ == nullptr) FatalStop();
  if (last_error_ == err::kFileNotFound && send_restart_armed_) {
    // The program to send is not in LocalDir: say so and go back to the file selection.
    console_->SetColours(NormalColour, BackgroundColour);
    console_->WriteLine(handler_path_);
    console_->MoveTo(13, 5);
    console_->WriteLine("File not found-press any key to return to file selection screen");
    console_->MoveTo(14, 5);
    WriteNumberAndPlace("Error ", last_error_, "at: ");
    // The number is the program's; the reason in words under it.
    console_->MoveTo(15, 5);
    console_->WriteLine("File not found: " + handler_path_);
    console_->WaitForKey();
    console_->ReadKey();
    ClearError();
    throw SendRestart{};
  }
  // Anything else: stop the "cat" that the send started on the server, if one runs (never
  // with the end-of-input byte, which would make the partial program a file or, with no
  // cat running, log the shell out), leave the server as the orderly exit does, close
  // everything, tell the operator and end after a key. A failure while stopping the cat
  // is fatal (the handler is active).
  LeaveServer();
  CloseAllLocalFiles();
  line_->CloseLine();
  console_->SetColours(NormalColour, BackgroundColour);
  console_->MoveTo(13, 5);
  console_->WriteLine("Communication error-press any key to exit ");
  console_->MoveTo(14, 5);
  WriteNumberAndPlace("Error ", last_error_, "at: ");
  if (LineWasLost(last_error_)) WriteLineLost(5);  // rows 15 and 16
  console_->WaitForKey();
  console_->ReadKey();
  EndProgram(1);
}

void ErrorState::ReceiveFileErrorHandler() {
  if (console_ == nullptr) FatalStop();
  const int number = last_error_;
  ClearError();
  if (number == err::kFileNotFound) {
    // Stage 1: the program is not in LocalDir yet, so no overwrite question is needed.
    if (receive_file_stage_ == 1) throw ReceiveFileMissing{};
    LeaveServer();
    EndProgram(1);
  }
  LeaveServer();
  console_->MoveTo(22, 1);
  WriteNumberAndPlace("oops ", number, " at ");
  console_->WriteLine(handler_path_);
  EndProgram(1);
}

void ErrorState::ReceiveErrorHandler() {
  if (console_ == nullptr) FatalStop();
  LeaveServer();
  console_->WriteText("Error ");
  console_->WriteNumber(last_error_);
  console_->WriteLine(" occurred");
  if (LineWasLost(last_error_)) WriteLineLost(1);
  // The key is left waiting in the keyboard queue.
  console_->WaitForKey();
  EndProgram(1);
}

}  // namespace vni
