// The serial line on Windows: \\.\COMn opened with CreateFileW for overlapped I/O, its
// DCB and timeouts set, and the receive thread; the same contract as the termios device.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

#include "platform/errors.h"
#include "platform/serial_device.h"
#include "platform/serial_device_internal.h"
#include "platform/win/text_win.h"

namespace vni {

namespace {

// The rates the Windows serial drivers take (CBR_* and the common higher ones).
constexpr int kBauds[] = {110,     300,     600,     1200,    1800,   2400,    4800,    9600,
                          14400,   19200,   38400,   56000,   57600,  115200,  128000,  230400,
                          256000,  460800,  500000,  576000,  921600, 1000000, 1152000, 1500000,
                          2000000, 2500000, 3000000, 3500000, 4000000};

void FailWithWin32(DeviceOpenFailure* failure, DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      FailWith(failure, OpenProblem::kMissing, "no such port on this machine");
      return;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      // Windows opens a COM port for one program at a time and says "access denied"
      // to the next.
      FailWith(failure, OpenProblem::kBusy, "busy (in use by another program)");
      return;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
      FailWith(failure, OpenProblem::kNotSerial, "not a serial device");
      return;
    default:
      FailWith(failure, OpenProblem::kOther,
               "cannot be opened: Windows error " + std::to_string(error));
      return;
  }
}

// The device path of a name: COMn and other bare names get the \\.\ prefix, which COM10
// and above need and the rest accept.
std::string DevicePath(const std::string& name) {
  if (name.rfind("\\\\", 0) == 0 || name.find('\\') != std::string::npos ||
      name.find('/') != std::string::npos) {
    return name;
  }
  return "\\\\.\\" + name;
}

class CommDevice final : public ReceivingSerialDevice {
 public:
  CommDevice(HANDLE handle, HANDLE stop, HANDLE room, HANDLE read_event, HANDLE write_event)
      : handle_(handle),
        stop_(stop),
        room_(room),
        read_event_(read_event),
        write_event_(write_event) {}

  ~CommDevice() override {
    EndReceiving([this] { SetEvent(stop_); });
    EscapeCommFunction(handle_, CLRDTR);
    EscapeCommFunction(handle_, CLRRTS);
    CloseHandle(handle_);
    CloseHandle(stop_);
    CloseHandle(room_);
    CloseHandle(read_event_);
    CloseHandle(write_event_);
  }

  CommDevice(const CommDevice&) = delete;
  CommDevice& operator=(const CommDevice&) = delete;

  void DiscardOutput() override { PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR); }

  std::optional<size_t> OutputQueued() override {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) return std::nullopt;
    NoteLineErrors(errors);
    return static_cast<size_t>(status.cbOutQue);
  }

  int WriteAll(std::string_view bytes, const std::function<bool()>& should_stop) override {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = write_event_;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1 << 16));
      DWORD written = 0;
      if (!WriteFile(handle_, data, chunk, &written, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) return err::kDeviceIo;
        // Look up now and then, so that a break is never held up by a line that does not
        // move; a stop cancels what is not written yet.
        while (WaitForSingleObject(write_event_, 50) == WAIT_TIMEOUT) {
          if (should_stop && should_stop()) {
            CancelIoEx(handle_, &overlapped);
            GetOverlappedResult(handle_, &overlapped, &written, TRUE);
            return 0;
          }
        }
        if (!GetOverlappedResult(handle_, &overlapped, &written, FALSE)) return err::kDeviceIo;
      }
      data += written;
      left -= written;
      if (should_stop && should_stop()) return 0;
    }
    return 0;
  }

 private:
  enum class Next { kWait, kRest, kRead };

  // Line errors reported by the driver: one on_error for each time they are seen.
  void NoteLineErrors(DWORD errors) {
    if ((errors & (CE_FRAME | CE_OVERRUN | CE_RXOVER)) != 0) line_errors_.store(true);
  }

  bool SleepForRoom() override {
    HANDLE handles[2] = {stop_, room_};
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0;
  }

  void WakeForRoom() override { SetEvent(room_); }

  // One overlapped read of `size` bytes, which returns once they all came (the line has
  // no read timeouts): the count read, -1 when the thread is to stop, -2 when the device
  // failed.
  long ReadSome(uint8_t* buffer, size_t size) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_event_;
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(size), &got, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return -2;
      HANDLE handles[2] = {stop_, read_event_};
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) {
        CancelIoEx(handle_, &overlapped);
        GetOverlappedResult(handle_, &overlapped, &got, TRUE);
        return -1;
      }
      if (!GetOverlappedResult(handle_, &overlapped, &got, FALSE)) return -2;
    }
    return static_cast<long>(got);
  }

  // Sleeps `millis` unless stopped meanwhile; false when stopped.
  bool RestFor(DWORD millis) { return WaitForSingleObject(stop_, millis) == WAIT_TIMEOUT; }

  // As the termios device does: a quiet line is waited on by a read of one byte; once
  // bytes come, the thread rests a moment and then takes all that the driver holds (its
  // count from ClearCommError, so the read returns at once), up to the receiver's room.
  void Receive(const Room& room, const Patient& patient, const OnBytes& on_bytes,
               const OnError& on_error) override {
    uint8_t buffer[kReadSize];
    const DWORD rest = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kReadRest).count());
    const DWORD patient_rest = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kPatientRest).count());
    Next next = Next::kWait;
    while (true) {
      const size_t free = AwaitRoom(room);
      if (free == 0) return;
      if (next == Next::kRest && !RestFor(patient() ? patient_rest : rest)) return;
      DWORD errors = 0;
      COMSTAT status{};
      if (!ClearCommError(handle_, &errors, &status)) {
        Gone(on_error);  // the device went away (an adapter unplugged)
        return;
      }
      NoteLineErrors(errors);
      const size_t offered = std::min(sizeof buffer, free);
      const size_t wanted = status.cbInQue == 0 ? 1 : std::min<size_t>(status.cbInQue, offered);
      const long n = ReadSome(buffer, wanted);
      if (n == -1) return;
      if (n < 0) {
        Gone(on_error);
        return;
      }
      if (line_errors_.exchange(false)) on_error(err::kDeviceIo, false);
      if (n == 0) {
        next = Next::kWait;
        continue;
      }
      on_bytes(buffer, static_cast<size_t>(n));
      next = static_cast<size_t>(n) == offered ? Next::kRead : Next::kRest;
    }
  }

  void Gone(const OnError& on_error) {
    on_error(err::kDeviceIo, true);
    WaitForSingleObject(stop_, INFINITE);
  }

  static constexpr size_t kReadSize = 4096;

  HANDLE handle_;
  HANDLE stop_;         // manual-reset: the thread ends
  HANDLE room_;         // auto-reset: set by RoomMade while the thread waits for room
  HANDLE read_event_;   // the receive thread's overlapped reads
  HANDLE write_event_;  // the program's thread's overlapped writes
  std::atomic<bool> line_errors_{false};
};

}  // namespace

bool SerialDevice::BaudSupported(int baud) {
  return std::find(std::begin(kBauds), std::end(kBauds), baud) != std::end(kBauds);
}

std::unique_ptr<SerialDevice> SerialDevice::Open(const std::string& path, const LineParams& params,
                                                 DeviceOpenFailure* failure) {
  if (!BaudSupported(params.baud)) {
    FailWith(failure, OpenProblem::kRate, RateRefused(params.baud));
    return nullptr;
  }
  // Not shared: a second program that opens the port is refused.
  HANDLE handle = CreateFileW(Widen(DevicePath(path)).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    FailWithWin32(failure, GetLastError());
    return nullptr;
  }
  auto fail = [&](DWORD error) {
    FailWithWin32(failure, error);
    CloseHandle(handle);
    return nullptr;
  };

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) return fail(GetLastError());
  // Raw bytes both ways, no flow control, parity errors ignored.
  dcb.BaudRate = static_cast<DWORD>(params.baud);
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = params.rts_on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  dcb.ByteSize = static_cast<BYTE>(params.data_bits);
  switch (params.parity) {
    case 'E':
      dcb.Parity = EVENPARITY;
      break;
    case 'O':
      dcb.Parity = ODDPARITY;
      break;
    case 'M':
      dcb.Parity = MARKPARITY;
      break;
    case 'S':
      dcb.Parity = SPACEPARITY;
      break;
    default:
      dcb.Parity = NOPARITY;
      break;
  }
  dcb.StopBits = params.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  if (!SetCommState(handle, &dcb)) {
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_PARAMETER) return fail(error);
    // The driver refuses the settings: of ours, only the rate can differ between ports.
    FailWith(failure, OpenProblem::kRate, RateRefused(params.baud));
    CloseHandle(handle);
    return nullptr;
  }

  // No time limits: a read returns when it has all it asked for, which the receive
  // thread keeps to what the driver holds (or one byte, to wait for the line), and a
  // write when the driver took it all. (The timeouts that make a read return at once
  // with what is there are not needed, and Wine keeps such a read for its whole interval.)
  COMMTIMEOUTS timeouts{};
  if (!SetCommTimeouts(handle, &timeouts)) return fail(GetLastError());
  SetupComm(handle, 8192, 8192);
  EscapeCommFunction(handle, SETDTR);
  EscapeCommFunction(handle, params.rts_on ? SETRTS : CLRRTS);

  // What the device held from before the open is never delivered.
  PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR);

  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE room = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE write_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto close_events = [&] {
    for (HANDLE event : {stop, room, read_event, write_event}) {
      if (event != nullptr) CloseHandle(event);
    }
  };
  if (stop == nullptr || room == nullptr || read_event == nullptr || write_event == nullptr) {
    const DWORD error = GetLastError();
    close_events();
    return fail(error);
  }
  try {
    return std::make_unique<CommDevice>(handle, stop, room, read_event, write_event);
  } catch (const std::bad_alloc&) {
    close_events();
    CloseHandle(handle);
    FailOutOfMemory(failure);
    return nullptr;
  }
}

std::string DefaultHostDevice(int port) {
  return "COM" + std::to_string(port);
}

bool HostDeviceMissing(const std::string& path) {
  // QueryDosDeviceW knows every COM port the drivers made, present or not in use; a
  // full device path (\\.\COM12) is looked up by its last part.
  std::string name = path;
  if (const size_t slash = name.find_last_of("\\/"); slash != std::string::npos) {
    name = name.substr(slash + 1);
  }
  wchar_t target[1024];
  return QueryDosDeviceW(Widen(name).c_str(), target, 1024) == 0 &&
         GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace vni
