#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/errors.h"
#include "platform/files_internal.h"

namespace vni {
namespace {

// Follows symbolic links, and counts every stat failure as absence, a directory that may not be
// searched included.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can always be passed to
// stat.
std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The program's number for a failed open of `path` with errno `e`.
int OpenError(const std::string& path, int e) {
  // The parent is looked up only for ENOENT: "d/x" gives 76 when d is missing and 53 when only x
  // is. The errno comes in as a value because the stat made here may change it.
  return ErrorFromErrno(e, e == ENOENT && !Exists(Parent(path)));
}

// The names in `dir` that `name` stands for: those equal to it without regard to letter
// case, sorted, then those that show as it does (a UTF-8 name typed in its code page 437
// glyphs, or spelled in UTF-8 for one stored in those bytes), sorted.
std::vector<std::string> NameVariants(const std::string& dir, const std::string& name) {
  std::vector<std::string> same_case, same_shown;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return same_case;
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (SameIgnoringCase(entry, name)) {
      same_case.push_back(entry);
    } else if (SameShownName(entry, name)) {
      same_shown.push_back(entry);
    }
  }
  ::closedir(d);
  std::sort(same_case.begin(), same_case.end());
  std::sort(same_shown.begin(), same_shown.end());
  same_case.insert(same_case.end(), same_shown.begin(), same_shown.end());
  return same_case;
}

}  // namespace

// Writes all of `data` to `fd`; 0 or the error number.
int WriteAllFd(int fd, const char* data, size_t n) {
  while (n > 0) {
    // write may take only part of the data, so the loop advances by what was taken and goes on
    // with the rest.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

long ReadFd(int fd, char* data, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, data, n);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

int CloseFd(int fd) {
  return ::close(fd);
}

std::string MapDosPath(std::string_view dos_path) {
  const DosPathParts parts = SplitDosPath(dos_path);
  std::string base;
  switch (parts.start) {
    case DosPathParts::Start::kDrive: {
      const char letter = parts.drive;
      std::string var = std::string("VNI_DRIVE_") + letter;
      const char* dir = std::getenv(var.c_str());
      if (dir == nullptr && letter == 'C') dir = std::getenv("HOME");
      // A drive with no host directory maps to a path that does not exist.
      base = dir != nullptr ? dir : std::string("/nonexistent-drive-") + letter;
      break;
    }
    case DosPathParts::Start::kRoot: {
      const char* dir = std::getenv("VNI_DRIVE_C");
      if (dir == nullptr) dir = std::getenv("HOME");
      base = dir != nullptr ? dir : "/";
      break;
    }
    case DosPathParts::Start::kRelative:
      base = ".";
      break;
  }
  // Components, looked up without regard to letter case, and by the name the screen shows,
  // when the exact name is missing.
  std::string path = base;
  for (const std::string_view name : parts.names) {
    const std::string part(name);
    std::string exact = path + "/" + part;
    if (part != "." && part != ".." && !Exists(exact)) {
      auto variants = NameVariants(path, part);
      if (!variants.empty()) exact = path + "/" + variants.front();
    }
    path = exact;
  }
  if (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
  return path;
}

std::vector<std::string> ListFiles(const std::string& host_dir, size_t most) {
  std::vector<std::string> names;
  DIR* d = ::opendir(host_dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (names.size() >= most) break;
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    if (::stat((host_dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(ShownName(name));
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

DirectoryMade MakeDirectory(const std::string& host_dir, std::string& reason) {
  auto is_directory = [&] {
    struct stat st {};
    return ::stat(host_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (is_directory()) return DirectoryMade::kThere;
  if (::mkdir(host_dir.c_str(), 0777) == 0) return DirectoryMade::kCreated;
  const int e = errno;
  // Made meanwhile by someone else: as good as made.
  if (e == EEXIST && is_directory()) return DirectoryMade::kThere;
  const std::string parent = Parent(host_dir);
  switch (e) {
    case EEXIST:
      reason = "a file of that name is in the way";
      break;
    case EACCES:
    case EPERM:
      reason = "no permission to create it in " + parent;
      break;
    case ENOENT:
      reason = parent + " does not exist";
      break;
    case ENOTDIR:
      reason = "a part of its path is a file, not a directory";
      break;
    case EROFS:
      reason = parent + " is on a read-only disk";
      break;
    case ENOSPC:
    case EDQUOT:
      reason = "the disk is full";
      break;
    default:
      reason = std::strerror(e);
      break;
  }
  return DirectoryMade::kFailed;
}

int TestOpen(const std::string& host_path) {
  int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OpenError(host_path, errno);
  struct stat st {};
  int result = 0;
  // Opening a directory read-only succeeds, so it takes fstat to tell it from a file.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) result = err::kPathAccessError;
  ::close(fd);
  return result;
}

int RemoveFile(const std::string& host_path) {
  if (::unlink(host_path.c_str()) != 0) return OpenError(host_path, errno);
  return 0;
}

// ---- TextReader ----

int TextReader::Open(const std::string& host_path) {
  Close();
  int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OpenError(host_path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return err::kPathAccessError;
  }
  Opened(fd);
  return 0;
}

// ---- TextWriter ----

int TextWriter::Create(const std::string& host_path) {
  Close();
  // A file-size limit must come back as an error of the write, not kill the program.
  static std::once_flag ignore_xfsz;
  std::call_once(ignore_xfsz, [] { ::signal(SIGXFSZ, SIG_IGN); });
  int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return OpenError(host_path, errno);
  Opened(fd);
  return 0;
}

// ---- InstallFile ----

int InstallFile(const std::string& source_host_path, const std::string& dir_host_path,
                const std::string& name) {
  int in = ::open(source_host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return OpenError(source_host_path, errno);
  std::string tmpl = dir_host_path + "/.vni-install-XXXXXX";
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    int e = OpenError(tmpl, errno);
    ::close(in);
    return e;
  }
  auto fail = [&](int e) {
    ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(tmpl.c_str());
    return e;
  };
  std::vector<char> buf(kBufferSize);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorFromErrno(errno));
    if (n == 0) break;
    if (int e = WriteAllFd(out, buf.data(), static_cast<size_t>(n)); e != 0) return fail(e);
  }
  std::vector<std::string> variants = NameVariants(dir_host_path, name);
  // The new program takes the permissions of the one it replaces, else the usual ones.
  mode_t mode = 0666;
  {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
    struct stat st {};
    std::string old = dir_host_path + "/" + (variants.empty() ? name : variants.front());
    if (::stat(old.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  if (::fchmod(out, mode) != 0 || ::fsync(out) != 0) return fail(ErrorFromErrno(errno));
  if (::close(out) != 0) {
    out = -1;
    return fail(ErrorFromErrno(errno));
  }
  out = -1;
  ::close(in);
  in = -1;

  std::string target = dir_host_path + "/" + name;
  bool exact_exists = std::find(variants.begin(), variants.end(), name) != variants.end();
  if (exact_exists || variants.empty()) {
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
      int e = ErrorFromErrno(errno);
      ::unlink(tmpl.c_str());
      return e;
    }
  } else {
    // The old program has another letter case (or is the same shown name in other bytes):
    // replace it in place, then give it the server's spelling, so that exactly one program of that
    // name stands there throughout.
    std::string old = dir_host_path + "/" + variants.front();
    if (::rename(tmpl.c_str(), old.c_str()) != 0 || ::rename(old.c_str(), target.c_str()) != 0) {
      int e = ErrorFromErrno(errno);
      ::unlink(tmpl.c_str());
      return e;
    }
  }
  for (const auto& v : NameVariants(dir_host_path, name)) {
    if (v != name) ::unlink((dir_host_path + "/" + v).c_str());
  }
  int dfd = ::open(dir_host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

}  // namespace vni
