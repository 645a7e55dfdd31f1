// What the local files do the same on every platform: the way a DOS path is taken apart,
// TextReader and TextWriter over their buffers with the line rules, and the registry of
// open files behind "close all files". Opening the files and the descriptor calls are the
// platform's (files.cpp, win/files_win.cpp).
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/files_internal.h"

namespace vni {
namespace {

// Every open reader and writer, so that "close all files" can reach them.
std::mutex registry_mutex;
std::set<TextReader*>& Readers() {
  static std::set<TextReader*> readers;
  return readers;
}
std::set<TextWriter*>& Writers() {
  static std::set<TextWriter*> writers;
  return writers;
}

}  // namespace

void RegisterOpen(TextReader* reader) {
  std::lock_guard lock(registry_mutex);
  Readers().insert(reader);
}
void UnregisterOpen(TextReader* reader) {
  std::lock_guard lock(registry_mutex);
  Readers().erase(reader);
}
void RegisterOpen(TextWriter* writer) {
  std::lock_guard lock(registry_mutex);
  Writers().insert(writer);
}
void UnregisterOpen(TextWriter* writer) {
  std::lock_guard lock(registry_mutex);
  Writers().erase(writer);
}

DosPathParts SplitDosPath(std::string_view dos_path) {
  DosPathParts parts;
  std::string_view rest = dos_path;
  const bool has_drive = rest.size() >= 2 && rest[1] == ':' &&
                         ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
  if (has_drive) {
    parts.start = DosPathParts::Start::kDrive;
    parts.drive = FoldAscii(rest[0]);
    rest.remove_prefix(2);
  } else if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) {
    parts.start = DosPathParts::Start::kRoot;
  }
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    const std::string_view name = rest.substr(i, j - i);
    i = j + 1;
    if (!name.empty()) parts.names.push_back(name);
  }
  return parts;
}

// ---- TextReader ----

TextReader::TextReader() = default;
TextReader::~TextReader() {
  Close();
}

void TextReader::Opened(int fd) {
  fd_ = fd;
  buffer_.resize(kBufferSize);
  pos_ = len_ = 0;
  at_end_ = skip_lf_ = in_line_ = false;
  RegisterOpen(this);
}

bool TextReader::Fill(int* error) {
  if (pos_ < len_) return true;
  if (at_end_ || fd_ < 0) return false;
  const long n = ReadFd(fd_, buffer_.data(), buffer_.size());
  if (n < 0) {
    *error = ErrorFromErrno(errno);
    at_end_ = true;
    return false;
  }
  pos_ = 0;
  len_ = static_cast<size_t>(n);
  if (n == 0) at_end_ = true;
  return n > 0;
}

void TextReader::Close() {
  if (fd_ < 0) return;
  CloseFd(fd_);
  fd_ = -1;
  UnregisterOpen(this);
}

bool TextReader::ReadPiece(std::string& piece, bool& line_ends, int* error) {
  *error = 0;
  piece.clear();
  line_ends = false;
  for (;;) {
    if (!Fill(error)) {
      if (*error != 0) return false;
      // The end of the file ends a line that has begun; it starts none.
      if (!in_line_) return false;
      in_line_ = false;
      line_ends = true;
      return true;
    }
    if (skip_lf_) {
      skip_lf_ = false;
      if (buffer_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    const char* start = buffer_.data() + pos_;
    const size_t avail = len_ - pos_;
    size_t i = 0;
    while (i < avail && start[i] != '\r' && start[i] != '\n' && start[i] != '\x1a') ++i;
    piece.assign(start, i);
    pos_ += i;
    if (i < avail && start[i] != '\x1a') {
      // CR or LF ends the line; an LF right after a CR belongs to it.
      skip_lf_ = start[i] == '\r';
      ++pos_;
      in_line_ = false;
      line_ends = true;
      return true;
    }
    if (i < avail) {
      // Ctrl-Z ends the file. A line cut by it is still a line; nothing after a line end
      // is a line of its own.
      at_end_ = true;
      pos_ = len_ = 0;
      if (i == 0 && !in_line_) return false;
      in_line_ = false;
      line_ends = true;
      return true;
    }
    if (i == 0) continue;  // the buffer ran out right at the start of a piece
    in_line_ = true;
    return true;
  }
}

bool TextReader::ReadLine(std::string& line, int* error) {
  line.clear();
  std::string piece;
  bool line_ends = false;
  while (ReadPiece(piece, line_ends, error)) {
    line += piece;
    if (line_ends) return true;
  }
  return false;
}

// ---- TextWriter ----

TextWriter::TextWriter() = default;
TextWriter::~TextWriter() {
  Close();
}

void TextWriter::Opened(int fd) {
  fd_ = fd;
  error_ = 0;
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  RegisterOpen(this);
}

int TextWriter::Close() {
  if (fd_ < 0) return 0;
  int result = Flush();
  if (CloseFd(fd_) != 0 && result == 0) result = ErrorFromErrno(errno);
  fd_ = -1;
  UnregisterOpen(this);
  return result;
}

int TextWriter::Flush() {
  if (error_ == 0 && !buffer_.empty()) error_ = WriteAllFd(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  return error_;
}

int TextWriter::WriteLine(std::string_view line) {
  if (fd_ < 0) return err::kBadFileNumber;
  if (error_ != 0) return error_;
  if (buffer_.size() + line.size() + 2 > kBufferSize) {
    if (int e = Flush(); e != 0) return e;
    if (line.size() + 2 > kBufferSize) {  // a line longer than the buffer goes straight out
      if (int e = WriteAllFd(fd_, line.data(), line.size()); e != 0) return error_ = e;
      return error_ = WriteAllFd(fd_, "\r\n", 2);
    }
  }
  buffer_.insert(buffer_.end(), line.begin(), line.end());
  buffer_.push_back('\r');
  buffer_.push_back('\n');
  return 0;
}

int TextWriter::Write(std::string_view bytes) {
  if (fd_ < 0) return err::kBadFileNumber;
  if (error_ != 0) return error_;
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (int e = Flush(); e != 0) return e;
    if (bytes.size() > kBufferSize) return error_ = WriteAllFd(fd_, bytes.data(), bytes.size());
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return 0;
}

void CloseAllLocalFiles() {
  std::vector<TextReader*> readers;
  std::vector<TextWriter*> writers;
  {
    std::lock_guard lock(registry_mutex);
    readers.assign(Readers().begin(), Readers().end());
    writers.assign(Writers().begin(), Writers().end());
  }
  for (auto* r : readers) r->Close();
  for (auto* w : writers) w->Close();
}

}  // namespace vni
