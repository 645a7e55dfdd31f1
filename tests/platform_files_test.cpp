#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/files_internal.h"

namespace fs = std::filesystem;

namespace vni {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vni-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Lines(const std::string& bytes) {
    TextReader r;
    EXPECT_EQ(r.Open(Write("in.txt", bytes)), 0);
    std::vector<std::string> lines;
    std::string line;
    int error = 0;
    while (r.ReadLine(line, &error)) lines.push_back(line);
    EXPECT_EQ(error, 0);
    return lines;
  }

  fs::path dir_;
};

// C:\PROGRAMS made where it is missing: what stands there decides, and a failure says why
// in words; nothing that stands there is changed.
TEST_F(FilesTest, MakeDirectoryMakesOnlyWhatIsMissingAndSaysWhyNot) {
  struct Case {
    const char* what;
    const char* path;  // under the test's directory
    DirectoryMade made;
    std::string reason;
  };
  fs::create_directory(dir_ / "there");
  Write("file", "G0\r\n");
  const Case cases[] = {
      {"missing", "new", DirectoryMade::kCreated, ""},
      {"a directory already", "there", DirectoryMade::kThere, ""},
      {"a file in the way", "file", DirectoryMade::kFailed, "a file of that name is in the way"},
      {"its parent missing", "none/PROGRAMS", DirectoryMade::kFailed,
       (dir_ / "none").string() + " does not exist"},
      {"under a file", "file/PROGRAMS", DirectoryMade::kFailed,
       "a part of its path is a file, not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reason;
    EXPECT_EQ(MakeDirectory((dir_ / c.path).string(), reason), c.made);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(fs::is_directory(dir_ / c.path), c.made != DirectoryMade::kFailed);
  }
  EXPECT_EQ(Read(dir_ / "file"), "G0\r\n");
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(FilesTest, ReaderFollowsTheLocalLineRules) {
  using L = std::vector<std::string>;
  struct Case {
    std::string bytes;
    L lines;
  } cases[] = {
      {"", {}},
      {"A", {"A"}},
      {"A\r\nB\r\n", {"A", "B"}},
      {"A\rB\r", {"A", "B"}},
      {"A\r\nB", {"A", "B"}},  // the last line needs no terminator
      {"A\nB\n", {"A", "B"}},  // LF alone, as a Unix file has it
      {"A\nB", {"A", "B"}},
      {"A\nB\r\nC\rD", {"A", "B", "C", "D"}},  // all three in one file
      {"A\n\nB\n", {"A", "", "B"}},            // an empty line between LFs
      {"A\r\n\nB", {"A", "", "B"}},            // CR LF, then LF: two ends
      {"A\n\rB", {"A", "", "B"}},              // LF, then CR: two ends
      {"\n", {""}},
      {"A\n\x1a"
       "B\n",
       {"A"}},                           // Ctrl-Z after an LF
      {"\r\n\r\nA\r\n", {"", "", "A"}},  // empty lines are lines
      {"A\r\n\x1a"
       "B\r\n",
       {"A"}},  // nothing after a Ctrl-Z is read
      {"\x1a"
       "A\r\n",
       {}},  // a first byte Ctrl-Z: an empty file
      {"A\x1a"
       "B",
       {"A"}},                 // a line cut by Ctrl-Z is still a line
      {"A\r\r\n", {"A", ""}},  // CR, then CR LF
      {std::string("a\0b\tc\xff\r\n", 8), {std::string("a\0b\tc\xff", 6)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(c.bytes), c.lines) << "bytes: " << c.bytes;
  }
}

TEST_F(FilesTest, ReaderKeepsCrLfPairsThatStraddleItsBuffer) {
  // A CR as the last byte of one buffer fill and its LF as the first of the next.
  std::string first(64 * 1024 - 1, 'x');
  auto lines = Lines(first + "\r\nY\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], first);
  EXPECT_EQ(lines[1], "Y");
  // An LF as the first byte of a fill after a line that filled the buffer ends only it.
  std::string full(64 * 1024, 'x');
  EXPECT_EQ(Lines(full + "\n\nY\n"), (std::vector<std::string>{full, "", "Y"}));
}

// The lines of a file by the control's rules, written out plainly: the first Ctrl-Z ends
// the file, CR LF, CR and LF each end a line, the last line needs no end.
std::vector<std::string> RuleLines(std::string bytes) {
  bytes = bytes.substr(0, bytes.find('\x1a'));
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') {
      line += bytes[i];
      continue;
    }
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST_F(FilesTest, ReaderSplitsLinesAlikeWhereverItsBufferEnds) {
  // Each file's bytes behind a long first line, so that the end of the reader's first
  // fill of 64 KB falls at every place among them in turn: before, inside and after each
  // line end of CR, CR LF and LF files and of files that mix them.
  const std::string samples[] = {
      "A\rB\r\rC\r",                      // CR alone
      "A\r\nB\r\n\r\nC\r\n",              // CR LF
      "A\nB\n\nC",                        // LF alone, the last line without an end
      "\nA\n\n",                          // LF first and last
      "A\r\nB\nC\rD\n\r\nE\r\r\nF\n\rG",  // all three, and each after another
      "A\r\n\x1a"
      "B\nC",  // Ctrl-Z after a line end
      "A\nB\x1a"
      "C\n",  // Ctrl-Z in a line
  };
  constexpr size_t kFill = 64 * 1024;
  for (const std::string& sample : samples) {
    for (size_t at = 0; at <= sample.size(); ++at) {
      const std::string bytes = std::string(kFill - at, 'x') + sample;
      const std::vector<std::string> expected = RuleLines(bytes);
      ASSERT_EQ(expected.front().substr(0, kFill - at), std::string(kFill - at, 'x'));
      EXPECT_EQ(Lines(bytes), expected)
          << "the fill ends " << at << " bytes into " << ::testing::PrintToString(sample);
    }
  }
}

TEST_F(FilesTest, WriterEndsEveryLineWithCrLf) {
  std::string p = (dir_ / "out.txt").string();
  TextWriter w;
  ASSERT_EQ(w.Create(p), 0);
  EXPECT_EQ(w.WriteLine("G0 X1"), 0);
  EXPECT_EQ(w.WriteLine(""), 0);
  EXPECT_EQ(w.WriteLine(std::string(100000, 'z')), 0);  // longer than the buffer
  EXPECT_EQ(w.WriteLine("M30"), 0);
  EXPECT_EQ(w.Close(), 0);
  EXPECT_EQ(Read(p), "G0 X1\r\n\r\n" + std::string(100000, 'z') + "\r\nM30\r\n");
}

TEST_F(FilesTest, WriterReportsAFullDiskAs61) {
  // A file-size limit stands in for a full disk; run it in a child so the limit stays there.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    TextWriter w;
    if (w.Create((dir_ / "big.txt").string()) != 0) _exit(2);
    int e = 0;
    for (int i = 0; i < 1000 && e == 0; ++i) e = w.WriteLine(std::string(100, 'x'));
    int c = w.Close();
    _exit(e == err::kDiskFull && c == err::kDiskFull ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FilesTest, OpenFailuresMapToTheProgramsNumbers) {
  fs::create_directories(dir_ / "sub");
  EXPECT_EQ(TestOpen((dir_ / "missing").string()), err::kFileNotFound);
  EXPECT_EQ(TestOpen((dir_ / "nodir" / "missing").string()), err::kPathNotFound);
  EXPECT_EQ(TestOpen((dir_ / "sub").string()), err::kPathAccessError);  // a directory
  TextReader r;
  EXPECT_EQ(r.Open((dir_ / "sub").string()), err::kPathAccessError);
  EXPECT_EQ(TestOpen(Write("there", "x")), 0);
}

TEST(ErrorFromErrno, MapsOsFailures) {
  struct {
    int e;
    bool parent_missing;
    int number;
  } cases[] = {{ENOENT, false, 53}, {ENOENT, true, 76},  {ENOTDIR, false, 76}, {EMFILE, false, 67},
               {ENFILE, false, 67}, {EACCES, false, 70}, {EPERM, false, 70},   {EROFS, false, 70},
               {ENODEV, false, 68}, {ENXIO, false, 68},  {EIO, false, 72},     {ENOSPC, false, 61},
               {EISDIR, false, 75}, {EBADMSG, false, 57}};
  for (const auto& c : cases) EXPECT_EQ(ErrorFromErrno(c.e, c.parent_missing), c.number) << c.e;
}

TEST_F(FilesTest, DosPathsMapToTheDriveDirectoryWhateverTheLetterCase) {
  fs::create_directories(dir_ / "Programs");
  Write("Programs/o1234.nc", "x");
  setenv("VNI_DRIVE_C", dir_.c_str(), 1);
  EXPECT_EQ(MapDosPath("C:\\PROGRAMS\\O1234.NC"), (dir_ / "Programs" / "o1234.nc").string());
  EXPECT_EQ(MapDosPath("c:\\programs\\o1234.nc"), (dir_ / "Programs" / "o1234.nc").string());
  // A name that does not exist keeps its spelling, in the directory that does.
  EXPECT_EQ(MapDosPath("C:\\PROGRAMS\\NEW.NC"), (dir_ / "Programs" / "NEW.NC").string());
  // Without a drive a name is relative to the working directory.
  EXPECT_EQ(MapDosPath("finames.txt"), "finames.txt");
}

// How a DOS path is taken apart is the same on Linux and Windows (the Windows build maps
// the parts to its own drives): the start, the drive letter, and the names.
TEST(DosPathTest, SplitsIntoItsStartAndNames) {
  using Start = DosPathParts::Start;
  using Names = std::vector<std::string_view>;
  struct Case {
    std::string_view path;
    Start start;
    char drive;
    Names names;
  } cases[] = {
      {"C:\\PROGRAMS\\O1.NC", Start::kDrive, 'C', {"PROGRAMS", "O1.NC"}},
      {"d:/cnc//x\\", Start::kDrive, 'D', {"cnc", "x"}},  // either separator; no empty names
      {"C:", Start::kDrive, 'C', {}},
      {"z:O1.NC", Start::kDrive, 'Z', {"O1.NC"}},
      {"\\PROGRAMS\\", Start::kRoot, 0, {"PROGRAMS"}},
      {"/x", Start::kRoot, 0, {"x"}},
      {"finames.txt", Start::kRelative, 0, {"finames.txt"}},
      {"..\\.\\A", Start::kRelative, 0, {"..", ".", "A"}},
      {"1:\\x", Start::kRelative, 0, {"1:", "x"}},  // no drive letter
      {":", Start::kRelative, 0, {":"}},
      {"", Start::kRelative, 0, {}},
  };
  for (const Case& c : cases) {
    const DosPathParts parts = SplitDosPath(c.path);
    EXPECT_EQ(parts.start, c.start) << c.path;
    if (c.start == Start::kDrive) {
      EXPECT_EQ(parts.drive, c.drive) << c.path;
    }
    EXPECT_EQ(parts.names, c.names) << c.path;
  }
}

TEST_F(FilesTest, DosPathsFromTheRootAndOfOtherDrives) {
  fs::create_directories(dir_ / "Programs");
  Write("Programs/o1234.nc", "x");
  setenv("VNI_DRIVE_C", dir_.c_str(), 1);
  const std::string program = (dir_ / "Programs" / "o1234.nc").string();
  EXPECT_EQ(MapDosPath("\\PROGRAMS\\O1234.NC"), program);  // the root of drive C:
  EXPECT_EQ(MapDosPath("C:/programs//O1234.NC"), program);
  setenv("VNI_DRIVE_D", (dir_ / "Programs").c_str(), 1);
  EXPECT_EQ(MapDosPath("d:\\O1234.NC"), program);
  unsetenv("VNI_DRIVE_D");
  // A drive without a directory of its own leads nowhere: nothing is read or written there.
  EXPECT_EQ(MapDosPath("D:\\O1234.NC"), "/nonexistent-drive-D/O1234.NC");
}

// Local names in UTF-8, as a Linux file system keeps them. One whose characters all have
// code page 437 glyphs is listed in those glyphs' bytes and found when typed so, in any
// letter case of A to Z; any other is listed and found as it is stored.
TEST_F(FilesTest, UtfEightNamesAreListedAndTypedInTheScreensGlyphs) {
  struct Case {
    std::string stored, shown, typed_otherwise;  // typed_otherwise: another letter case
  } cases[] = {
      {"\xC3\xA9T\xC3\x89.NC", "\x82T\x90.NC", "\x82t\x90.nc"},  // éTÉ.NC
      {"O\xC3\x9F\xCE\xA3.nc", "O\xE1\xE4.nc", "o\xE1\xE4.NC"},  // OßΣ.nc
      {"\xE2\x96\x91\xC2\xA0"
       "1",
       "\xB0\xFF"
       "1",
       ""},  // a shade and a no-break space
      // Names that cannot be shown stay as they are: a character without a glyph (the
      // euro sign), even beside one with a glyph; one whose glyph stands for a control
      // byte (the smiley of byte 1); bytes that are no UTF-8 (a lead byte cut short, an
      // overlong form, a surrogate, bytes of another code page).
      {"\xE2\x82\xAC"
       "1.NC",
       "\xE2\x82\xAC"
       "1.NC",
       "\xE2\x82\xAC"
       "1.nc"},
      {"\xC3\xA9\xE2\x82\xAC.NC", "\xC3\xA9\xE2\x82\xAC.NC", ""},
      {"\xE2\x98\xBA.NC", "\xE2\x98\xBA.NC", ""},
      {"A\xC3.NC", "A\xC3.NC", "a\xC3.nc"},
      {"\xC0\xAE"
       "B",
       "\xC0\xAE"
       "B",
       ""},
      {"\xED\xA0\x80"
       "C",
       "\xED\xA0\x80"
       "C",
       ""},
      {"D\x82\x90", "D\x82\x90", "d\x82\x90"},
  };
  fs::create_directories(dir_ / "PROGRAMS");
  fs::create_directories(dir_ / "PROGRAMS" /
                         "\xC3\xA9"
                         "DIR");  // a directory is no program
  setenv("VNI_DRIVE_C", dir_.c_str(), 1);
  std::vector<std::string> shown;
  for (const Case& c : cases) {
    Write("PROGRAMS/" + c.stored, "G0\r\n");
    shown.push_back(c.shown);
  }
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(ListFiles((dir_ / "PROGRAMS").string()), shown);
  for (const Case& c : cases) {
    const std::string stored = (dir_ / "PROGRAMS" / c.stored).string();
    for (const std::string& typed : {c.shown, c.typed_otherwise}) {
      if (typed.empty()) continue;
      const std::string path = MapDosPath("C:\\PROGRAMS\\" + typed);
      EXPECT_EQ(path, stored) << typed;
      EXPECT_EQ(TestOpen(path), 0) << typed;
    }
    // The name as another machine spells it (the server's UTF-8, for the receive's check
    // of a program already here) leads to it as well.
    EXPECT_EQ(MapDosPath("C:\\PROGRAMS\\" + c.stored), stored);
  }
}

TEST_F(FilesTest, TheStoredSpellingWinsOverAnotherThatShowsTheSame) {
  fs::create_directories(dir_ / "P");
  setenv("VNI_DRIVE_C", dir_.c_str(), 1);
  const std::string utf8 = "\xC3\xA9T\xC3\x89.NC", cp437 = "\x82T\x90.NC";
  // Bytes of code page 437 alone: the UTF-8 spelling finds them, as a receive of the
  // server's éTÉ.NC asks whether the program is here.
  Write("P/" + cp437, "OLD\r\n");
  EXPECT_EQ(MapDosPath("C:\\P\\" + utf8), (dir_ / "P" / cp437).string());
  // Both spellings: each finds its own file.
  Write("P/" + utf8, "OTHER\r\n");
  EXPECT_EQ(MapDosPath("C:\\P\\" + utf8), (dir_ / "P" / utf8).string());
  EXPECT_EQ(MapDosPath("C:\\P\\" + cp437), (dir_ / "P" / cp437).string());
  fs::remove(dir_ / "P" / utf8);
  // A program received under the server's spelling replaces the one that shows as it
  // does: one file remains, spelled as the server spells it.
  ASSERT_EQ(InstallFile(Write("staging", "NEW\r\n"), (dir_ / "P").string(), utf8), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "P")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{utf8});
  EXPECT_EQ(Read(dir_ / "P" / utf8), "NEW\r\n");
}

TEST_F(FilesTest, InstallReplacesAtomicallyAndKeepsOneSpelling) {
  fs::create_directories(dir_ / "P");
  std::string src = Write("staging", "NEW\r\n");
  Write("P/part1.nc", "OLD\r\n");
  Write("P/Part1.NC", "OLDER\r\n");
  chmod((dir_ / "P" / "part1.nc").c_str(), 0640);
  ASSERT_EQ(InstallFile(src, (dir_ / "P").string(), "PART1.NC"), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "P")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"PART1.NC"});
  EXPECT_EQ(Read(dir_ / "P" / "PART1.NC"), "NEW\r\n");
  EXPECT_EQ(Read(src), "NEW\r\n");  // the source stays for its owner to delete
}

TEST_F(FilesTest, FailedInstallLeavesTheOldProgram) {
  fs::create_directories(dir_ / "P");
  Write("P/A.NC", "OLD\r\n");
  EXPECT_EQ(InstallFile((dir_ / "nope").string(), (dir_ / "P").string(), "A.NC"),
            err::kFileNotFound);
  EXPECT_EQ(InstallFile(Write("s", "x"), (dir_ / "absent").string(), "A.NC"), err::kPathNotFound);
  EXPECT_EQ(Read(dir_ / "P" / "A.NC"), "OLD\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "P"), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, CloseAllClosesEveryOpenFile) {
  TextWriter w;
  TextReader r;
  ASSERT_EQ(w.Create((dir_ / "w").string()), 0);
  ASSERT_EQ(r.Open(Write("r", "x")), 0);
  ASSERT_EQ(w.WriteLine("kept"), 0);
  CloseAllLocalFiles();
  EXPECT_FALSE(w.IsOpen());
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(Read(dir_ / "w"), "kept\r\n");  // closing flushes
}

}  // namespace
}  // namespace vni
