// SerialLine: opening from the PortSpec text, the receive queue that the device's
// thread fills, and the operations of the program's thread.
#include "link/serial_line.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <system_error>
#include <utility>

#include "link/port_settings.h"
#include "platform/clock.h"

namespace vni {

// ---- ReceiveQueue ----

bool ReceiveQueue::Push(const uint8_t* data, size_t n) {
  std::lock_guard lock(mutex_);
  const bool was_empty = count_ == 0;
  arrived_ += n;
  for (size_t i = 0; i < n; ++i) {
    if (count_ == kCapacity) {
      // Offered more than there was room for: everything from here on is lost; one
      // pending 69 says so.
      pending_error_ = err::kBufferOverflow;
      return was_empty;
    }
    data_[(head_ + count_) % kCapacity] = data[i];
    ++count_;
  }
  return was_empty;
}

void ReceiveQueue::SetPendingError(int number) {
  std::lock_guard lock(mutex_);
  pending_error_ = number;
}

size_t ReceiveQueue::Room() const {
  std::lock_guard lock(mutex_);
  return kCapacity - count_;
}

size_t ReceiveQueue::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

int ReceiveQueue::PendingError() const {
  std::lock_guard lock(mutex_);
  return pending_error_;
}

int ReceiveQueue::TakePendingError() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_error_, 0);
}

std::string ReceiveQueue::Take(size_t n) {
  std::lock_guard lock(mutex_);
  if (n > count_) n = count_;
  std::string out(n, '\0');
  const size_t first = std::min(n, kCapacity - head_);
  std::copy_n(data_ + head_, first, out.begin());
  std::copy_n(data_, n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  head_ = (head_ + n) % kCapacity;
  count_ -= n;
  if (count_ == 0) head_ = 0;
  return out;
}

void ReceiveQueue::Clear() {
  std::lock_guard lock(mutex_);
  head_ = 0;
  count_ = 0;
  pending_error_ = 0;
  arrived_ = 0;
}

void ReceiveQueue::Discard() {
  std::lock_guard lock(mutex_);
  head_ = 0;
  count_ = 0;
  // An overflow's loss goes with the bytes thrown away; any other failure stays to be
  // reported by the next read.
  if (pending_error_ == err::kBufferOverflow) pending_error_ = 0;
}

uint64_t ReceiveQueue::Arrived() const {
  std::lock_guard lock(mutex_);
  return arrived_;
}

// ---- SerialLine ----

SerialLine::SerialLine(ErrorSink& errors, Waiter& waiter) : errors_(errors), waiter_(waiter) {}

SerialLine::~SerialLine() {
  CloseLine();
}

void SerialLine::OpenLine(std::string_view port_spec) {
  if (IsOpen()) {
    errors_.Raise(err::kAlreadyOpen, Place::kOpenLine);
    return;
  }
  // The steps in their order: the port named, whether it exists, then the other fields.
  const auto port = ParsePortName(port_spec);
  if (!port) {
    last_problem_ = OpenProblem::kOther;
    open_problem_ = "the port settings are not valid";
    errors_.Raise(err::kBadFileName, Place::kOpenLine);
    return;
  }
  host_device_ = HostDeviceForPort(*port);
  // The device that was in use is gone: the line is lost, whether or not its hang-up was
  // seen before it was closed.
  const bool reopen = !last_opened_.empty() && last_opened_ == host_device_;
  if (HostDeviceMissing(host_device_)) {
    last_problem_ = OpenProblem::kMissing;
    open_problem_ = "the device does not exist";
    if (reopen) line_lost_ = true;
    errors_.Raise(err::kDeviceUnavailable, Place::kOpenLine);
    return;
  }
  const auto settings = ParsePortSpec(port_spec);
  if (!settings) {
    last_problem_ = OpenProblem::kOther;
    open_problem_ = "the port settings are not valid";
    errors_.Raise(err::kBadFileName, Place::kOpenLine);
    return;
  }

  DeviceOpenFailure failure;
  auto device = SerialDevice::Open(host_device_, settings->params, &failure);
  if (!device) {
    last_problem_ = failure.problem;
    open_problem_ = failure.reason;
    if (reopen && failure.problem == OpenProblem::kMissing) line_lost_ = true;
    errors_.Raise(failure.number != 0 ? failure.number : err::kDeviceUnavailable, Place::kOpenLine);
    return;
  }
  queue_.Clear();
  line_lost_ = false;  // before the receive thread can report a hang-up of this device
  try {
    device->StartReceiving([this] { return queue_.Room(); }, [this] { return waiter_.Resting(); },
                           [this](const uint8_t* data, size_t n) {
                             // Every reader takes what is waiting before it sleeps, so only bytes
                             // that find the queue empty can find a reader asleep: they alone wake
                             // it.
                             if (queue_.Push(data, n)) waiter_.NotifyArrival();
                           },
                           [this](int number, bool hung_up) {
                             // Set before the error is queued: whoever is told of the 57 sees why.
                             if (hung_up) line_lost_ = true;
                             queue_.SetPendingError(number);
                             waiter_.Notify();
                           });
  } catch (const std::system_error&) {
    // No thread could be made: the resources for background reception are missing.
    last_problem_ = OpenProblem::kOther;
    open_problem_ = "out of memory";
    errors_.Raise(err::kOutOfMemory, Place::kOpenLine);
    return;
  } catch (const std::bad_alloc&) {
    last_problem_ = OpenProblem::kOther;
    open_problem_ = "out of memory";
    errors_.Raise(err::kOutOfMemory, Place::kOpenLine);
    return;
  }
  device_ = std::move(device);
  last_opened_ = host_device_;
  send_failure_recorded_ = false;
  lf_after_cr_ = settings->lf_after_cr;
  {
    // Start bit, data bits, parity and stop bits: the time of one byte on the wire, and
    // how much may wait in the device ahead of the wire.
    const LineParams& p = settings->params;
    const int bits = 1 + p.data_bits + (p.parity == 'N' ? 0 : 1) + p.stop_bits;
    const auto byte_nanos = static_cast<int64_t>(1e9 * bits / std::max(p.baud, 1));
    pace_.SetByteNanos(byte_nanos);
    pace_.Forget();
    written_ = 0;
    lead_bytes_ =
        std::max(kLeadBytesAtLeast,
                 static_cast<size_t>(kLeadSeconds * 1e9 /
                                     static_cast<double>(std::max<int64_t>(byte_nanos, 1))));
  }
  last_problem_ = OpenProblem::kNone;
  open_problem_.clear();
}

void SerialLine::CloseLine() {
  if (!IsOpen()) return;
  // The device stops its thread before it closes, so nothing is pushed after the clear.
  device_.reset();
  queue_.Clear();
}

void SerialLine::SendText(std::string_view text) {
  if (!IsOpen()) {
    errors_.Raise(err::kBadFileNumber, Place::kSendText);
    return;
  }
  int result = 0;
  while (!text.empty() && result == 0 && !BreakDue()) {
    const size_t room = RoomToSend();
    if (room == 0) {
      waiter_.Rest(kPaceRest);
      continue;
    }
    const std::string_view chunk = text.substr(0, room);
    pace_.Wrote(chunk.size(), MonotonicNanos());
    written_ += chunk.size();
    result = device_->WriteAll(chunk, [] { return BreakDue(); });
    text.remove_prefix(chunk.size());
  }
  if (result != 0 && !send_failure_recorded_) {
    // A serial port hands its bytes to the wire whether or not anyone is at the other end.
    // When the device has hung up or gone away the bytes are lost, and the failure is
    // reported where the line's failures are reported: by the next read, once. So a
    // handler that still has a byte to send (the send's end of input) can go on to tell the
    // operator what happened.
    send_failure_recorded_ = true;
    line_lost_ = true;  // a serial device refuses a write only when it is gone or broken
    if (queue_.PendingError() == 0) queue_.SetPendingError(err::kDeviceIo);
    waiter_.Notify();
  }
  // A break ends the program here too: a long send would otherwise go on to its next
  // write, and the next, before anything looked at the break.
  if (BreakDue()) throw ProgramEnd{kExitBreak};
}

size_t SerialLine::RoomToSend() {
  const size_t unsent = Unsent();
  return unsent >= lead_bytes_ ? 0 : lead_bytes_ - unsent;
}

size_t SerialLine::Unsent() {
  if (!IsOpen()) return 0;
  if (const std::optional<size_t> queued = device_->OutputQueued()) return *queued;
  return pace_.Backlog(MonotonicNanos());
}

void SerialLine::DiscardOutput() {
  if (!IsOpen()) return;
  // The pace goes on counting: what a pseudo-terminal's reader had already taken is not
  // known, so a wait for the line to be clear errs on the long side.
  device_->DiscardOutput();
}

void SerialLine::SendLine(std::string_view text) {
  SendText(text);
  SendText(lf_after_cr_ ? std::string_view("\r\n") : std::string_view("\r"));
}

std::optional<int> SerialLine::CountAt(Place place) {
  if (!IsOpen()) {
    errors_.Raise(err::kBadFileNumber, place);
    return std::nullopt;
  }
  // A pending error counts as a byte, so that a reader that polls the count goes on to
  // the read that reports it.
  const size_t count = queue_.Count();
  if (count == 0 && queue_.PendingError() != 0) return 1;
  return static_cast<int>(count);
}

std::optional<std::string> SerialLine::ReadAt(int n, Place place) {
  if (n < 0) {
    errors_.Raise(err::kIllegalCall, place);
    return std::nullopt;
  }
  if (!IsOpen()) {
    errors_.Raise(err::kBadFileNumber, place);
    return std::nullopt;
  }
  if (n == 0) return std::string();
  // The pending error comes first; the waiting bytes stay for the next read.
  if (const int pending = queue_.TakePendingError(); pending != 0) {
    errors_.Raise(pending, place);
    return std::nullopt;
  }
  std::string bytes = queue_.Take(static_cast<size_t>(n));
  if (!bytes.empty()) device_->RoomMade();
  return bytes;
}

std::optional<int> SerialLine::WaitingCount() {
  return CountAt(Place::kWaitingCount);
}

std::optional<std::string> SerialLine::ReadBytes(int n) {
  return ReadAt(n, Place::kReadBytes);
}

std::optional<uint8_t> SerialLine::ReadByte() {
  const auto bytes = ReadBytes(1);
  if (!bytes || bytes->empty()) return std::nullopt;
  return static_cast<uint8_t>((*bytes)[0]);
}

void SerialLine::DiscardInput() {
  queue_.Discard();
  if (IsOpen()) device_->RoomMade();
}

void SerialLine::DrainInput() {
  const auto first = CountAt(Place::kDrainInput);
  if (!first || *first == 0) return;
  const auto count = CountAt(Place::kDrainInput);
  if (!count) return;
  ReadAt(*count, Place::kDrainInput);
}

}  // namespace vni
