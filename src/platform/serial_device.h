// A host serial device (a UART, a USB adapter or a pseudo-terminal) opened with termios:
// exclusive, raw, the line parameters given, no flow control, CLOCAL, HUPCL, DTR on and
// RTS off where the device has them, input held from before the open thrown away; and
// the thread that receives from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
enum class OpenProblem { kNone, kMissing, kPermission, kBusy, kNotSerial, kOther };

struct DeviceOpenFailure {
  int number = 0;  // the program's error number (68 for a missing device)
  OpenProblem problem = OpenProblem::kNone;
  std::string reason;  // e.g. "permission denied (join the dialout group)"
};

class SerialDevice {
 public:
  static bool BaudSupported(int baud);
  static std::unique_ptr<SerialDevice> Open(const std::string& path, const LineParams& params,
                                            DeviceOpenFailure* failure);
  virtual ~SerialDevice() = default;  // stops receiving, DTR off, closes

  // Starts the receive thread. on_bytes gets every chunk as it arrives; on_error gets 57
  // once for an overrun or framing error reported by the driver, and 57 with hung_up set
  // once when the device hangs up or goes away (after which the thread idles until
  // stopped).
  virtual void StartReceiving(std::function<void(const uint8_t*, size_t)> on_bytes,
                              std::function<void(int number, bool hung_up)> on_error) = 0;
  // Writes every byte, blocking until the device took them all. Returns 0 or the
  // program's error number. Gives up with 0 returned early if should_stop() turns true.
  virtual int WriteAll(std::string_view bytes, const std::function<bool()>& should_stop) = 0;
};

// The host device of COMn: $VNI_COM<n> when set, else /dev/ttyS<n-1>.
std::string HostDeviceForPort(int port);

}  // namespace vni
