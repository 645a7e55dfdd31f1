// The receive as a whole program on a scripted pty line: the listing, the name field, the
// overwrite question, the "cat" transfer with the bytes a real bash sends (recorded by
// fixtures/receive_record_bash.py), and what ends up in C:\PROGRAMS and the working
// directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "console/console.h"
#include "support/program_harness.h"
#include "transfer/receive.h"

namespace vni {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VNI_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The public part programs beside the repository (../shared/corpus). A clone on its own has
// none: the tests that read them skip, saying so; the others use the fixtures.
bool CorpusPresent() {
  return fs::is_directory(VNI_CORPUS_DIR);
}
constexpr const char* kNoCorpus = "no part program corpus at " VNI_CORPUS_DIR;

std::string Corpus(const std::string& name) {
  std::ifstream in(std::string(VNI_CORPUS_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing corpus file " << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What the real bash with echo off sends: the paste-off line and its CR LF, the output
// (the terminal turns each LF into CR LF), the next prompt.
const std::string kPasteOffLine = "\x1b[?2004l\r\r\n";
std::string Prompt(const std::string& dir) {
  return "\x1b[?2004hpi@raspberrypi:" + dir + " $ ";
}
std::string Reply(const std::string& wire_output, const std::string& dir = "/share") {
  return kPasteOffLine + wire_output + Prompt(dir);
}
// What "cat" printed in a recorded reply: the bytes between the paste-off line and the
// prompt.
std::string CatOutput(const std::string& reply, const std::string& dir = "/share") {
  const std::string prompt = Prompt(dir);
  EXPECT_EQ(reply.compare(0, kPasteOffLine.size(), kPasteOffLine), 0) << "no paste-off line";
  EXPECT_GE(reply.size(), kPasteOffLine.size() + prompt.size());
  EXPECT_EQ(reply.compare(reply.size() - prompt.size(), prompt.size(), prompt), 0) << "no prompt";
  return reply.substr(kPasteOffLine.size(), reply.size() - kPasteOffLine.size() - prompt.size());
}
std::string CatReply(const std::string& file) {
  std::string wire;
  for (char c : file) {
    if (c == '\n') wire += '\r';
    wire += c;
  }
  return Reply(wire);
}
// The program as it must arrive: every non-empty line, CR LF after each.
std::string Received(const std::string& file) {
  std::string out, line;
  for (char c : file) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) out += line + "\r\n";
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out += line + "\r\n";
  return out;
}

const std::string kQuestion = "....File already exists-overwrite?(Y/N)";
const std::string kNotFound = "File not found-press any key to make another selection";
const std::string kNotPlain = "Not a plain file name-press any key to make another selection";

class ReceiveTest : public ::testing::Test {
 protected:
  // A server whose directory lists `names`; "cat" of a name is answered by Cat().
  void Serve(const std::vector<std::string>& names, const std::string& dir = "/share") {
    std::string listing;
    for (const auto& n : names) listing += n + "\r\n";
    peer().On("cd " + dir, Reply("", dir));
    peer().On("ls -1", Reply(listing, dir));
    peer().On("stty -echo", stty_reply_);
    peer().On("cd ~", Reply("", "~"));
  }
  void Cat(const std::string& path, const std::string& reply) { peer().On("cat " + path, reply); }

  void Start(std::function<void(Program&)> before = nullptr) {
    h.Start([before](Program& p) {
      if (before) before(p);
      p.line.OpenLine(p.settings.PortSpec);
      ReceiveProgram(p);
    });
  }
  // Types `keys` into the name field once it is shown.
  void Answer(const std::string& keys) {
    ASSERT_TRUE(h.screen().WaitForText("File to receive: ", 10s));
    h.screen().Type(keys);
  }
  void AnswerOverwrite(const std::string& key) {
    ASSERT_TRUE(h.screen().WaitForText(kQuestion, 10s));
    h.screen().Type(key);
  }
  void Finish(int status = -1) {
    ASSERT_TRUE(h.Join(60s));
    EXPECT_EQ(h.status(), status);
  }
  // Everything sent, with the listing's commands first.
  void ExpectSent(const std::string& after_listing, const std::string& dir = "/share") {
    const std::string all = "cd " + dir + "\rls -1\rstty -echo\rcd ~\r" + after_listing;
    EXPECT_TRUE(peer().WaitForSent(all, 5s));
    EXPECT_EQ(peer().Transcript(), all);
  }
  std::string Row(int row) { return h.screen().RowTrimmed(row); }
  test::PtyPeer& peer() { return h.peer(); }

  test::ProgramHarness h;
  std::string stty_reply_ = Reply("");
};

// ---- The bytes of the program ----

struct BytesCase {
  const char* what;
  std::string wire;     // what "cat" prints, between the paste-off line and the prompt
  std::string program;  // what must stand in C:\PROGRAMS
  long lines;
};
void PrintTo(const BytesCase& c, std::ostream* os) {
  *os << c.what;
}

class ReceiveBytesTest : public ReceiveTest, public ::testing::WithParamInterface<BytesCase> {};

TEST_P(ReceiveBytesTest, ProgramArrivesByteForByte) {
  const BytesCase& c = GetParam();
  peer().SetBaud(9600);  // bytes come one by one, as on the real line
  Serve({"PART1.NC"});
  Cat("/share/PART1.NC", Reply(c.wire));
  Start();
  Answer("PART1.NC\r");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), c.program);
  EXPECT_EQ(Names(h.ProgramsDir()), std::vector<std::string>{"PART1.NC"});
  EXPECT_EQ(Names(h.WorkDir()), std::vector<std::string>{"finames.txt"});  // staging gone
  EXPECT_EQ(Row(1),
            "PART1.NC copied to C:\\PROGRAMS\\PART1.NC (" + std::to_string(c.lines) + " lines)");
  ExpectSent("stty -echo\rcat /share/PART1.NC\r");
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ReceiveBytesTest,
    ::testing::Values(
        BytesCase{"CR LF lines", "G0 X1\r\nM30\r\n", "G0 X1\r\nM30\r\n", 2},
        BytesCase{"LF lines", "G0 X1\nM30\n", "G0 X1\r\nM30\r\n", 2},
        BytesCase{"CR lines", "G0 X1\rM30\r", "G0 X1\r\nM30\r\n", 2},
        BytesCase{"CR CR LF lines from a CR LF file", "G0 X1\r\r\nM30\r\r\n", "G0 X1\r\nM30\r\n",
                  2},
        BytesCase{"tabs and blanks kept", "\tG0  X1 \r\n \tM30\t\r\n", "\tG0  X1 \r\n \tM30\t\r\n",
                  2},
        BytesCase{"8-bit bytes, Ctrl-Z and other controls inside lines",
                  "(\xe9\xff\x80)\x1a"
                  "G0\r\n\x07\x1b[1mM30\x04\r\n",
                  "(\xe9\xff\x80)\x1a"
                  "G0\r\n\x07\x1b[1mM30\x04\r\n",
                  2},
        BytesCase{"blank lines dropped", "\r\n%\r\n\r\n\r\nG0\n\nM30\r\n\r\n", "%\r\nG0\r\nM30\r\n",
                  3},
        BytesCase{"a line holding ?2004l dropped", "G0\r\n(X?2004lY)\r\nM30\r\n", "G0\r\nM30\r\n",
                  2},
        BytesCase{"last line without line end kept", "G0\r\nM30", "G0\r\nM30\r\n", 2},
        BytesCase{"only line without line end kept", "%", "%\r\n", 1},
        BytesCase{"pi@ inside a line is program text", "(SENT BY pi@raspberrypi)\r\nM30\r\n",
                  "(SENT BY pi@raspberrypi)\r\nM30\r\n", 2},
        BytesCase{"a whole prompt inside a line is program text",
                  "(pi@raspberrypi:/share $ ok)\r\npi@raspberrypi:/share $ \r\nM30\r\n",
                  "(pi@raspberrypi:/share $ ok)\r\npi@raspberrypi:/share $ \r\nM30\r\n", 3},
        BytesCase{"pi@ on a last line without line end", "G0\r\n(pi@x $ y)", "G0\r\n(pi@x $ y)\r\n",
                  2},
        BytesCase{"empty program", "", "", 0},
        BytesCase{"only blank lines", "\r\n\r\n\n\r", "", 0}),
    [](const ::testing::TestParamInfo<BytesCase>& param_info) {
      std::string name;
      for (char ch : std::string(param_info.param.what)) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name;
    });

TEST(SimulatedBash, RepliesAreTheRealBashsBytes) {
  // The corpus tests below build the wire bytes; they are the ones a real bash sends.
  EXPECT_EQ(CatReply(""), Fixture("receive_cat_empty.bin"));
  if (!CorpusPresent()) GTEST_SKIP() << kNoCorpus;
  EXPECT_EQ(CatReply(Corpus("lathe_pawn.ngc")), Fixture("receive_cat_lathe_pawn.bin"));
  EXPECT_EQ(CatReply(Corpus("g20sub.ngc")), Fixture("receive_cat_g20sub.bin"));
  EXPECT_EQ(CatReply(Corpus("steve.ngc")), Fixture("receive_cat_steve.bin"));
}

class ReceiveCorpusTest : public ReceiveTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (!CorpusPresent()) GTEST_SKIP() << kNoCorpus;
  }
};

TEST_P(ReceiveCorpusTest, CorpusProgramArrivesWhole) {
  const std::string name = GetParam();
  const std::string file = Corpus(name);
  peer().SetBaud(2'000'000);  // 200 KB a second
  Serve({name});
  Cat("/share/" + name, CatReply(file));
  Start();
  Answer(name + "\r");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / name), Received(file));
  EXPECT_EQ(Names(h.WorkDir()), std::vector<std::string>{"finames.txt"});
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReceiveCorpusTest,
                         ::testing::Values("g20sub.ngc", "test.ngc", "lathe_g7x_quadrants.ngc",
                                           "steve.ngc", "threading.ngc", "lathe_pawn.ngc",
                                           "arc_rword_test.gcode", "plasmatest.ngc", "rgh.ngc",
                                           "3D_Chips.ngc", "Gates_combined_R12.nc"),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           std::string n = param_info.param;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST_F(ReceiveTest, PacedAt9600TheRealReplyArrivesWithItsLastLine) {
  // lathe_pawn.ngc ends in " M2" without a line end: it stands in front of the prompt.
  peer().SetBaud(9600);
  Serve({"lathe_pawn.ngc"});
  Cat("/share/lathe_pawn.ngc", Fixture("receive_cat_lathe_pawn.bin"));
  Start();
  Answer("LATHE_PAWN.NGC\r");
  Finish();
  const std::string program = ReadFile(h.ProgramsDir() / "lathe_pawn.ngc");
  EXPECT_EQ(program, Received(CatOutput(Fixture("receive_cat_lathe_pawn.bin"))));
  EXPECT_EQ(program.substr(program.size() - 5), " M2\r\n");
}

TEST_F(ReceiveTest, LateSttyPromptDoesNotEndTheTransfer) {
  // The prompt of "stty -echo" comes after the reopen, followed at once by the reply of
  // "cat" on the same line.
  stty_reply_ = "";
  peer().SetBaud(9600);
  Serve({"PART1.NC"});
  Cat("/share/PART1.NC", Fixture("receive_late_stty.bin"));
  WriteFile(h.ProgramsDir() / "PART1.NC", "OLD\r\n");
  Start();
  Answer("PART1.NC\r");
  AnswerOverwrite("y");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "G0 X1\r\nM30\r\n");
}

// ---- The server refuses ----

struct RefusalCase {
  const char* what;
  std::string name;
  std::string fixture;
  std::string message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.what;
}

class ReceiveRefusalTest : public ReceiveTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ReceiveRefusalTest, NothingInstalledAndTheReasonShown) {
  const RefusalCase& c = GetParam();
  Serve({c.name, "OTHER.NC"});
  Cat("/share/" + c.name, Fixture(c.fixture));
  WriteFile(h.ProgramsDir() / c.name, "OLD PROGRAM\r\n");
  Start();
  Answer(c.name + "\r");
  AnswerOverwrite("Y");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / c.name), "OLD PROGRAM\r\n");
  EXPECT_EQ(Names(h.ProgramsDir()), std::vector<std::string>{c.name});
  EXPECT_EQ(Names(h.WorkDir()), std::vector<std::string>{"finames.txt"});
  EXPECT_EQ(Row(1), "Not received: " + c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ReceiveRefusalTest,
    ::testing::Values(RefusalCase{"directory", "adir", "receive_cat_directory.bin",
                                  "cat: /share/adir: Is a directory"},
                      RefusalCase{"vanished", "gone.nc", "receive_cat_missing.bin",
                                  "cat: /share/gone.nc: No such file or directory"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param_info) {
      return std::string(param_info.param.what);
    });

TEST_F(ReceiveTest, ALineLikeARefusalAfterTheFirstIsProgramText) {
  Serve({"PART1.NC"});
  Cat("/share/PART1.NC", Reply("%\r\ncat: /share/PART1.NC: x\r\n"));
  Start();
  Answer("PART1.NC\r");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "%\r\ncat: /share/PART1.NC: x\r\n");
}

// ---- Names ----

TEST_F(ReceiveTest, TypedLetterCaseFindsTheServersNameAndReplacesTheOldOneOnce) {
  Serve({"O1000.NC", "PART1.NC"});
  Cat("/share/PART1.NC", Reply("NEW\r\n"));
  WriteFile(h.ProgramsDir() / "part1.nc", "OLD\r\n");
  Start();
  Answer("Part1.Nc\r");
  // The existence test finds part1.nc for PART1.NC.
  AnswerOverwrite("Y");
  Finish();
  EXPECT_EQ(Names(h.ProgramsDir()), std::vector<std::string>{"PART1.NC"});
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "NEW\r\n");
  ExpectSent("stty -echo\rcat /share/PART1.NC\r");
}

TEST_F(ReceiveTest, ANameNeedingQuotesIsSentAsOneLiteralWord) {
  Serve({"my prog's.nc"});
  Cat("/share/'my prog'\\''s.nc'", Reply("G0\r\n"));
  Start();
  Answer("MY PROG'S.NC\r");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "my prog's.nc"), "G0\r\n");
}

TEST_F(ReceiveTest, ANameNotInTheListingSendsNothingMore) {
  Serve({"PART1.NC"});
  Start();
  Answer("PART2.NC\r");
  ASSERT_TRUE(h.screen().WaitForText(kNotFound, 10s));
  EXPECT_EQ(Row(23), kNotFound);
  h.screen().Type(" ");
  Finish();
  EXPECT_TRUE(h.screen().WaitForKeysTaken(5s));  // the key was read
  ExpectSent("");
  EXPECT_TRUE(Names(h.ProgramsDir()).empty());
}

struct CancelCase {
  const char* what;
  std::string keys;
};
void PrintTo(const CancelCase& c, std::ostream* os) {
  *os << c.what;
}

class ReceiveCancelTest : public ReceiveTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(ReceiveCancelTest, NothingMoreIsSentAndNothingTouched) {
  Serve({"PART1.NC"});
  WriteFile(h.ProgramsDir() / "PART1.NC", "OLD\r\n");
  Start([](Program& p) { p.UsbMounted = true; });
  Answer(GetParam().keys);
  Finish();
  ExpectSent("");  // the stick stays mounted: no unmount either
  EXPECT_TRUE(h.program().UsbMounted);
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "OLD\r\n");
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::IgnoreAndContinue);
}

INSTANTIATE_TEST_SUITE_P(Cancels, ReceiveCancelTest,
                         ::testing::Values(CancelCase{"Esc", "PART\x1b"},
                                           CancelCase{"EmptyEnter", "\r"},
                                           CancelCase{"BackspacedToEmpty", "P\b\r"}),
                         [](const ::testing::TestParamInfo<CancelCase>& param_info) {
                           return std::string(param_info.param.what);
                         });

class ReceiveHostileNameTest : public ReceiveTest,
                               public ::testing::WithParamInterface<std::string> {};

TEST_P(ReceiveHostileNameTest, RefusedOnRow23AndNothingWritten) {
  const std::string name = GetParam();
  Serve({"PART1.NC", name});
  Start([](Program& p) {
    std::filesystem::create_directories("sub");
    (void)p;
  });
  Answer(name + "\r");
  ASSERT_TRUE(h.screen().WaitForText(kNotPlain, 10s));
  EXPECT_EQ(Row(23), kNotPlain);
  h.screen().Type("x");
  Finish();
  ExpectSent("");
  EXPECT_TRUE(Names(h.ProgramsDir()).empty());
  EXPECT_EQ(Names(h.WorkDir()), (std::vector<std::string>{"finames.txt", "sub"}));
  EXPECT_TRUE(Names(h.WorkDir() / "sub").empty());
  EXPECT_TRUE(Names(h.Root() / "c").size() == 1);
}

INSTANTIATE_TEST_SUITE_P(Hostile, ReceiveHostileNameTest,
                         ::testing::Values("..", ".", "..\\..\\x.nc", "sub\\x.nc", "sub/x.nc",
                                           "C:X.NC", "c:\\PROGRAMS\\X.NC",
                                           "a\x7f"
                                           "b",
                                           "vni-staging.tmp", "VNI-STAGING.TMP"),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           return "case" + std::to_string(param_info.index);
                         });

// ---- The overwrite question ----

TEST_F(ReceiveTest, OverwriteNoAsksAgainWithoutANewListingThenYesReplaces) {
  Serve({"PART1.NC"});
  Cat("/share/PART1.NC", Reply("NEW\r\n"));
  WriteFile(h.ProgramsDir() / "PART1.NC", "OLD\r\n");
  Start();
  Answer("part1.nc\r");
  ASSERT_TRUE(h.screen().WaitForText(kQuestion, 10s));
  EXPECT_EQ(Row(24), "File to receive: part1.nc " + kQuestion);
  // Only N, n, Y and y answer; Esc, other letters and extended keys are ignored.
  h.screen().PushKeys({"\x1b", "q", "\r", key::Extended(key::kLeft), "N"});
  ASSERT_TRUE(h.screen().WaitForKeysTaken(10s));
  ASSERT_TRUE(h.screen().WaitForText("File to receive:  art1.nc", 10s));
  // The prompt over the old one; the rest of the row stays.
  EXPECT_EQ(Row(24), "File to receive:  art1.nc " + kQuestion);
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::ReceiveFileErrorHandler);
  h.screen().Type("PART1.NC\r");
  ASSERT_TRUE(h.screen().WaitForText("File to receive: PART1.NC " + kQuestion, 10s));
  h.screen().Type("y");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "NEW\r\n");
  ExpectSent("stty -echo\rcat /share/PART1.NC\r");  // one listing only
}

TEST_F(ReceiveTest, OverwriteNoThenEscKeepsTheOldProgram) {
  Serve({"PART1.NC"});
  WriteFile(h.ProgramsDir() / "PART1.NC", "OLD\r\n");
  Start();
  Answer("PART1.NC\r");
  AnswerOverwrite("n");
  ASSERT_TRUE(h.screen().WaitForKeysTaken(10s));
  h.screen().Type("\x1b");
  Finish();
  ExpectSent("");
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "OLD\r\n");
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::ReceiveFileErrorHandler);
}

// ---- The operator stops the transfer ----

TEST_F(ReceiveTest, AKeyStopsTheTransferKeepsTheOldProgramAndStaysWaiting) {
  std::string big;
  for (int i = 1; i <= 3000; ++i)
    big += "N" + std::to_string(i) + " G1 X" + std::to_string(i) + "\n";
  peer().SetBaud(9600);
  Serve({"BIG.NC"});
  Cat("/share/BIG.NC", CatReply(big));
  WriteFile(h.ProgramsDir() / "BIG.NC", "OLD\r\n");
  Start();
  Answer("BIG.NC\r");
  AnswerOverwrite("y");
  const std::string loading = "Loading C:\\PROGRAMS\\BIG.NC -press Esc to terminate";
  // The loading message stays on row 1, also once the lines have scrolled the screen.
  ASSERT_TRUE(h.screen().WaitForText("N40 G1 X40", 30s));
  EXPECT_EQ(Row(1), loading);
  h.screen().Type("q");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "BIG.NC"), "OLD\r\n");
  EXPECT_EQ(Names(h.ProgramsDir()), std::vector<std::string>{"BIG.NC"});
  EXPECT_EQ(Names(h.WorkDir()), std::vector<std::string>{"finames.txt"});
  EXPECT_EQ(Row(1), "Receive stopped-nothing copied to C:\\PROGRAMS");
  // The key is not read: it waits for the next reader.
  EXPECT_EQ(h.console().ReadKey(), "q");
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::ReceiveErrorHandler);
}

// ---- Failures ----

TEST_F(ReceiveTest, AFullDiskEndsThroughTheHandlerAndLeavesTheOldProgram) {
  Serve({"PART1.NC"});
  Cat("/share/PART1.NC", Reply("G0 X1\r\nM30\r\n"));
  WriteFile(h.ProgramsDir() / "PART1.NC", "OLD\r\n");
  // Every write of the staging file finds the disk full.
  fs::create_symlink("/dev/full", h.WorkDir() / "vni-staging.tmp");
  Start();
  Answer("PART1.NC\r");
  AnswerOverwrite("Y");
  ASSERT_TRUE(h.screen().WaitForText("Error  61  occurred", 20s));
  h.screen().Type(" ");
  Finish(1);
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "OLD\r\n");
  EXPECT_EQ(Names(h.ProgramsDir()), std::vector<std::string>{"PART1.NC"});
}

// ---- Where the program lands ----

TEST_F(ReceiveTest, AWorkingDirectoryThatIsLocalDirLosesNothing) {
  Serve({"PART1.NC"});
  Cat("/share/PART1.NC", Reply("NEW\r\n"));
  WriteFile(h.ProgramsDir() / "PART1.NC", "OLD\r\n");
  WriteFile(h.ProgramsDir() / "O2.NC", "O2\r\n");
  const fs::path programs = h.ProgramsDir();
  Start([programs](Program&) { fs::current_path(programs); });
  Answer("PART1.NC\r");
  AnswerOverwrite("Y");
  Finish();
  EXPECT_EQ(Names(programs), (std::vector<std::string>{"O2.NC", "PART1.NC", "finames.txt"}));
  EXPECT_EQ(ReadFile(programs / "PART1.NC"), "NEW\r\n");
  EXPECT_EQ(ReadFile(programs / "O2.NC"), "O2\r\n");
}

TEST_F(ReceiveTest, FromTheStickTheCommandsUseItsDirectoryAndItIsUnmountedAfterwards) {
  Serve({"PART1.NC"}, "usb/PROGRAMS");
  Cat("usb/PROGRAMS/PART1.NC", Reply("G0\r\n", "~/usb/PROGRAMS"));
  Start([](Program& p) {
    p.settings.RemoteDir = "usb/PROGRAMS";
    p.UsbMounted = true;
  });
  Answer("PART1.NC\r");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "G0\r\n");
  ExpectSent("stty -echo\rcat usb/PROGRAMS/PART1.NC\rsudo umount /media/usb\r", "usb/PROGRAMS");
  EXPECT_FALSE(h.program().UsbMounted);
}

TEST_F(ReceiveTest, AfterACompletedReceiveTheReceiveHandlerStaysInForce) {
  Serve({"PART1.NC"});
  Cat("/share/PART1.NC", Reply("G0\r\n"));
  Start();
  Answer("PART1.NC\r");
  Finish();
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::ReceiveErrorHandler);
}

}  // namespace
}  // namespace vni
