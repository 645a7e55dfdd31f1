// A host serial device (a UART, a USB adapter or a pseudo-terminal) opened with termios:
// locked against every other program, root included (serial_device_lock.h), exclusive,
// raw, the line parameters given, no flow control, CLOCAL, HUPCL, DTR on and RTS off
// where the device has them, input held from before the open thrown away; and the thread
// that receives from it. On Windows (win/serial_device_win.cpp) the same contract is kept
// with a COM port of the Win32 API.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vni {

struct LineParams {
  int baud = 9600;
  char parity = 'N';  // N E O M S
  int data_bits = 8;
  int stop_bits = 1;
  bool rts_on = false;  // false with the RS option
};

// Why a device could not be opened, for the operator.
// kRate: the device does not take the line's bit rate (it refused it, or kept another).
enum class OpenProblem { kNone, kMissing, kPermission, kBusy, kNotSerial, kRate, kOther };

struct DeviceOpenFailure {
  int number = 0;  // the program's error number (68 for a missing device)
  OpenProblem problem = OpenProblem::kNone;
  std::string reason;  // e.g. "permission denied (root:dialout, mode 0660: join the dialout group)"
};

class SerialDevice {
 public:
  // The longest that a byte waits in the device while bytes keep coming: what the
  // batching of reads may add to a reply's last byte.
  static constexpr std::chrono::microseconds kReadRest{2000};
  // The rest between reads while the receiver rests too (it takes no bytes meanwhile):
  // about the program's own rest between handfuls of a slow line.
  static constexpr std::chrono::microseconds kPatientRest{8000};

  static bool BaudSupported(int baud);
  static std::unique_ptr<SerialDevice> Open(const std::string& path, const LineParams& params,
                                            DeviceOpenFailure* failure);
  virtual ~SerialDevice() = default;  // stops receiving, DTR off, closes

  // Starts the receive thread. It reads no more than room() says the receiver can take
  // and gives each chunk to on_bytes; while room() is 0 it reads nothing, so the bytes wait
  // in the device (the kernel holds them; a writer that cannot put more into it waits),
  // until RoomMade. A lone byte is handed on at once; while bytes keep coming the thread
  // rests a moment between reads (kReadRest; kPatientRest while patient() says that the
  // receiver rests itself), so that one wake-up takes many of them. on_error gets 57 once for an
  // overrun or framing error reported by the driver, and 57 with hung_up set once when the device
  // hangs up or goes away (after which the thread idles until stopped).
  virtual void StartReceiving(std::function<size_t()> room, std::function<bool()> patient,
                              std::function<void(const uint8_t*, size_t)> on_bytes,
                              std::function<void(int number, bool hung_up)> on_error) = 0;
  // Thread-safe: the receiver has taken bytes. A receive thread that found no room goes
  // on reading; otherwise this costs next to nothing.
  virtual void RoomMade() = 0;
  // Writes every byte, blocking until the device took them all. Returns 0 or the
  // program's error number. Gives up with 0 returned early if should_stop() turns true.
  virtual int WriteAll(std::string_view bytes, const std::function<bool()>& should_stop) = 0;
  // The bytes written that the device still holds for the line (TIOCOUTQ); nullopt where
  // it cannot tell: a pseudo-terminal hands every byte on at once to the reader at its
  // other end, which may hold many of them.
  virtual std::optional<size_t> OutputQueued() = 0;
  // Throws away the bytes written that the device has not yet put on the line.
  virtual void DiscardOutput() = 0;
};

// The host device of COMn: $VNI_COM<n> when set, else /dev/ttyS<n-1> (on Windows, COMn).
std::string HostDeviceForPort(int port);

// True when no device (no file at all) stands at `path`: the port does not exist, as
// against one that exists and cannot be opened.
bool HostDeviceMissing(const std::string& path);

}  // namespace vni
