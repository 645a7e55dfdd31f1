// The hold of a serial port that binds every program, root included (TIOCEXCL binds only
// programs without CAP_SYS_ADMIN): flock on the device's descriptor, and a lock file
// beside it as serial tools keep one, /var/lock/LCK..ttyUSB0 holding the owner's pid in
// ten ASCII characters and a line end. A lock file whose process is gone, or no longer has
// the device open, is stale and taken over. Where no lock directory can be written, flock
// alone keeps other copies of vni out. POSIX only (serial_device.cpp); a COM port on
// Windows is exclusive by its open.
#pragma once

#include <string>
#include <utility>

namespace vni {

class PortLock {
 public:
  PortLock() = default;
  ~PortLock() { Release(); }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  PortLock(PortLock&& other) noexcept : file_(std::move(other.file_)) { other.file_.clear(); }

  // Takes the port for `fd`, just opened on `path`, before anything about the line is
  // changed. False when another program holds it: `holder` then says who ("minicom,
  // process 1234", "process 1234"), or is empty when that cannot be told.
  bool Take(int fd, const std::string& path, std::string* holder);
  // Removes the lock file, while it still names this process. The flock ends with the
  // descriptor's close (and with the process, however it ends).
  void Release();

  // The lock file's name for the device at `path`: "LCK.." and the device's name under
  // /dev, with '/' as '_' (/dev/ttyUSB0 -> LCK..ttyUSB0, /dev/pts/3 -> LCK..pts_3), after
  // its links are followed (a /dev/serial/by-id/ name locks the device it names).
  static std::string FileName(const std::string& path);
  // The directory of lock files: $VNI_LOCK_DIR when set, else the first of /var/lock and
  // /run/lock that exists; empty when none does.
  static std::string Directory();

 private:
  std::string file_;  // the lock file this process wrote; empty when it holds none
};

// Who holds the device at `path` open under a lock, for a port found busy: as Take's
// `holder`; empty when no lock says.
std::string PortHolder(const std::string& path);

}  // namespace vni
