// What the local files do the same on every platform: the line rules of TextReader and
// TextWriter over their buffers, and the registry of open files behind "close all files".
// Opening, reading, writing and closing the descriptors are the platform's (files.cpp,
// win/files_win.cpp).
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
