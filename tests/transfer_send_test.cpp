// The send as a whole program: against the real bash of the simulated server, the exact
// bytes typed for programs of every shape and what the server's file holds then, the names,
// the screens, a damaged copy sent again, the refusals; on a scripted pty line, what the
// control decides before the server is asked (names, missing files, too-long lines, the
// cancel) and a server that never confirms that it reads; and the reading of the local file
// by the control's line rules in bounded pieces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/headless.h"
#include "link/guard.h"
#include "link/protocol.h"
#include "platform/files.h"
#include "shell/menu.h"
#include "support/framed_shell.h"
#include "support/program_harness.h"
#include "support/simulated_server.h"
#include "transfer/send.h"
#include "transfer/send_stream.h"

namespace vni {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kConfirm = "Press Enter to begin sending,or Esc to cancel";
// A cleared screen with the file prompt alone on row 1.
const std::string kOnlyThePrompt = "File to send:" + std::string(24, '\n');

// The prompt on its cleared screen with the programs of C:\PROGRAMS under it, sorted,
// five to a row from row 3 at columns 2, 15, 28, 41 and 54.
std::string PromptScreen(const std::filesystem::path& programs) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(programs)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> rows(25);
  rows[0] = "File to send:";
  for (size_t i = 0; i < names.size() && i / 5 < 23; ++i) {
    std::string& row = rows[2 + i / 5];
    const size_t column = 1 + (i % 5) * 13;
    if (row.size() < column) row.resize(column, ' ');
    row += names[i];
  }
  std::string text = rows[0];
  for (size_t r = 1; r < rows.size(); ++r) text += "\n" + rows[r];
  return text;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Descriptors of this process that name `path`.
int OpenDescriptorsOf(const fs::path& path) {
  int count = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    if (fs::read_symlink(e.path(), ec2) == path) ++count;
  }
  return count;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (const int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

template <typename T>
std::string CaseName(const ::testing::TestParamInfo<T>& info) {
  return "Case" + std::to_string(info.index);
}

// A whole program on a scripted line that nothing answers: for what the send decides on
// the control's side before anything goes to the server.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.line().OpenLine(h.program().settings.PortSpec);
    ASSERT_TRUE(h.line().IsOpen()) << h.line().OpenProblemText();
  }

  void Put(const std::string& name, const std::string& bytes) {
    WriteFile(h.ProgramsDir() / name, bytes);
  }

  // The menu leaves HighlightColour in force when it calls the send.
  virtual void Start() {
    h.console().SetColours(HighlightColour, BackgroundColour);
    h.Start([](Program& p) { SendProgram(p); });
  }
  void EnterName(const std::string& name) {
    ASSERT_TRUE(h.screen().WaitForText("File to send:", 20s));
    h.screen().Type(name);
    h.screen().PushKey("\r");
  }
  void WaitForConfirm() { ASSERT_TRUE(h.screen().WaitForText(kConfirm)) << h.screen().Text(); }

  test::ProgramHarness h;
};

// The same against the real bash of the simulated server, started up as main does; one
// server for all the tests of the suite, its share emptied for each.
class RealShellSend : public SendTest {
 protected:
  static void SetUpTestSuite() { server_ = new test::SimulatedServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->Ready()) << "the simulated server did not start: " << server_->Messages();
    server_->UseAsCom1();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server_->Share())) fs::remove_all(e.path(), ec);
  }
  void Start() override {
    h.console().SetColours(HighlightColour, BackgroundColour);
    h.Start([](Program& p) {
      StartUp(p);
      p.console.SetColours(HighlightColour, BackgroundColour);
      SendProgram(p);
    });
  }
  // A complete send of `name`; gives the outcome the menu shows.
  std::string SendAll(const std::string& name) {
    Start();
    EnterName(name);
    WaitForConfirm();
    h.screen().PushKey("\r");
    EXPECT_TRUE(h.Join(60s));
    EXPECT_EQ(h.status(), -1);
    return h.program().last.text;
  }
  std::string OnServer(const std::string& name) {
    return test::SimulatedServer::Read(server_->Share() / name);
  }
  // The names in the share: the program and nothing else (no temporary file left).
  std::vector<std::string> ShareNames() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(server_->Share())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static test::SimulatedServer* server_;
};
test::SimulatedServer* RealShellSend::server_ = nullptr;

std::string Sent(const std::string& name, long lines, const std::string& dir = "/share") {
  return name + " sent to " + dir + "/" + name + " (" + std::to_string(lines) + " lines, checked)";
}

// The server's program of a send of the plain name `name`: the entry of the share that
// equals it without regard to letter case, else `name` (the step vr sets $vrn).
std::string Lookup(const std::string& name, const std::string& pattern,
                   const std::string& dir = "/share") {
  return LookupStep(dir, name, "'" + pattern + "'") + ";";
}
std::string TakeBody(const std::string& lookup, const std::string& temporary) {
  return lookup + TakeStep(kLookedUp, temporary, Packing::kText, 0);
}
std::string CommitBody(const std::string& lookup, const std::string& temporary,
                       const std::string& sum) {
  return lookup + CommitStep(temporary, kLookedUp, sum);
}

struct WireCase {
  const char* what;
  std::string file;
  std::string typed;   // what follows the take command, before the end line
  std::string server;  // what the server's file holds then
  long lines;
};

class RealShellSendWire : public RealShellSend, public ::testing::WithParamInterface<WireCase> {};

TEST_P(RealShellSendWire, TypesTheTableBytesAndTheServerHoldsTheProgram) {
  const WireCase& c = GetParam();
  Put("O1000.NC", c.file);
  EXPECT_EQ(SendAll("O1000.NC"), Sent("O1000.NC", c.lines)) << c.what;
  EXPECT_EQ(OnServer("O1000.NC"), c.server) << c.what;
  EXPECT_EQ(ShareNames(), std::vector<std::string>{"O1000.NC"});
  // What went to the server's reader, byte for byte, each line marked, ended by the end
  // line and, right behind it, the command that checks and puts the program in place.
  const std::string sent = server_->Sent();
  const std::string lookup = Lookup("O1000.NC", "[Oo]1000.[Nn][Cc]");
  const std::string take = " " + TakeBody(lookup, "/share/.O1000.NC.vni-new") + "\r";
  const size_t taken = sent.rfind(take);
  ASSERT_NE(taken, std::string::npos) << sent;
  const size_t lines = taken + take.size();
  const std::string end = std::string(kEndLine) + "\r";
  EXPECT_EQ(sent.substr(lines, c.typed.size() + end.size()), c.typed + end) << c.what;
  const size_t commit = lines + c.typed.size() + end.size();
  const size_t commit_end = sent.find('\r', commit);
  ASSERT_NE(commit_end, std::string::npos);
  const auto commit_line = test::Unframe(sent.substr(commit, commit_end - commit));
  ASSERT_TRUE(commit_line.has_value()) << sent.substr(commit);
  EXPECT_TRUE(commit_line->checked);
  // The probe of the stick rides on the commit.
  EXPECT_EQ(commit_line->body, WithStickProbe(CommitBody(lookup, "/share/.O1000.NC.vni-new",
                                                         SumText(c.server, SumKind::kCksum)),
                                              ""));
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::NoHandler);
  EXPECT_EQ(OpenDescriptorsOf(h.ProgramsDir() / "O1000.NC"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RealShellSendWire,
    ::testing::Values(
        WireCase{"CR LF lines", "%\r\nO0001\r\nG0 X1\r\nM30\r\n%\r\n",
                 "#%\r#O0001\r#G0 X1\r#M30\r#%\r", "%\nO0001\nG0 X1\nM30\n%\n", 5},
        WireCase{"bare CR lines", "%\rO0001\rG0 X1\rM30\r%\r", "#%\r#O0001\r#G0 X1\r#M30\r#%\r",
                 "%\nO0001\nG0 X1\nM30\n%\n", 5},
        WireCase{"empty file", "", "", "", 0},
        WireCase{"Ctrl-Z first", "\x1a%\r\nO1\r\n", "", "", 0},
        // An LF ends a line, as CR and CR LF do: each line goes marked.
        WireCase{"lone LF line end", "A\nB\r\nC\r\n", "#A\r#B\r#C\r", "A\nB\nC\n", 3},
        WireCase{"LF line ends", "G0\nG1\n", "#G0\r#G1\r", "G0\nG1\n", 2},
        WireCase{"last line without terminator", "A\r\nB", "#A\r#B\r", "A\nB\n", 2},
        WireCase{"empty lines", "A\r\n\r\n\rB\r\n", "#A\r#\r#\r#B\r", "A\n\n\nB\n", 4},
        WireCase{"only an empty line", "\r\n", "#\r", "\n", 1},
        // A line that looks like the end line is program text: it goes marked.
        WireCase{"the end line in the program", ": vni-end\r\nM30\r\n", "#: vni-end\r#M30\r",
                 ": vni-end\nM30\n", 2},
        WireCase{"lines after Ctrl-Z", "A\r\nB\x1a\r\nC\r\n", "#A\r#B\r", "A\nB\n", 2},
        WireCase{"Ctrl-Z at a line start",
                 "A\r\n\x1a"
                 "B\r\n",
                 "#A\r", "A\n", 1},
        WireCase{"CR then LF after Ctrl-Z", "A\r\x1a\n", "#A\r", "A\n", 1},
        // The server's terminal takes the quoted bytes as they are (byte 3: below).
        WireCase{"bytes the terminal acts on are quoted",
                 Bytes({'Q', 28,  'E', 127, 'K', 21,  'W', 23,  'V', 22, 'R',
                        18,  'S', 19,  'T', 17,  'D', 4,   '.', 13,  10}),
                 Bytes({'#', 'Q', 22, 28, 'E', 22, 127, 'K', 22, 21, 'W', 22, 23, 'V', 22,
                        22,  'R', 22, 18, 'S', 22, 19,  'T', 22, 17, 'D', 22, 4,  '.', 13}),
                 Bytes({'Q', 28, 'E', 127, 'K', 21, 'W', 23, 'V', 22,
                        'R', 18, 'S', 19,  'T', 17, 'D', 4,  '.', 10}),
                 1},
        WireCase{"other bytes go as they are",
                 Bytes({1, 2, 7, 8, 9, 11, 12, 14, 15, 27, 29, 30, 31, 0x80, 0xff, 0, 13, 10}),
                 Bytes({'#', 1, 2, 7, 8, 9, 11, 12, 14, 15, 27, 29, 30, 31, 0x80, 0xff, 0, 13}),
                 Bytes({1, 2, 7, 8, 9, 11, 12, 14, 15, 27, 29, 30, 31, 0x80, 0xff, 0, 10}), 1}),
    CaseName<WireCase>);

TEST_F(RealShellSend, AQuotedInterruptByteIsProgramText) {
  Put("O1000.NC", Bytes({'I', 3, 'X', 13, 10}));
  EXPECT_EQ(SendAll("O1000.NC"), Sent("O1000.NC", 1));
  EXPECT_EQ(OnServer("O1000.NC"), Bytes({'I', 3, 'X', 10}));
}

struct NameCase {
  std::string name;
};

class RealShellSendName : public RealShellSend, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RealShellSendName, TheServersFileHasTheNameAsTyped) {
  const NameCase& c = GetParam();
  Put(c.name, "M30\r\n");
  EXPECT_EQ(SendAll(c.name), Sent(c.name, 1));
  EXPECT_EQ(ShareNames(), std::vector<std::string>{c.name});
  EXPECT_EQ(OnServer(c.name), "M30\n");
}

INSTANTIATE_TEST_SUITE_P(Names, RealShellSendName,
                         ::testing::Values(NameCase{"O1234.NC"}, NameCase{"a_b-9.nc"},
                                           NameCase{"MY PROG$1.NC"}, NameCase{"it's&(x)`.nc"},
                                           NameCase{"-rf"}, NameCase{"~x;*"}));

TEST_F(RealShellSend, TheLocalNameIsFoundWhateverItsLetterCase) {
  Put("o1000.nc", "M30\r\n");
  // The file is looked up as DOS would; a server without a program of that name gets the
  // local file's name as stored, not as typed.
  EXPECT_EQ(SendAll("O1000.NC"), Sent("o1000.nc", 1));
  EXPECT_EQ(OnServer("o1000.nc"), "M30\n");
  EXPECT_EQ(ShareNames(), std::vector<std::string>{"o1000.nc"});
}

// The server's program whose name equals the local one without regard to letter case is
// the one replaced, under the server's spelling; only letters fold, so a name with the
// shell's pattern characters, blanks or quotes matches itself and its case variants only.
struct CaseOnServer {
  const char* what;
  std::string local;                   // the local file's name as stored
  std::string typed;                   // what the operator types
  std::vector<std::string> on_server;  // the share's programs before, each holding "OLD\n"
  std::string replaced;                // the program that holds the new one afterwards
};

class RealShellSendCase : public RealShellSend,
                          public ::testing::WithParamInterface<CaseOnServer> {};

TEST_P(RealShellSendCase, ReplacesTheServersProgramOfThatNameWhateverItsLetterCase) {
  const CaseOnServer& c = GetParam();
  for (const auto& name : c.on_server)
    test::SimulatedServer::Write(server_->Share() / name, "OLD\n");
  Put(c.local, "NEW\r\n");
  EXPECT_EQ(SendAll(c.typed), c.local + " sent to /share/" + c.replaced + " (1 lines, checked)")
      << c.what;
  EXPECT_EQ(OnServer(c.replaced), "NEW\n") << c.what;
  std::vector<std::string> after = c.on_server;
  if (std::find(after.begin(), after.end(), c.replaced) == after.end()) after.push_back(c.replaced);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(ShareNames(), after) << c.what;  // no second program, no temporary file left
  for (const auto& name : c.on_server) {
    if (name != c.replaced) {
      EXPECT_EQ(OnServer(name), "OLD\n") << c.what << ": " << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, RealShellSendCase,
    ::testing::Values(
        CaseOnServer{"typed small, stored and on the server in capitals",
                     "O3001.NC",
                     "o3001.nc",
                     {"O3001.NC"},
                     "O3001.NC"},
        CaseOnServer{"the server's spelling differs from the local one",
                     "O3001.NC",
                     "O3001.NC",
                     {"o3001.Nc"},
                     "o3001.Nc"},
        CaseOnServer{"none on the server: the local name as stored",
                     "O3001.NC",
                     "o3001.nc",
                     {"O3002.NC"},
                     "O3001.NC"},
        CaseOnServer{"two spellings on the server: the first, as the listing has it",
                     "P.NC",
                     "p.nc",
                     {"P.NC", "p.nc"},
                     "P.NC"},
        CaseOnServer{"pattern characters stand for themselves",
                     "A*[B]?.NC",
                     "a*[b]?.nc",
                     {"AX[B]Y.NC", "AXBY.NC", "a*[b]?.NC"},
                     "a*[b]?.NC"},
        CaseOnServer{"blanks and quotes",
                     "MY 'PROG' $X.NC",
                     "my 'prog' $x.nc",
                     {"My 'Prog' $X.nc", "MY  'PROG' $X.NC"},
                     "My 'Prog' $X.nc"},
        CaseOnServer{
            "a longer name is not the same name", "O1.NC", "o1.nc", {"O1.NC.BAK"}, "O1.NC"}),
    [](const ::testing::TestParamInfo<CaseOnServer>& p) { return std::to_string(p.index); });

TEST_F(RealShellSend, TheOldProgramIsReplacedWhole) {
  test::SimulatedServer::Write(server_->Share() / "O1.NC", "OLD\nOLD\nOLD\n");
  Put("O1.NC", "NEW\r\n");
  EXPECT_EQ(SendAll("O1.NC"), Sent("O1.NC", 1));
  EXPECT_EQ(OnServer("O1.NC"), "NEW\n");
  EXPECT_EQ(ShareNames(), std::vector<std::string>{"O1.NC"});
}

TEST_F(RealShellSend, AMountedStickIsReleasedAfterTheProgramIsInPlace) {
  Put("O1.NC", "M30\r\n");
  h.program().UsbMounted = true;
  h.program().shell.usb_mount_point = "/home/pi/usb";
  EXPECT_EQ(SendAll("O1.NC"), Sent("O1.NC", 1));
  const std::string sent = server_->Sent();
  const size_t moved =
      sent.find(" " + CommitBody(Lookup("O1.NC", "[Oo]1.[Nn][Cc]"), "/share/.O1.NC.vni-new",
                                 SumText("M30\n", SumKind::kCksum)));
  ASSERT_NE(moved, std::string::npos) << sent;
  EXPECT_NE(sent.find(UnmountStep(), moved), std::string::npos);
  EXPECT_FALSE(h.program().UsbMounted);
}

TEST_F(RealShellSend, ADirectoryOfTheProgramsNameIsRefusedBeforeAnythingIsTyped) {
  fs::create_directories(server_->Share() / "O1.NC");
  Put("O1.NC", "(SECRET LINE)\r\n");
  EXPECT_EQ(SendAll("O1.NC"), "O1.NC NOT sent: /share/O1.NC: Is a directory");
  EXPECT_TRUE(fs::is_directory(server_->Share() / "O1.NC"));
  EXPECT_EQ(server_->Sent().find("SECRET"), std::string::npos);
  EXPECT_EQ(ShareNames(), std::vector<std::string>{"O1.NC"});
}

TEST_F(RealShellSend, ADirectoryThatIsNotThereIsRefusedInTheServersWords) {
  Put("O1.NC", "(SECRET LINE)\r\n");
  h.program().settings.RemoteDir = "/share/none";
  const std::string text = SendAll("O1.NC");
  EXPECT_EQ(text.rfind("O1.NC NOT sent: ", 0), 0u) << text;
  // The reader's sh says why in its own words, naming the place.
  EXPECT_NE(text.find("/share/none/.O1.NC.vni-new"), std::string::npos) << text;
  EXPECT_EQ(server_->Sent().find("SECRET"), std::string::npos);
}

TEST_F(RealShellSend, TheScreenShowsThePathThePromptAndEveryLineFromRow3) {
  std::string file;
  for (int i = 1; i <= 30; ++i) file += "N" + std::to_string(i) + " G1\r\n";
  Put("O1.NC", file);
  Start();
  EnterName("O1.NC");
  WaitForConfirm();
  EXPECT_EQ(h.screen().RowTrimmed(1), "C:\\PROGRAMS\\O1.NC will be sent");
  EXPECT_EQ(h.screen().RowTrimmed(2), kConfirm);
  const CellGrid cells = h.screen().Cells();
  EXPECT_EQ(cells[0].attr, MakeAttr(NormalColour, BackgroundColour));
  EXPECT_EQ(cells[80].attr, MakeAttr(NormalColour, BackgroundColour));
  h.screen().PushKey("\r");
  ASSERT_TRUE(h.Join(60s));
  // 2 + 30 rows of output and the final line end: the screen scrolled by 8 rows, and row 1
  // holds the send's progress again.
  EXPECT_EQ(h.screen().RowTrimmed(1).rfind("C:\\PROGRAMS\\O1.NC will be sent  ", 0), 0u);
  for (int row = 2; row <= 24; ++row) {
    EXPECT_EQ(h.screen().RowTrimmed(row), "N" + std::to_string(row + 6) + " G1") << row;
  }
  EXPECT_EQ(h.screen().RowTrimmed(25), "");
  EXPECT_EQ(h.screen().Cells()[0].attr, MakeAttr(NormalColour, BackgroundColour));
}

TEST_F(RealShellSend, AMissingFileShowsThePathAndTheErrorThenTheClearedPrompt) {
  Start();
  EnterName("NOPE.NC");
  ASSERT_TRUE(h.screen().WaitForText("File not found"));
  EXPECT_EQ(h.screen().RowTrimmed(1), "File to send: NOPE.NC C:\\PROGRAMS\\NOPE.NC");
  EXPECT_EQ(h.screen().RowTrimmed(13),
            "    File not found-press any key to return to file selection screen");
  EXPECT_EQ(h.screen().RowTrimmed(14), "    Error  53 at:  321");
  h.screen().PushKey("q");
  ASSERT_TRUE(h.screen().WaitForKeysTaken());
  // The send starts again on a cleared screen, now in NormalColour.
  ASSERT_TRUE(h.screen().WaitForText("File to send:"));
  auto only_prompt = [&] { return h.screen().Text() == PromptScreen(h.ProgramsDir()); };
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !only_prompt() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(h.screen().Text(), PromptScreen(h.ProgramsDir()));
  EXPECT_EQ(h.screen().Cells()[0].attr, MakeAttr(NormalColour, BackgroundColour));
  // The second try finds the file and sends it.
  Put("NOPE.NC", "M30\r\n");
  EnterName("NOPE.NC");
  WaitForConfirm();
  h.screen().PushKey("\r");
  ASSERT_TRUE(h.Join(60s));
  EXPECT_EQ(h.program().last.text, Sent("NOPE.NC", 1));
  EXPECT_EQ(OnServer("NOPE.NC"), "M30\n");
}

TEST_F(RealShellSend, KeysTypedAheadOfTheSendAreThrownAwayAndStopNothing) {
  Put("O1.NC", "M30\r\n");
  Start();
  EnterName("O1.NC");
  WaitForConfirm();
  h.screen().PushKeys({"\r", "z"});
  ASSERT_TRUE(h.Join(60s));
  EXPECT_EQ(h.program().last.text, Sent("O1.NC", 1));
  EXPECT_EQ(OnServer("O1.NC"), "M30\n");
  EXPECT_FALSE(h.console().KeyWaiting());
}

// A key during the send stops it, plain or packed: row 2 says so at once, the server's
// reader is ended, the temporary file goes and the old program stays whole; the key stays
// waiting for the menu, and the next send of the same program lands exactly.
class RealShellSendStop : public RealShellSend, public ::testing::WithParamInterface<bool> {};

TEST_P(RealShellSendStop, AKeyStopsTheSendAndTheOldProgramStaysWhole) {
  const bool packed = GetParam();
  // Numbers that pack poorly, xz or gzip: the send lasts some seconds either way.
  std::string file;
  uint32_t x = 12345;
  auto next = [&x] { return (x = x * 1103515245u + 12345u) >> 8; };
  for (int i = 0; i < 700; ++i) {
    file += "N" + std::to_string(i) + " G1 X" + std::to_string(next() % 100000) + " Y" +
            std::to_string(next() % 100000) + " Z" + std::to_string(next() % 1000) + "\r\n";
  }
  std::string landed = file;
  for (size_t at; (at = landed.find('\r')) != std::string::npos;) landed.erase(at, 1);
  Put("O1.NC", file);
  test::SimulatedServer::Write(server_->Share() / "O1.NC", "OLD\n");
  h.program().settings.PackAllowed = packed;
  std::vector<std::string> results;
  std::string key;
  h.console().SetColours(HighlightColour, BackgroundColour);
  h.Start([&](Program& p) {
    StartUp(p);
    SendProgram(p);
    results.push_back(p.last.text);
    key = p.console.ReadKey();  // as the menu does after a send
    SendProgram(p);
    results.push_back(p.last.text);
  });
  EnterName("O1.NC");
  WaitForConfirm();
  h.screen().PushKey("\r");
  // The send under way, by conditions that last while it goes on: the server's hidden
  // file is there beside the program, and lines of the program have been shown (which
  // ones a loaded machine's frames caught does not matter: a packed send shows each for
  // a moment only).
  bool under_way = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       !under_way && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(5ms)) {
    under_way = ShareNames().size() > 1 && h.screen().WaitForShown(" G1 X", 0ms);
  }
  ASSERT_TRUE(under_way) << h.screen().Text();
  const auto before_the_key = h.screen().ShownCount();
  h.screen().PushKey("x");
  EXPECT_TRUE(h.screen().WaitForShown("Stopping -the server ends its copy, the old program stays",
                                      30s, before_the_key))
      << h.screen().Text();
  EnterName("O1.NC");
  // The first send is over: nothing of it is left on the server.
  EXPECT_EQ(OnServer("O1.NC"), "OLD\n");
  EXPECT_EQ(ShareNames(), std::vector<std::string>{"O1.NC"});
  WaitForConfirm();
  h.screen().PushKey("\r");
  ASSERT_TRUE(h.Join(120s));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "O1.NC NOT sent: stopped; /share/O1.NC was not changed");
  EXPECT_EQ(key, "x");
  EXPECT_EQ(results[1], Sent("O1.NC", 700));
  EXPECT_EQ(OnServer("O1.NC"), landed);
  EXPECT_EQ(ShareNames(), std::vector<std::string>{"O1.NC"});
}

INSTANTIATE_TEST_SUITE_P(Forms, RealShellSendStop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "packed" : "plain");
                         });

TEST_F(RealShellSend, ALongLineIsShownAsOneWriteWouldShowIt) {
  // 300 bytes on one line, then a line longer than a read piece (it goes packed: a plain
  // one that long would be refused).
  std::string big;
  while (big.size() < TextReader::kPieceLimit + 5000) big += "G1 X1.5 Y2.25 ";
  const std::string first(300, 'a');
  Put("O1.NC", first + "\r\n" + big + "\r\nM30\r\n");
  EXPECT_EQ(SendAll("O1.NC"), Sent("O1.NC", 3));
  EXPECT_EQ(OnServer("O1.NC"), first + "\n" + big + "\n" + "M30\n");

  Waiter waiter;
  HeadlessBackend backend(&waiter);
  ErrorState errors;
  Console expected(backend, errors, waiter);
  expected.ClearScreen();
  expected.WriteLine("C:\\PROGRAMS\\O1.NC will be sent");
  expected.MoveTo(2, 1);
  expected.WriteLine(kConfirm);
  expected.WriteLine(first);
  expected.WriteLine(big);
  expected.WriteLine("M30");
  expected.Present();
  // The rows the long line and the end of the program stand on are those of one write
  // (row 1 holds the send's progress again once the screen has scrolled).
  for (int row = 9; row <= 25; ++row) {
    EXPECT_EQ(h.screen().RowTrimmed(row), backend.RowTrimmed(row)) << "row " << row;
  }
  EXPECT_EQ(h.screen().RowTrimmed(1).rfind("C:\\PROGRAMS\\O1.NC will be sent  ", 0), 0u);
}

// A byte that vni types is changed on the line once: the server's sum does not match, the
// commit removes the damaged copy, and the second copy is the one put in place; with
// cksum, and with gzip's trailer on a server that has no cksum.
struct SendFaultCase {
  const char* what;
  std::vector<std::string> options;
  SumKind kind;
};

class RealShellSendFaults : public ::testing::TestWithParam<SendFaultCase> {};

TEST_P(RealShellSendFaults, ADamagedCopyIsSentAgainAndOnlyTheGoodOneReplacesTheProgram) {
  const SendFaultCase& c = GetParam();
  test::ProgramHarness h;
  test::SimulatedServer server(c.options);
  ASSERT_TRUE(server.Ready()) << "the simulated server did not start: " << server.Messages();
  server.UseAsCom1();
  test::SimulatedServer::Write(server.Share() / "O1.NC", "OLD\n");
  WriteFile(h.ProgramsDir() / "O1.NC", "%\r\n(MARK) G1 X10\r\nM30\r\n");
  h.Start([](Program& p) {
    StartUp(p);
    SendProgram(p);
  });
  ASSERT_TRUE(h.screen().WaitForText("File to send:", 20s));
  h.screen().Type("O1.NC\r");
  ASSERT_TRUE(h.screen().WaitForText(kConfirm, 10s));
  h.screen().PushKey("\r");
  ASSERT_TRUE(h.Join(60s));
  EXPECT_EQ(h.program().shell.sum_kind, c.kind);
  EXPECT_EQ(h.program().last.text, Sent("O1.NC", 3));
  EXPECT_EQ(test::SimulatedServer::Read(server.Share() / "O1.NC"), "%\n(MARK) G1 X10\nM30\n");
  EXPECT_FALSE(fs::exists(server.Share() / ".O1.NC.vni-new"));
  const std::string sent = server.Sent();
  auto count = [&sent](const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = sent.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::string lookup = Lookup("O1.NC", "[Oo]1.[Nn][Cc]");
  EXPECT_EQ(count(" " + TakeBody(lookup, "/share/.O1.NC.vni-new") + "\r"), 2u);
  // Each copy is followed by its commit, which carries the sum of what was typed, and the
  // probe of the stick riding on it.
  const std::string commit =
      " " + WithStickProbe(CommitBody(lookup, "/share/.O1.NC.vni-new",
                                      SumText("%\n(MARK) G1 X10\nM30\n", c.kind)),
                           "");
  EXPECT_EQ(count(commit), 2u) << sent;
}

INSTANTIATE_TEST_SUITE_P(
    Checks, RealShellSendFaults,
    ::testing::Values(
        SendFaultCase{"cksum", {"--unpaced", "--flip-from-vni", "(MARK)"}, SumKind::kCksum},
        SendFaultCase{"gzip_trailer_without_cksum",
                      {"--unpaced", "--hide", "cksum", "--flip-from-vni", "(MARK)"},
                      SumKind::kGzip}),
    [](const ::testing::TestParamInfo<SendFaultCase>& p) { return std::string(p.param.what); });

// The take's ready mark arrives damaged once (one letter changed on its way back): the
// take is tried again, the program lands whole, and no attempt's temporary file stays.
// (The raw form, which this line does not get, is in tests/e2e/test_guard_faults.py.)
struct DamagedReadyCase {
  const char* what;
  bool pack;
  bool eight_bit;
  std::vector<std::string> takes;  // the take step of each attempt, in order
};

class RealShellDamagedReady : public ::testing::TestWithParam<DamagedReadyCase> {};

TEST_P(RealShellDamagedReady, TheTakeIsTriedAgainAndNoTemporaryFileStays) {
  const DamagedReadyCase& c = GetParam();
  unsetenv("VNI_PACK");
  test::ProgramHarness h;
  // The lookup's answer, the line end, then RS: the next letter is the ready mark's C.
  test::SimulatedServer server({"--unpaced", "--flip-to-vni", "Q7.NC\\r\\n\\x1e"});
  ASSERT_TRUE(server.Ready()) << "the simulated server did not start: " << server.Messages();
  server.UseAsCom1();
  std::string program, landed;
  for (int i = 0; i < 200; ++i) {
    const std::string line =
        "N" + std::to_string(10000 + i) + " G1 X" + std::to_string(i % 97) + " F300";
    program += line + "\r\n";
    landed += line + "\n";
  }
  WriteFile(h.ProgramsDir() / "Q7.NC", program);
  h.Start([&c](Program& p) {
    p.settings.PackAllowed = c.pack;
    p.settings.EightBitAllowed = c.eight_bit;
    StartUp(p);
    SendProgram(p);
  });
  ASSERT_TRUE(h.screen().WaitForText("File to send:", 20s));
  h.screen().Type("Q7.NC\r");
  ASSERT_TRUE(h.screen().WaitForText(kConfirm, 10s));
  h.screen().PushKey("\r");
  ASSERT_TRUE(h.Join(90s));
  EXPECT_NE(server.Messages().find("flip"), std::string::npos) << server.Messages();
  EXPECT_EQ(h.program().last.text, Sent("Q7.NC", 200));
  EXPECT_EQ(test::SimulatedServer::Read(server.Share() / "Q7.NC"), landed);
  EXPECT_FALSE(fs::exists(server.Share() / ".Q7.NC.vni-new"));
  std::vector<std::string> takes;
  for (const std::string& body : test::SentBodies(server.Sent())) {
    for (const char* step : {";vw ", ";vt "}) {
      if (body.find(step) != std::string::npos) takes.push_back(step);
    }
  }
  EXPECT_EQ(takes, c.takes);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RealShellDamagedReady,
    ::testing::Values(DamagedReadyCase{"base64", true, false, {";vt ", ";vt "}},
                      DamagedReadyCase{"plain", false, false, {";vt ", ";vt "}}),
    [](const ::testing::TestParamInfo<DamagedReadyCase>& p) { return std::string(p.param.what); });

// The longest line the server's terminal keeps, with the mark in front, arrives whole.
TEST_F(RealShellSend, TheLongestLineArrivesWhole) {
  const std::string longest(kServerLineLimit, 'x');
  Put("O1.NC", "%\r\n" + longest + "\r\n");
  h.program().settings.PackAllowed = false;
  EXPECT_EQ(SendAll("O1.NC"), Sent("O1.NC", 2));
  EXPECT_EQ(OnServer("O1.NC"), "%\n" + longest + "\n");
}

// ---- what the control decides before the server is asked ----

TEST_F(SendTest, EscAtTheConfirmationSendsNothingAndClosesTheFile) {
  Put("O1.NC", "M30\r\n");
  h.program().UsbMounted = true;
  Start();
  EnterName("O1.NC");
  WaitForConfirm();
  // Other keys change nothing: function keys, a letter, an extended key whose code is 13.
  h.screen().PushKeys({key::Extended(key::kF1), "x", key::Extended(13), " "});
  ASSERT_TRUE(h.screen().WaitForKeysTaken());
  const std::string before = h.screen().Text();
  h.screen().PushKey("\x1b");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.status(), -1);
  EXPECT_EQ(h.screen().Text(), before);
  EXPECT_EQ(h.peer().Transcript(), "");
  EXPECT_TRUE(h.program().UsbMounted);
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::NoHandler);
  EXPECT_EQ(OpenDescriptorsOf(h.ProgramsDir() / "O1.NC"), 0);
}

TEST_F(SendTest, EscAtTheFilePromptLeavesEverythingAsItWas) {
  h.errors().SetPolicy(ErrorPolicy::ReceiveErrorHandler);
  Start();
  ASSERT_TRUE(h.screen().WaitForText("File to send:"));
  h.screen().PushKey("\x1b");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.peer().Transcript(), "");
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::ReceiveErrorHandler);
}

TEST_F(SendTest, TheFilePromptStandsInTheMenusColours) {
  Start();
  ASSERT_TRUE(h.screen().WaitForText("File to send:"));
  EXPECT_EQ(h.screen().Cells()[0].attr, MakeAttr(HighlightColour, BackgroundColour));
  h.screen().PushKey("\x1b");
  ASSERT_TRUE(h.Join());
}

TEST_F(SendTest, AfterANotFoundEscAtThePromptKeepsTheSendHandler) {
  Start();
  EnterName("NOPE.NC");
  ASSERT_TRUE(h.screen().WaitForText("File not found"));
  h.screen().PushKey(" ");
  ASSERT_TRUE(h.screen().WaitForKeysTaken());
  h.screen().PushKey("\x1b");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.peer().Transcript(), "");
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::SendErrorHandler);
  EXPECT_FALSE(h.errors().HandlerActive());
}

TEST_F(SendTest, AMissingFileAfterTheSendIsNoRestartOfIt) {
  // The send is over, its handler still in force: a missing file now ends through the
  // handler instead of throwing a restart that no send would catch.
  Start();
  EnterName("NOPE.NC");
  ASSERT_TRUE(h.screen().WaitForText("File not found"));
  h.screen().PushKey(" ");
  ASSERT_TRUE(h.screen().WaitForKeysTaken());
  h.screen().PushKey("\x1b");
  ASSERT_TRUE(h.Join());
  bool restart_escaped = false;
  h.screen().PushKey(" ");
  const int status = h.RunHere([&](Program& p) {
    try {
      p.errors.Raise(err::kFileNotFound, Place::kListingRead);
    } catch (const SendRestart&) {
      restart_escaped = true;
    }
  });
  EXPECT_FALSE(restart_escaped);
  EXPECT_EQ(status, 1);
  EXPECT_NE(h.screen().Text().find("Communication error"), std::string::npos);
}

class SendNameRefusalTest : public SendTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SendNameRefusalTest, ANameThatIsNoPlainFileNameIsRefusedAndThePromptComesBack) {
  const std::string name = GetParam();
  fs::create_directories(h.ProgramsDir() / "sub");
  Put("sub/O1.NC", "M30\r\n");
  WriteFile(h.Root() / "c" / "O1.NC", "M30\r\n");
  Start();
  EnterName(name);
  ASSERT_TRUE(h.screen().WaitForText("Not a plain file name")) << h.screen().Text();
  EXPECT_EQ(h.screen().RowTrimmed(13),
            "    Not a plain file name of C:\\PROGRAMS-nothing was sent");
  EXPECT_EQ(h.screen().RowTrimmed(14), "    Press any key to return to file selection screen");
  h.screen().PushKey("x");
  ASSERT_TRUE(h.screen().WaitForKeysTaken());
  ASSERT_TRUE(h.screen().WaitForText("File to send:"));
  h.screen().PushKey("\x1b");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.peer().Transcript(), "");
  EXPECT_EQ(h.screen().Text(), PromptScreen(h.ProgramsDir()));
}

INSTANTIATE_TEST_SUITE_P(Names, SendNameRefusalTest,
                         ::testing::Values("..", ".", "sub\\O1.NC", "sub/O1.NC", "..\\O1.NC",
                                           "C:O1.NC", "c:\\PROGRAMS\\sub\\O1.NC", "O1\x7f.NC",
                                           "O1\x01.NC", "O1\t.NC"),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           return "case" + std::to_string(param_info.index);
                         });

struct LongCase {
  const char* what;
  std::string file;
  long refused_line;  // 0: accepted
};

class SendLongLineTest : public SendTest, public ::testing::WithParamInterface<LongCase> {};

TEST_P(SendLongLineTest, ALineTheServerWouldCutIsRefusedBeforeAnythingIsSent) {
  const LongCase& c = GetParam();
  Put("BIG.NC", c.file);
  Start();
  EnterName("BIG.NC");
  if (c.refused_line == 0) {
    WaitForConfirm();
    h.screen().PushKey("\x1b");
    ASSERT_TRUE(h.Join());
    EXPECT_EQ(h.peer().Transcript(), "") << c.what;
    return;
  }
  ASSERT_TRUE(h.screen().WaitForText("too long")) << h.screen().Text();
  EXPECT_EQ(h.screen().RowTrimmed(1), "File to send: BIG.NC C:\\PROGRAMS\\BIG.NC");
  // The terminal keeps 4095 bytes of a line, and the mark in front takes one of them.
  EXPECT_EQ(h.screen().RowTrimmed(13), "    Line " + std::to_string(c.refused_line) +
                                           " is too long to send (more than 4094 characters)")
      << c.what;
  EXPECT_EQ(h.screen().RowTrimmed(14), "    Press any key to return to file selection screen");
  EXPECT_EQ(OpenDescriptorsOf(h.ProgramsDir() / "BIG.NC"), 0);
  h.screen().PushKey("x");
  ASSERT_TRUE(h.screen().WaitForKeysTaken());
  h.screen().PushKey("\x1b");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.peer().Transcript(), "");
  EXPECT_EQ(h.screen().Text(), PromptScreen(h.ProgramsDir()));
}

const std::string k4094(4094, 'x');
const std::string k4095(4095, 'x');

INSTANTIATE_TEST_SUITE_P(
    Lengths, SendLongLineTest,
    ::testing::Values(
        LongCase{"4094 bytes fit", "A\r\n" + k4094 + "\r\n", 0},
        LongCase{"4095 bytes do not", "A\r\n\r\n" + k4095 + "\r\n", 3},
        LongCase{"the last line without terminator", "A\r\n" + k4095, 2},
        LongCase{"LF lines are the server's lines", "A\n" + k4094 + "\n" + k4094 + "\n", 0},
        LongCase{"an LF line counts as a line", "A\nB\r\n\n" + k4095 + "\n", 4},
        LongCase{"quoted bytes count once", std::string(4094, '\x03') + "\r\n", 0},
        LongCase{"a NUL does not end the line",
                 std::string(3000, 'x') + std::string(1, '\0') + std::string(1094, 'y') + "\r\n",
                 1},
        LongCase{"bytes after Ctrl-Z are not sent", "A\r\n\x1a" + k4095, 0}),
    CaseName<LongCase>);

TEST_F(SendTest, ASilentServerGetsNoLineOfTheProgram) {
  // No reader confirms that it reads: not a byte of the program goes, not even the end
  // line, the reader is interrupted, and the operator is told.
  Put("O1.NC", "(SECRET LINE)\r\n");
  h.program().shell.probed = true;  // the tools were asked for at start-up
  Start();
  EnterName("O1.NC");
  WaitForConfirm();
  h.screen().PushKey("\r");
  ASSERT_TRUE(h.Join(40s));
  EXPECT_EQ(h.status(), -1);
  const std::string sent = h.peer().Transcript();
  EXPECT_EQ(sent.find("SECRET"), std::string::npos) << sent;
  EXPECT_EQ(sent.find(kEndLine), std::string::npos) << sent;
  // The take, then three interrupts, each followed by the empty command that confirms
  // the reader.
  EXPECT_EQ(
      test::SentBodies(sent),
      (std::vector<std::string>{
          TakeBody(Lookup("O1.NC", "[Oo]1.[Nn][Cc]"), "/share/.O1.NC.vni-new"), ":", ":", ":"}))
      << sent;
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\x03'), 3) << sent;
  EXPECT_EQ(h.program().last.text,
            "O1.NC NOT sent: the server did not answer; /share/O1.NC was not changed");
}

TEST_F(SendTest, AServerThatRefusesTheTakeGetsNoLineAndItsWordsAreShown) {
  // The take command ends at once with a status and no token of a reader that reads.
  test::ServeFramed(h.peer(), [](const std::string& body) -> std::optional<test::BodyReply> {
    if (body.find(".O1.NC.vni-new") != std::string::npos) {
      return test::BodyReply{"bash: /share/.O1.NC.vni-new: Read-only file system\n", 1};
    }
    if (body == test::kProbeBody) return test::ToolsFound(body);
    return std::nullopt;
  });
  Put("O1.NC", "(SECRET LINE)\r\n");
  Start();
  EnterName("O1.NC");
  WaitForConfirm();
  h.screen().PushKey("\r");
  ASSERT_TRUE(h.Join(20s));
  EXPECT_EQ(h.peer().Transcript().find("SECRET"), std::string::npos);
  EXPECT_EQ(h.program().last.text,
            "O1.NC NOT sent: bash: /share/.O1.NC.vni-new: Read-only file system");
}

// ---- the local file by the control's line rules, in pieces --------------------------

struct ReadCase {
  const char* what;
  std::string file;
  std::vector<std::string> lines;
};

class ProgramReaderTest : public ::testing::TestWithParam<ReadCase> {
 protected:
  test::TempDir dir;
};

std::vector<std::string> ReadLines(TextReader& reader, size_t* most = nullptr) {
  std::vector<std::string> lines;
  std::string piece, line;
  bool ends = false;
  int error = 0;
  while (reader.ReadPiece(piece, ends, &error)) {
    if (most != nullptr && piece.size() > *most) *most = piece.size();
    line += piece;
    if (ends) {
      lines.push_back(line);
      line.clear();
    }
  }
  EXPECT_EQ(error, 0);
  EXPECT_EQ(line, "") << "a piece without the end of its line";
  return lines;
}

TEST_P(ProgramReaderTest, GivesTheLinesOfTheFile) {
  const ReadCase& c = GetParam();
  const fs::path path = dir.path() / "p.nc";
  WriteFile(path, c.file);
  TextReader reader;
  ASSERT_EQ(reader.Open(path.string()), 0);
  EXPECT_EQ(ReadLines(reader), c.lines) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ProgramReaderTest,
    ::testing::Values(
        ReadCase{"empty", "", {}}, ReadCase{"CR LF", "A\r\nB\r\n", {"A", "B"}},
        ReadCase{"CR", "A\rB\r", {"A", "B"}}, ReadCase{"CR LF LF", "A\r\n\nB", {"A", "", "B"}},
        ReadCase{"LF CR", "A\n\rB", {"A", "", "B"}}, ReadCase{"LF", "A\nB\n", {"A", "B"}},
        ReadCase{"no terminator", "A", {"A"}}, ReadCase{"empty lines", "\r\n\r\r\n", {"", "", ""}},
        ReadCase{"Ctrl-Z",
                 "A\r\nB\x1a"
                 "C\r\n",
                 {"A", "B"}},
        ReadCase{"Ctrl-Z first",
                 "\x1a"
                 "A",
                 {}},
        ReadCase{"Ctrl-Z after CR", "A\r\x1a\n", {"A"}},
        ReadCase{"NUL and 8-bit", std::string("a\0\xff\r\n", 5), {std::string("a\0\xff", 3)}}),
    CaseName<ReadCase>);

TEST(ProgramReaderPieces, ALongLineComesInBoundedPiecesAndCrLfAcrossAReadIsOneEnd) {
  test::TempDir dir;
  const fs::path path = dir.path() / "p.nc";
  const size_t n = TextReader::kPieceLimit;
  // The CR is the last byte of the first read, its LF the first of the second.
  const std::string a(n - 1, 'a');
  const std::string b(3 * n + 17, 'b');
  WriteFile(path, a + "\r\n" + b + "\r\n" + "c");
  TextReader reader;
  ASSERT_EQ(reader.Open(path.string()), 0);
  size_t most = 0;
  EXPECT_EQ(ReadLines(reader, &most), (std::vector<std::string>{a, b, "c"}));
  EXPECT_LE(most, n);
}

TEST(ProgramReaderPieces, AFileThatCannotBeReadGivesItsNumber) {
  test::TempDir dir;
  TextReader reader;
  EXPECT_EQ(reader.Open((dir.path() / "missing.nc").string()), err::kFileNotFound);
  // A directory of that name is no program.
  EXPECT_EQ(reader.Open(dir.path().string()), err::kPathAccessError);
  EXPECT_FALSE(reader.IsOpen());
}

TEST(TerminalQuoting, QuotesExactlyTheBytesTheServersTerminalActsOn) {
  const std::string acted = {3, 4, 17, 18, 19, 21, 22, 23, 26, 28, 127};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool expected = acted.find(c) != std::string::npos;
    EXPECT_EQ(TerminalActsOn(static_cast<uint8_t>(b)), expected) << b;
    std::string out = "x";
    AppendForTerminal(std::string(1, c), out);
    EXPECT_EQ(out, expected ? std::string("x\x16") + c : std::string("x") + c) << b;
  }
}

}  // namespace
}  // namespace vni
