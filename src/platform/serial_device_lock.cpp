// The serial port's lock: flock on the device and a lock file of the serial tools' kind
// (serial_device_lock.h). POSIX only: the Windows build compiles this file to nothing.
#ifndef _WIN32

#include "platform/serial_device_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vni {

namespace {

// The pid that a lock file holds: ten ASCII characters (digits behind blanks) and a line
// end, as UUCP's tools write it; nullopt for a file that is missing or holds no pid.
std::optional<pid_t> ReadLockPid(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  const char* at = text;
  while (*at == ' ') ++at;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(at, &end, 10);
  if (end == at || errno != 0 || pid <= 0 || pid > INT_MAX) return std::nullopt;
  while (*end == ' ' || *end == '\n') ++end;
  if (*end != '\0') return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool Alive(pid_t pid) {
  return kill(pid, 0) == 0 || errno == EPERM;
}

// Whether process `pid` has the character device `device` open. Where its descriptors
// cannot be looked at (another user's process, no /proc) it is taken to have it open.
bool HasOpen(pid_t pid, dev_t device) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return true;
  bool found = false;
  while (!found) {
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    found = stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == device;
  }
  closedir(d);
  return found;
}

// The process named in `file` while it is alive and has the device open; this process
// itself only when `own_counts`.
std::optional<pid_t> LiveHolder(const std::string& file, dev_t device, bool own_counts) {
  const std::optional<pid_t> pid = ReadLockPid(file);
  if (!pid || (*pid == getpid() && !own_counts)) return std::nullopt;
  if (!Alive(*pid) || !HasOpen(*pid, device)) return std::nullopt;
  return pid;
}

// The process that holds a lock on the file `st` describes, as /proc/locks tells it: the
// flock of another vni, or of a tool that locks the port the same way.
std::optional<pid_t> FlockHolder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:567 0 EOF"; a waiter's line has "->" after
    // the number.
    std::istringstream fields(line);
    std::string number, kind, advisory, access, where;
    long pid = 0;
    if (!(fields >> number >> kind) || kind == "->") continue;
    if (!(fields >> advisory >> access >> pid >> where) || pid <= 0) continue;
    unsigned int major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) != 3) {
      continue;
    }
    if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev) &&
        inode == st.st_ino) {
      return static_cast<pid_t>(pid);
    }
  }
  return std::nullopt;
}

// "minicom, process 1234", with the program's name as /proc gives it (control bytes as
// '?'); "process 1234" where it does not.
std::string Describe(pid_t pid) {
  std::string name;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, name);
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) c = '?';
  }
  const std::string process = "process " + std::to_string(pid);
  return name.empty() ? process : name + ", " + process;
}

// Who holds the device that `st` describes, opened by `path`: the flock's holder, else
// the live process of its lock file.
std::string HolderOf(const std::string& path, const struct stat& st) {
  std::optional<pid_t> pid = FlockHolder(st);
  if (!pid) {
    const std::string dir = PortLock::Directory();
    if (!dir.empty()) pid = LiveHolder(dir + "/" + PortLock::FileName(path), st.st_rdev, true);
  }
  return pid ? Describe(*pid) : std::string();
}

}  // namespace

std::string PortLock::FileName(const std::string& path) {
  std::string device = path;
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    device = resolved;
    std::free(resolved);
  }
  const std::string dev = "/dev/";
  if (device.compare(0, dev.size(), dev) == 0) {
    device.erase(0, dev.size());
  } else if (const size_t slash = device.find_last_of('/'); slash != std::string::npos) {
    device.erase(0, slash + 1);
  }
  for (char& c : device) {
    if (c == '/') c = '_';
  }
  return "LCK.." + device;
}

std::string PortLock::Directory() {
  const char* chosen = std::getenv("VNI_LOCK_DIR");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  for (const char* dir : {"/var/lock", "/run/lock"}) {
    struct stat st {};
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return std::string();
}

bool PortLock::Take(int fd, const std::string& path, std::string* holder) {
  Release();
  holder->clear();
  struct stat st {};
  if (fstat(fd, &st) != 0) return true;  // nothing to lock by
  // Another vni (or a tool that locks the same way) holds the device: root or not, the
  // flock says so at once. A device without flock is left to the lock file.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    *holder = HolderOf(path, st);
    return false;
  }
  const std::string dir = Directory();
  if (dir.empty()) return true;
  const std::string file = dir + "/" + FileName(path);

  // Written whole under a name of its own, then linked to the lock's name, so that no one
  // ever reads a lock file half written.
  std::string temporary = dir + "/LTMP.XXXXXX";
  const int out = mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    // A directory that cannot be written: the flock alone, unless the lock file there
    // names a program that holds the port.
    if (const auto pid = LiveHolder(file, st.st_rdev, false)) {
      *holder = Describe(*pid);
      return false;
    }
    return true;
  }
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
  const bool written =
      write(out, text, static_cast<size_t>(length)) == length && fchmod(out, 0644) == 0;
  close(out);
  bool taken = true;
  for (int attempt = 0; written && attempt < 3; ++attempt) {
    if (link(temporary.c_str(), file.c_str()) == 0) {
      file_ = file;
      break;
    }
    if (errno != EEXIST) break;  // a file system without links: the flock alone
    if (const auto pid = LiveHolder(file, st.st_rdev, false)) {
      *holder = Describe(*pid);
      taken = false;
      break;
    }
    // Stale: its process is gone, or has the device open no more (its pid now names
    // another program). Another user's lock in a sticky directory stays: the flock alone.
    if (unlink(file.c_str()) != 0 && errno != ENOENT) break;
  }
  unlink(temporary.c_str());
  return taken;
}

void PortLock::Release() {
  if (file_.empty()) return;
  if (ReadLockPid(file_) == getpid()) unlink(file_.c_str());
  file_.clear();
}

std::string PortHolder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::string();
  return HolderOf(path, st);
}

}  // namespace vni

#endif  // _WIN32
