// The host serial device: its open (the line's termios settings are serial_termios.cpp's),
// modem lines, the receive thread and writing.
#include "platform/serial_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/serial_device_internal.h"
#include "platform/serial_device_lock.h"
#include "platform/serial_permission.h"
#include "platform/serial_termios.h"

namespace vni {

namespace {

// The counts that a UART driver keeps of line errors; a pty has none.
bool LineErrorCount(int fd, long* count) {
  serial_icounter_struct icount{};
  if (ioctl(fd, TIOCGICOUNT, &icount) != 0) return false;
  *count = static_cast<long>(icount.frame) + icount.overrun + icount.buf_overrun;
  return true;
}

// The port is held by another program: `holder` names it where a lock tells who it is.
void FailBusy(DeviceOpenFailure* failure, const std::string& holder) {
  FailWith(failure, OpenProblem::kBusy,
           "busy (in use by " + (holder.empty() ? "another program" : holder) + ")");
}

// `path` names the device where the open itself failed: a refusal then says who may open it.
void FailWithErrno(DeviceOpenFailure* failure, int error, const std::string& path = {}) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      FailWith(failure, OpenProblem::kMissing, "the device does not exist");
      return;
    case ENXIO:
    case ENODEV:
    case EIO:
      FailWith(failure, OpenProblem::kMissing, "no such port on this machine");
      return;
    case EACCES:
    case EPERM:
      FailWith(failure, OpenProblem::kPermission,
               path.empty() ? std::string("permission denied") : PermissionDeniedReason(path));
      return;
    case EBUSY:
      FailBusy(failure, std::string());
      return;
    case ENOTTY:
    case EINVAL:
      FailWith(failure, OpenProblem::kNotSerial, "not a serial device");
      return;
    default:
      FailWith(failure, OpenProblem::kOther,
               std::string("cannot be opened: ") + std::strerror(error));
      return;
  }
}

// Waits until one of `fds` is ready or `timeout` has passed (nullptr: no end).
// EINTR ends the wait early, as readiness does; the caller looks again.
void WaitReady(pollfd* fds, nfds_t count, const timespec* timeout) {
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  ppoll(fds, count, timeout, nullptr);
}

// The slave side of a Unix 98 pseudo-terminal (/dev/pts/N: majors 136 to 143).
bool IsPtySlave(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned int device_major = major(st.st_rdev);
  return device_major >= 136 && device_major <= 143;
}

void DrainEvent(int event_fd) {
  uint64_t value = 0;
  ssize_t ignored = read(event_fd, &value, sizeof value);
  (void)ignored;
}

class TermiosDevice final : public ReceivingSerialDevice {
 public:
  TermiosDevice(int fd, PortLock&& lock, int stop_fd, int room_fd, bool pty)
      : fd_(fd), lock_(std::move(lock)), stop_fd_(stop_fd), room_fd_(room_fd), pty_(pty) {}

  ~TermiosDevice() override {
    EndReceiving([this] {
      const uint64_t one = 1;
      // An eventfd write of 1 cannot fail short of an overflow of its counter.
      while (write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    });
    // Give up exclusive use first, so that a later open works even while another
    // descriptor of the device stays open; then drop the modem lines.
    ioctl(fd_, TIOCNXCL);
    const int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd_, TIOCMBIC, &lines);
    // The lock file goes before the flock ends with the close: whoever takes the port
    // next finds neither.
    lock_.Release();
    close(fd_);
    close(stop_fd_);
    close(room_fd_);
  }

  TermiosDevice(const TermiosDevice&) = delete;
  TermiosDevice& operator=(const TermiosDevice&) = delete;

  int WriteAll(std::string_view bytes, const std::function<bool()>& should_stop) override {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = write(fd_, data, left);
      if (n > 0) {
        data += n;
        left -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return err::kDeviceIo;  // EIO after a hang-up, and the rest
      // The device's output buffer is full: wait until it takes more, looking up now and
      // then so that a break is never held up by a line that does not move.
      pollfd p{fd_, POLLOUT, 0};
      const int r = poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return err::kDeviceIo;
      if (r > 0 && (p.revents & POLLOUT) == 0 &&
          (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return err::kDeviceIo;
      }
      if (should_stop && should_stop()) return 0;
    }
    return 0;
  }

  std::optional<size_t> OutputQueued() override {
    if (pty_) return std::nullopt;
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<size_t>(queued);
  }

  void DiscardOutput() override { tcflush(fd_, TCOFLUSH); }

 private:
  // How the receive thread comes to its next read.
  enum class Next {
    kWait,  // the line is quiet: sleep until the device has a byte
    kRest,  // bytes are coming: rest a moment, then take what came meanwhile
    kRead,  // the last read filled what was offered: more is waiting
  };

  bool SleepForRoom() override {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {room_fd_, POLLIN, 0}};
    WaitReady(fds, 2, nullptr);
    if (fds[0].revents != 0) return false;
    if (fds[1].revents != 0) DrainEvent(room_fd_);
    return true;
  }

  void WakeForRoom() override {
    const uint64_t one = 1;
    while (write(room_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void Receive(const Room& room, const Patient& patient, const OnBytes& on_bytes,
               const OnError& on_error) override {
    long errors_seen = 0;
    const bool counts_errors = LineErrorCount(fd_, &errors_seen);
    uint8_t buffer[kReadSize];
    // The same rests at every rate: the short one bounds what a reply's last byte can
    // wait, and even the long one brings less than a read at 4 Mbit/s (3.2 KB).
    const timespec rest{0, std::chrono::nanoseconds(kReadRest).count()};
    const timespec patient_rest{0, std::chrono::nanoseconds(kPatientRest).count()};
    Next next = Next::kWait;
    while (true) {
      // With the receiver full nothing is read: the bytes stay in the device.
      const size_t free = AwaitRoom(room);
      if (free == 0) return;
      pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
      if (next == Next::kWait) {
        WaitReady(fds, 2, nullptr);
        if (fds[0].revents != 0) return;
        if (fds[1].revents == 0) continue;
        if ((fds[1].revents & POLLIN) == 0) {
          // POLLHUP, POLLERR or POLLNVAL without a byte to read: the device is gone.
          Gone(on_error);
          return;
        }
      } else if (next == Next::kRest) {
        // Only the stop ends the rest early. A receiver that rests itself would not look
        // at the bytes before its rest ends (a wait it begins meanwhile may find them up
        // to kPatientRest late).
        WaitReady(fds, 1, patient() ? &patient_rest : &rest);
        if (fds[0].revents != 0) return;
      }
      const size_t offered = std::min(sizeof buffer, free);
      const ssize_t n = read(fd_, buffer, offered);
      if (n > 0) {
        long now = 0;
        if (counts_errors && LineErrorCount(fd_, &now) && now != errors_seen) {
          errors_seen = now;
          on_error(err::kDeviceIo, false);
        }
        on_bytes(buffer, static_cast<size_t>(n));
        next = static_cast<size_t>(n) == offered ? Next::kRead : Next::kRest;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        next = Next::kWait;  // nothing came during the rest: the line is quiet
      } else {
        Gone(on_error);  // end of file or an error: a hang-up, or the device went away
        return;
      }
    }
  }

  // Reports the hang-up once, then waits for the stop alone: the device would report
  // itself ready for ever.
  void Gone(const OnError& on_error) {
    on_error(err::kDeviceIo, true);
    pollfd stop{stop_fd_, POLLIN, 0};
    while (stop.revents == 0) WaitReady(&stop, 1, nullptr);
  }

  static constexpr size_t kReadSize = 4096;

  int fd_;
  PortLock lock_;
  int stop_fd_;
  int room_fd_;     // written by RoomMade while the thread waits for room
  const bool pty_;  // the slave of a pseudo-terminal: its output queue says nothing
};

}  // namespace

bool SerialDevice::BaudSupported(int baud) {
  speed_t code;
  return SpeedCode(baud, &code);
}

std::unique_ptr<SerialDevice> SerialDevice::Open(const std::string& path, const LineParams& params,
                                                 DeviceOpenFailure* failure) {
  speed_t speed;
  if (!SpeedCode(params.baud, &speed)) {
    FailWith(failure, OpenProblem::kRate, RateRefused(params.baud));
    return nullptr;
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // Held with TIOCEXCL: a lock, where the holder took one, says who it is.
    if (error == EBUSY) {
      FailBusy(failure, PortHolder(path));
    } else {
      FailWithErrno(failure, error, path);
    }
    return nullptr;
  }
  PortLock lock;
  auto fail = [&](int error) {
    FailWithErrno(failure, error);
    lock.Release();
    close(fd);
    return nullptr;
  };

  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail(errno == EINVAL ? ENOTTY : errno);
  // The lock that binds root too, before anything about the line changes: a port that
  // another vni (or a serial tool) holds is left exactly as it is.
  std::string holder;
  if (!lock.Take(fd, path, &holder)) {
    FailBusy(failure, holder);
    close(fd);
    return nullptr;
  }
  // Exclusive use: a second program (not root) that opens the device gets EBUSY, whether
  // it locks or not.
  if (ioctl(fd, TIOCEXCL) != 0) return fail(errno);

  SetRawLine(t, params, speed);
  // The device does not take the rate: said so, the port left as the other failures leave it.
  auto refuse_rate = [&] {
    FailWith(failure, OpenProblem::kRate, RateRefused(params.baud));
    lock.Release();
    close(fd);
    return nullptr;
  };
  if (tcsetattr(fd, TCSANOW, &t) != 0) return errno == EINVAL ? refuse_rate() : fail(errno);
  // tcsetattr succeeds when any one of the changes took: a driver that keeps its own rate
  // says so only when asked back.
  termios now{};
  if (tcgetattr(fd, &now) != 0) return fail(errno);
  if (cfgetospeed(&now) != speed || cfgetispeed(&now) != speed) return refuse_rate();

  // DTR on; RTS as the options say. A pty has no modem lines and refuses: not an error.
  const int dtr = TIOCM_DTR;
  const int rts = TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &dtr);
  ioctl(fd, params.rts_on ? TIOCMBIS : TIOCMBIC, &rts);

  // What the device held from before the open is never delivered.
  tcflush(fd, TCIFLUSH);

  const int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return fail(errno);
  const int room_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (room_fd < 0) {
    const int error = errno;
    close(stop_fd);
    return fail(error);
  }
  try {
    return std::make_unique<TermiosDevice>(fd, std::move(lock), stop_fd, room_fd, IsPtySlave(fd));
  } catch (const std::bad_alloc&) {
    close(room_fd);
    close(stop_fd);
    lock.Release();
    close(fd);
    FailOutOfMemory(failure);
    return nullptr;
  }
}

std::string DefaultHostDevice(int port) {
  return "/dev/ttyS" + std::to_string(port - 1);
}

bool HostDeviceMissing(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace vni
