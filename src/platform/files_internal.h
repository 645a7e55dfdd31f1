// Shared between the platform's file code (files.cpp, win/files_win.cpp) and the line
// rules common to all (files_text.cpp); not for use above the platform layer.
#pragma once

#include <cstddef>

namespace vni {

class TextReader;
class TextWriter;

// The size of the readers' and writers' buffers.
inline constexpr size_t kBufferSize = 64 * 1024;

// Writes all of `data` to descriptor `fd`; 0 or the program's error number.
int WriteAllFd(int fd, const char* data, size_t n);

// The registry that CloseAllLocalFiles reaches: every reader and writer while open.
void RegisterOpen(TextReader* reader);
void UnregisterOpen(TextReader* reader);
void RegisterOpen(TextWriter* writer);
void UnregisterOpen(TextWriter* writer);

}  // namespace vni
