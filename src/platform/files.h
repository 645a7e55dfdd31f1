// Local files of the control: DOS paths mapped to host paths, text files with the line
// rules of the program, atomic installation of a received program, and the registry that
// lets "close all files" reach every open file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vni {

// "C:\PROGRAMS\O1.NC" -> host path. A drive letter maps to a host directory ($VNI_DRIVE_C
// for C:, default $HOME; other letters $VNI_DRIVE_<L>); backslashes become separators; a
// name without a drive is relative to the working directory. Each component is looked up
// without regard to letter case when the exact name does not exist, as DOS would, and
// then by the name that ListFiles shows (a UTF-8 name in its code page 437 glyphs), so
// that the path leads to the name as it is stored.
std::string MapDosPath(std::string_view dos_path);

// The names of the regular files in a host directory as the screen shows them and the
// keyboard types them (a UTF-8 name whose characters all have code page 437 glyphs in
// those glyphs' bytes, any other as it is stored), sorted byte for byte; none when it
// cannot be read. At most `most` names.
std::vector<std::string> ListFiles(const std::string& host_dir, size_t most = 100000);

// All operations return 0 or the program's error number (ErrorFromErrno).

// What MakeDirectory found or did.
enum class DirectoryMade {
  kThere,    // it was a directory already
  kCreated,  // it was missing and is a directory now
  kFailed,   // it is missing, or something else stands there: `reason` says which
};

// Makes `host_dir` a directory where nothing of that name stands (its parent must be
// there: a drive's directory is never made). On failure `reason` says why in a few plain
// words ("a file of that name is in the way", "no permission to create it in /home").
DirectoryMade MakeDirectory(const std::string& host_dir, std::string& reason);

// Opens for reading and closes again at once.
int TestOpen(const std::string& host_path);
int RemoveFile(const std::string& host_path);

// Reads lines: a line ends at CR, at LF, and at a CR directly followed by LF, which is
// one terminator (DOS, old Macintosh and Unix files alike). The file ends at its last byte
// or its first Ctrl-Z. The last line needs no terminator. Buffered.
class TextReader {
 public:
  TextReader();
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  // The most bytes one piece of a line holds.
  static constexpr size_t kPieceLimit = 64 * 1024;

  int Open(const std::string& host_path);
  // true with the next line; false at the end of the file or on error (*error set, else 0).
  bool ReadLine(std::string& line, int* error);
  // The next piece of the current line, at most kPieceLimit bytes, so that a line of any
  // length is read in bounded memory: true with the piece (empty for an empty line) and
  // `line_ends` set when it is the last piece of its line; false at the end of the file or
  // on a read failure (*error set, else 0).
  bool ReadPiece(std::string& piece, bool& line_ends, int* error);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  // Takes `fd`, just opened, as the file read from now on.
  void Opened(int fd);
  // Makes at least one unread byte available; false at the end of the file or on error.
  bool Fill(int* error);
  int fd_ = -1;
  std::vector<char> buffer_;
  size_t pos_ = 0, len_ = 0;
  bool at_end_ = false;   // end of file or Ctrl-Z seen
  bool skip_lf_ = false;  // the last byte taken was a CR: an LF right after it is its part
  bool in_line_ = false;  // a piece of the current line has been handed out
};

// Writes lines followed by CR LF, buffered.
class TextWriter {
 public:
  TextWriter();
  ~TextWriter();
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;
  int Create(const std::string& host_path);  // an existing file is emptied
  int WriteLine(std::string_view line);      // the bytes, then CR LF
  int Write(std::string_view bytes);         // the bytes alone (a line written in pieces)
  int Close();                               // flushes; reports a late write failure
  bool IsOpen() const { return fd_ >= 0; }

 private:
  // Takes `fd`, just created, as the file written from now on.
  void Opened(int fd);
  int Flush();
  int fd_ = -1;
  int error_ = 0;  // the first write failure, reported again by Close
  std::vector<char> buffer_;
};

// Puts `source_host_path` into directory `dir_host_path` as `name`, atomically: written
// under a temporary name in that directory, flushed to disk, renamed over the old one, so
// the directory holds at every moment the old complete file or the new complete one.
// Afterwards exactly one file of that name in any letter case (or of the name that shows
// as it does) remains there, named `name`. Returns 0 or an error number.
int InstallFile(const std::string& source_host_path, const std::string& dir_host_path,
                const std::string& name);

// Closes every TextReader and TextWriter that is open (the error handlers' "close all
// files"; the line is closed by its owner).
void CloseAllLocalFiles();

}  // namespace vni
