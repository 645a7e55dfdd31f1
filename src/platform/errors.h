// Error numbers, places and the dispatcher interface that every layer reports to.
//
// A failing operation calls ErrorSink::Raise(number, place). Raise returns only when the
// policy in force says to skip the failing step (IgnoreAndContinue); then the operation
// ends without effect and a value it was to deliver is not delivered (std::optional).
// Every other outcome leaves Raise by an exception: a continuation type caught at one
// fixed point of the receive or the send, or ProgramEnd, caught only in main.
#pragma once

#include <functional>
#include <string>

namespace vni {

// The program's error numbers.
namespace err {
inline constexpr int kIllegalCall = 5;  // bad argument (screen, pause, read count)
inline constexpr int kOutOfMemory = 7;
inline constexpr int kDeviceTimeout = 24;  // a watched modem input stayed off
inline constexpr int kBadFileNumber = 52;  // the line is not open
inline constexpr int kFileNotFound = 53;
inline constexpr int kAlreadyOpen = 55;
inline constexpr int kDeviceIo = 57;  // overrun, framing, hang-up, general failure
inline constexpr int kDiskFull = 61;
inline constexpr int kBadFileName = 64;  // malformed PortSpec
inline constexpr int kTooManyFiles = 67;
inline constexpr int kDeviceUnavailable = 68;  // the port does not exist
inline constexpr int kBufferOverflow = 69;     // a byte arrived while the queue was full
inline constexpr int kPermissionDenied = 70;
inline constexpr int kDiskNotReady = 71;
inline constexpr int kDiskMediaError = 72;
inline constexpr int kPathAccessError = 75;
inline constexpr int kPathNotFound = 76;
}  // namespace err

// Maps an errno value to the program's number. parent_missing tells ENOENT apart:
// 53 when the file itself is missing, 76 when a directory of its path is.
int ErrorFromErrno(int errno_value, bool parent_missing = false);

// Stable numbers of the operations that can fail, printed after "at: " and " at ".
// Never renumber: operators and tests quote them.
enum class Place : int {
  kNone = 0,
  // console
  kSetColours = 101,
  kMoveTo = 102,
  kPause = 103,
  // serial line
  kOpenLine = 201,
  kSendText = 202,
  kWaitingCount = 203,
  kReadBytes = 204,
  kDrainInput = 205,
  // listing file
  kListingCreate = 301,
  kListingWrite = 302,
  kListingRead = 303,
  // receive
  kReceiveExists = 311,
  kStagingCreate = 312,
  kStagingWrite = 313,
  kStagingClose = 314,
  kInstall = 315,
  // send
  kSendExists = 321,
  kSendOpen = 322,
  kSendRead = 323,
};

enum class ErrorPolicy {
  IgnoreAndContinue,
  ReceiveFileErrorHandler,
  ReceiveErrorHandler,
  SendErrorHandler,
  NoHandler,
};

// Thrown to end the program; caught only in main (and in the test harness that plays main).
// Unwinding closes the line and the files; main restores the terminal.
struct ProgramEnd {
  int exit_status = 0;
};

// The exit status after a break (a signal): the program ends at once, wherever it was.
inline constexpr int kExitBreak = 3;

// The exit status when the program ends at the start-up wait, before the server was ever
// reached (Esc while no prompt has come): a script can tell it from an orderly end (0).
inline constexpr int kExitNoServer = 4;

// SendErrorHandler with 53: the send starts again at its file selection.
struct SendRestart {};

// The line was lost (a cable pulled, an adapter unplugged, the device gone) while line
// recovery is on: whatever runs ends, and the program waits for the line to come back.
// Caught only where the program sets the session up again.
struct LineLost {};

// ReceiveFileErrorHandler with 53 in stage 1: the local program does not exist yet; the
// receive goes on after the overwrite question as if none had been needed.
struct ReceiveFileMissing {};

class ErrorSink {
 public:
  // Dispatches a failure. Returns only under IgnoreAndContinue.
  virtual void Raise(int number, Place place) = 0;
  virtual void SetPolicy(ErrorPolicy policy) = 0;
  virtual ErrorPolicy Policy() const = 0;
  // Clears HandlerActive and the last error number.
  virtual void ClearError() = 0;
  // 1 while the receive tests whether the local program exists, 2 while it creates the
  // staging file.
  virtual void SetReceiveFileStage(int stage) = 0;
  // The local path ("C:\PROGRAMS\NAME") that the handlers name in their messages.
  virtual void SetHandlerPath(const std::string& dos_path) = 0;
  // While a send is at its file selection, a missing file brings the selection back
  // (SendRestart); anywhere else it is an ordinary failure.
  virtual void SetSendRestartArmed(bool /*armed*/) {}
  // What brings the server's shell back to its prompt while a command of a transfer runs
  // there (a "cat" reading or writing): the handlers that end a transfer call it first,
  // when the line still works. Empty when nothing runs.
  virtual void SetRemoteCleanup(std::function<void()> /*cleanup*/) {}
  // While on, a failure of the line that came of its being lost (see
  // SerialLine::LineLost) throws LineLost, whatever the policy, instead of reaching a
  // handler: the program waits for the line and carries on. Off, the handlers take it.
  virtual void SetLineRecovery(bool /*on*/) {}
  // What leaves the server as the orderly exit does (the reader's exit, "stty echo"), as
  // far as the line answers within a few seconds: a handler or the fatal stop that ends
  // the program calls it before its message, while the line still works. Empty: the
  // program ends without typing anything more.
  virtual void SetLeaving(std::function<void()> /*leave*/) {}

 protected:
  ~ErrorSink() = default;
};

}  // namespace vni
