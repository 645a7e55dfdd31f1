// Shared between the platform's file code (files.cpp, win/files_win.cpp) and the line
// rules common to all (files_text.cpp); not for use above the platform layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vni {

class TextReader;
class TextWriter;

// The size of the readers' and writers' buffers.
inline constexpr size_t kBufferSize = 64 * 1024;

// The descriptor calls of the platform (files.cpp, win/files_win.cpp), which the readers
// and writers of files_text.cpp use.
// Writes all of `data` to descriptor `fd`; 0 or the program's error number.
int WriteAllFd(int fd, const char* data, size_t n);
// Reads at most `n` bytes: the count, 0 at the end of the file, or -1 with errno set (an
// interrupted read is made again).
long ReadFd(int fd, char* data, size_t n);
// Closes `fd`: 0, or -1 with errno set.
int CloseFd(int fd);

// A DOS path taken apart, as every platform takes it: where it starts and its names.
struct DosPathParts {
  enum class Start {
    kDrive,     // "C:..." (either letter case), the drive's letter in capitals in `drive`
    kRoot,      // "\..." or "/...": the root of drive C:
    kRelative,  // anything else: the working directory
  };
  Start start = Start::kRelative;
  char drive = 0;
  // The components between the separators (\ and /), empty ones left out: "." and ".."
  // among them, as they stand.
  std::vector<std::string_view> names;
};
DosPathParts SplitDosPath(std::string_view dos_path);

// Letter case as DOS folds it: a to z alone.
inline char FoldAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

inline bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldAscii(x) == FoldAscii(y);
         });
}

// A stored name as the screen shows it and the keyboard types it (files_names.cpp): a
// name in UTF-8 whose every character has a glyph of code page 437 (its upper half, the
// lower one being ASCII) becomes those glyphs' bytes, so that "\xC3\xA9T\xC3\x89.NC"
// (éTÉ.NC on a Linux file system) shows and is typed as "\x82T\x90.NC". Any other name (a
// character without such a glyph, bytes that are no UTF-8) stays as it is, and its bytes
// show as their glyphs.
std::string ShownName(std::string_view stored);
// Whether the stored name `stored` is the one meant by `typed`, a name as the keyboard types
// it or as another machine spells it (the server's UTF-8): the same shown name, without
// regard to the letter case of A to Z.
bool SameShownName(const std::string& stored, const std::string& typed);

// The registry that CloseAllLocalFiles reaches: every reader and writer while open.
void RegisterOpen(TextReader* reader);
void UnregisterOpen(TextReader* reader);
void RegisterOpen(TextWriter* writer);
void UnregisterOpen(TextWriter* writer);

}  // namespace vni
