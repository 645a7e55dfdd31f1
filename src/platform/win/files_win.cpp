// Local files on Windows: C:\PROGRAMS is the real directory (VNI_DRIVE_<L> still names
// another one for a drive), files are opened in binary mode through the C runtime's
// descriptors, names are looked up as the file system does (without regard to letter
// case) and spelt in a path as they are stored, and a received program is installed with
// MoveFileExW. Host paths are written with '/', which Windows takes as it takes '\', as
// on every platform of the program: the layers above find a file's name after the last
// '/'.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/win/text_win.h"

namespace vni {
namespace {

std::string Narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string narrow(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

DWORD Attributes(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str());
}

bool Exists(const std::string& path) {
  return Attributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The program's number for a failed open of `path` with errno `e`.
int OpenError(const std::string& path, int e) {
  if (e == EACCES && IsDirectory(path)) return err::kPathAccessError;
  return ErrorFromErrno(e, e == ENOENT && !Exists(Parent(path)));
}

int Win32Error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return err::kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return err::kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return err::kTooManyFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return err::kPermissionDenied;
    case ERROR_NOT_READY:
      return err::kDiskNotReady;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return err::kDiskFull;
    case ERROR_CRC:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
      return err::kDiskMediaError;
    default:
      return err::kDeviceIo;
  }
}

int OpenFd(const std::string& path, int flags) {
  return _wopen(Widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// The names of the entries of `dir` (files only when `files_only`), in directory order.
template <typename Take>
void EachEntry(const std::string& dir, bool files_only, Take take) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(Widen(dir + "/*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (files_only && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::string name = Narrow(found.cFileName);
    if (name.empty() || name == "." || name == "..") continue;
    if (!take(name)) break;
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// The name under which directory `dir` (ending in '/') stores the entry that `name` finds:
// the file system finds it whatever the letter case typed, and the path then spells it as
// stored, as on every platform, so that a send names the server's program as the local
// file is named. `name` itself when there is no such entry, and for "." and ".." and
// anything the search would take as a pattern; also when the stored name has a character
// that the code page cannot spell (the typed name still finds the file).
std::string StoredName(const std::string& dir, std::string_view name) {
  std::string typed(name);
  if (name == "." || name == ".." || name.find_first_of("*?") != std::string_view::npos) {
    return typed;
  }
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(Widen(dir + typed).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return typed;
  FindClose(search);
  const std::string stored = Narrow(found.cFileName);
  if (stored.empty() || Widen(stored) != found.cFileName) return typed;
  return stored;
}

}  // namespace

int WriteAllFd(int fd, const char* data, size_t n) {
  while (n > 0) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, 1u << 20));
    const int w = _write(fd, data, chunk);
    if (w < 0) return ErrorFromErrno(errno);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

long ReadFd(int fd, char* data, size_t n) {
  return _read(fd, data, static_cast<unsigned>(std::min<size_t>(n, 1u << 20)));
}

int CloseFd(int fd) {
  return _close(fd);
}

std::string MapDosPath(std::string_view dos_path) {
  const DosPathParts parts = SplitDosPath(dos_path);
  std::string base;
  switch (parts.start) {
    case DosPathParts::Start::kDrive: {
      const char letter = parts.drive;
      const std::string var = std::string("VNI_DRIVE_") + letter;
      const char* dir = std::getenv(var.c_str());
      // Without a directory named for it, the drive is the PC's own.
      base = dir != nullptr && *dir != '\0' ? dir : std::string(1, letter) + ":";
      break;
    }
    case DosPathParts::Start::kRoot: {
      const char* dir = std::getenv("VNI_DRIVE_C");
      base = dir != nullptr && *dir != '\0' ? dir : "C:";
      break;
    }
    case DosPathParts::Start::kRelative:
      base = ".";
      break;
  }
  std::replace(base.begin(), base.end(), '\\', '/');
  while (!base.empty() && base.back() == '/' && !(base.size() == 3 && base[1] == ':')) {
    base.pop_back();
  }
  std::string path = base;
  for (const std::string_view name : parts.names) {
    if (path.empty() || path.back() != '/') path += '/';
    path += StoredName(path, name);
  }
  if (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
  return path;
}

std::vector<std::string> ListFiles(const std::string& host_dir, size_t most) {
  std::vector<std::string> names;
  EachEntry(host_dir, true, [&](const std::string& name) {
    if (names.size() >= most) return false;
    if (name[0] != '.') names.push_back(name);
    return true;
  });
  std::sort(names.begin(), names.end());
  return names;
}

DirectoryMade MakeDirectory(const std::string& host_dir, std::string& reason) {
  if (IsDirectory(host_dir)) return DirectoryMade::kThere;
  if (CreateDirectoryW(Widen(host_dir).c_str(), nullptr)) return DirectoryMade::kCreated;
  const DWORD error = GetLastError();
  // Made meanwhile by someone else: as good as made.
  if (error == ERROR_ALREADY_EXISTS && IsDirectory(host_dir)) return DirectoryMade::kThere;
  const std::string parent = Parent(host_dir);
  switch (error) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      reason = "a file of that name is in the way";
      break;
    case ERROR_ACCESS_DENIED:
      reason = "no permission to create it in " + parent;
      break;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
      reason = parent + " does not exist";
      break;
    case ERROR_WRITE_PROTECT:
      reason = parent + " is on a write-protected disk";
      break;
    case ERROR_NOT_READY:
      reason = "the drive is not ready";
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      reason = "the disk is full";
      break;
    default:
      reason = "Windows error " + std::to_string(error);
      break;
  }
  return DirectoryMade::kFailed;
}

int TestOpen(const std::string& host_path) {
  if (IsDirectory(host_path)) return err::kPathAccessError;
  const int fd = OpenFd(host_path, _O_RDONLY);
  if (fd < 0) return OpenError(host_path, errno);
  _close(fd);
  return 0;
}

int RemoveFile(const std::string& host_path) {
  if (!DeleteFileW(Widen(host_path).c_str())) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND && !Exists(Parent(host_path))) return err::kPathNotFound;
    return Win32Error(error);
  }
  return 0;
}

// ---- TextReader ----

int TextReader::Open(const std::string& host_path) {
  Close();
  if (IsDirectory(host_path)) return err::kPathAccessError;
  const int fd = OpenFd(host_path, _O_RDONLY);
  if (fd < 0) return OpenError(host_path, errno);
  Opened(fd);
  return 0;
}

// ---- TextWriter ----

int TextWriter::Create(const std::string& host_path) {
  Close();
  const int fd = OpenFd(host_path, _O_WRONLY | _O_CREAT | _O_TRUNC);
  if (fd < 0) return OpenError(host_path, errno);
  Opened(fd);
  return 0;
}

// ---- InstallFile ----

int InstallFile(const std::string& source_host_path, const std::string& dir_host_path,
                const std::string& name) {
  const int in = OpenFd(source_host_path, _O_RDONLY);
  if (in < 0) return OpenError(source_host_path, errno);
  // A temporary name in the target directory, so that the rename stays on its volume.
  std::string temporary;
  int out = -1;
  for (unsigned attempt = 0; attempt < 100 && out < 0; ++attempt) {
    temporary = dir_host_path + "/.vni-install-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(attempt);
    out = OpenFd(temporary, _O_WRONLY | _O_CREAT | _O_EXCL);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    const int e = OpenError(temporary, errno);
    _close(in);
    return e;
  }
  auto fail = [&](int e) {
    _close(in);
    if (out >= 0) _close(out);
    DeleteFileW(Widen(temporary).c_str());
    return e;
  };
  std::vector<char> buf(kBufferSize);
  for (;;) {
    const int n = _read(in, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) return fail(ErrorFromErrno(errno));
    if (n == 0) break;
    if (int e = WriteAllFd(out, buf.data(), static_cast<size_t>(n)); e != 0) return fail(e);
  }
  if (_commit(out) != 0) return fail(ErrorFromErrno(errno));
  if (_close(out) != 0) {
    out = -1;
    return fail(ErrorFromErrno(errno));
  }
  out = -1;
  _close(in);

  // The file system finds the old program in any letter case; replacing it and then
  // renaming it gives it the server's spelling, one program of that name throughout.
  std::string old;
  EachEntry(dir_host_path, true, [&](const std::string& entry) {
    if (!SameIgnoringCase(entry, name)) return true;
    old = entry;
    return false;
  });
  const std::string target = dir_host_path + "/" + name;
  const std::string replaced = old.empty() ? target : dir_host_path + "/" + old;
  if (!MoveFileExW(Widen(temporary).c_str(), Widen(replaced).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const int e = Win32Error(GetLastError());
    DeleteFileW(Widen(temporary).c_str());
    return e;
  }
  if (!old.empty() && old != name &&
      !MoveFileExW(Widen(replaced).c_str(), Widen(target).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Win32Error(GetLastError());
  }
  return 0;
}

}  // namespace vni
