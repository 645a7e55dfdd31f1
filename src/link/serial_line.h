// SerialLine: the one channel to the server, with its 8192-byte receive queue filled by a
// background thread (which leaves the bytes to the device while the queue is full), and
// the operations the rest of the program uses on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/serial_device.h"
#include "platform/wait.h"

namespace vni {

// The receive queue: fixed capacity, first in first out, with the pending receive error.
// Shared by the receive thread (Push) and the program's thread (everything else); taking a
// byte and lowering the count is one indivisible step. The receive thread offers no more
// than Room(): while the queue is full the bytes wait in the device, so none is lost here.
class ReceiveQueue {
 public:
  static constexpr size_t kCapacity = 8192;
  // Appends what fits. A byte offered beyond Room() (a fault of the caller) is dropped
  // and 69 becomes pending, so that the loss is never silent. True when the queue was
  // empty before.
  bool Push(const uint8_t* data, size_t n);
  size_t Room() const;
  void SetPendingError(int number);  // a newer one replaces an older one
  size_t Count() const;
  int PendingError() const;
  // Takes the pending error (0 when none) and clears it.
  int TakePendingError();
  // Takes up to n of the oldest bytes.
  std::string Take(size_t n);
  void Clear();  // the bytes, the pending error and the count of arrivals
  // Throws the bytes away and with them a pending 69; another pending error stays.
  void Discard();
  // Bytes pushed since the last Clear, those dropped included.
  uint64_t Arrived() const;

 private:
  mutable std::mutex mutex_;
  uint8_t data_[kCapacity];
  size_t head_ = 0, count_ = 0;
  int pending_error_ = 0;
  uint64_t arrived_ = 0;
};

// The line's own pace: bytes written leave one after another at the line's rate, from the
// moment they were written or, when the line was busy, from when it became free. Tells how
// many of them the line has not yet carried, where the device cannot say.
class WirePace {
 public:
  void SetByteNanos(int64_t nanos) { byte_nanos_ = nanos; }
  void Wrote(size_t bytes, int64_t now) {
    free_at_ = std::max(free_at_, now) + static_cast<int64_t>(bytes) * byte_nanos_;
  }
  // Bytes written that have not left by `now`.
  size_t Backlog(int64_t now) const {
    if (free_at_ <= now || byte_nanos_ <= 0) return 0;
    return static_cast<size_t>((free_at_ - now + byte_nanos_ - 1) / byte_nanos_);
  }
  void Forget() { free_at_ = 0; }

 private:
  int64_t byte_nanos_ = 0;
  int64_t free_at_ = 0;
};

class SerialLine {
 public:
  SerialLine(ErrorSink& errors, Waiter& waiter);
  ~SerialLine();  // closes
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // 55 when open, 64 for a malformed PortSpec, 68 when the device is missing or unusable
  // (the reason is kept, see OpenProblemText), 7 without memory.
  void OpenLine(std::string_view port_spec);
  void CloseLine();  // never fails
  // 52 when closed. When the device fails (hangs up, goes away) the bytes are lost and
  // 57 is reported by the next read, as a port does. No more than about half a second of
  // the line's time waits in the device ahead of the wire (kLeadSeconds): the rest waits
  // here, so that what is sent next (an interrupt, say) goes out soon, and so that the
  // bytes handed on are the bytes on their way. A break that is due ends the program
  // from here (ProgramEnd), the bytes not yet handed on unsent.
  void SendText(std::string_view text);
  void SendLine(std::string_view text);  // the text, then CR (and LF with the LF option)
  // What SendLine puts after the text.
  std::string_view LineEnd() const { return lf_after_cr_ ? "\r\n" : "\r"; }
  // Bytes written since the line was opened, and how many of them have not yet gone out
  // on the line: what the device holds, or where it cannot tell (a pseudo-terminal), what
  // the line's pace leaves of them.
  uint64_t BytesWritten() const { return written_; }
  size_t Unsent();
  // Throws away what the device still holds of the bytes written (tcflush): a stop need
  // not wait until they are on the line. Unsent() may still count them where the device
  // cannot tell.
  void DiscardOutput();
  // 52 when closed. While a receive error is pending the count is at least 1, so that a
  // polling reader reaches ReadBytes, which reports it.
  std::optional<int> WaitingCount();
  // Exactly n of the oldest bytes. 5 for n < 0, 52 when closed, a pending error first.
  // A read of more bytes than are waiting takes what is waiting.
  std::optional<std::string> ReadBytes(int n);
  // One byte (ReadBytes(1)), for the polling readers.
  std::optional<uint8_t> ReadByte();
  // Reads and throws away whatever is waiting.
  void DrainInput();
  // Throws away whatever is waiting without reporting anything: an overflow of the bytes
  // thrown away is forgotten with them; another receive error stays pending. For readers
  // that discard everything up to a token of their own.
  void DiscardInput();

  bool IsOpen() const { return device_ != nullptr; }
  // The host device that COMn named at the last open ("" before any).
  const std::string& HostDevice() const { return host_device_; }
  // True once the device has hung up or gone away (a cable pulled, an adapter unplugged)
  // or refused a write since the line was last opened, or when a reopen finds the device
  // that was in use gone (the hang-up may have come while the line was closed, or before
  // the receive thread saw it): the failures of the line from then on mean that it is
  // lost. Stays true when the line is closed, until it is opened again.
  bool LineLost() const { return line_lost_; }
  // Why the last open failed, for the operator ("" when it succeeded).
  const std::string& OpenProblemText() const { return open_problem_; }
  OpenProblem LastOpenProblem() const { return last_problem_; }
  // The receive error waiting to be reported (0 for none), without clearing it: lets a
  // test wait until reception has recorded one.
  int PendingReceiveError() const { return queue_.PendingError(); }
  // Bytes received since the line was opened (a figure for tests and measurements).
  uint64_t BytesReceived() const { return queue_.Arrived(); }

 private:
  // WaitingCount and ReadBytes, with the place that a failure names (DrainInput names
  // its own).
  std::optional<int> CountAt(Place place);
  std::optional<std::string> ReadAt(int n, Place place);

  // How many bytes the device may take now: what keeps it within lead_bytes_ of the wire.
  size_t RoomToSend();

  static constexpr double kLeadSeconds = 0.5;
  static constexpr size_t kLeadBytesAtLeast = 256;
  static constexpr std::chrono::milliseconds kPaceRest{5};

  ErrorSink& errors_;
  Waiter& waiter_;
  size_t lead_bytes_ = kLeadBytesAtLeast;
  ReceiveQueue queue_;
  std::unique_ptr<SerialDevice> device_;
  bool lf_after_cr_ = false;
  uint64_t written_ = 0;
  WirePace pace_;
  bool send_failure_recorded_ = false;  // a failed send was recorded for the next read
  std::atomic<bool> line_lost_{false};  // set by the receive thread too
  std::string host_device_;
  std::string last_opened_;  // the host device of the last open that worked
  std::string open_problem_;
  OpenProblem last_problem_ = OpenProblem::kNone;
};

}  // namespace vni
