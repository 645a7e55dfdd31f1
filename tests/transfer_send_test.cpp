// The send as a whole program on a scripted pty line: the exact bytes that reach the line
// for programs of every shape, the names in the copy command, the screens, the not-found
// and too-long returns to the file prompt, the cancel, the wait for the server's "cat",
// and the reading of the local file by the control's line rules in bounded pieces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/headless.h"
#include "platform/files.h"
#include "support/program_harness.h"
#include "transfer/send.h"
#include "transfer/send_stream.h"

namespace vni {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kConfirm = "Press Enter to begin sending,or Esc to cancel";
// A cleared screen with the file prompt alone on row 1.
const std::string kOnlyThePrompt = "File to send:" + std::string(24, '\n');
// What the real bash with echo off sends when it takes a command line.
const std::string kPasteOffLine = "\x1b[?2004l\r\r\n";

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

std::string Header(const std::string& copy_command) {
  return "stty -echo\r" + copy_command + "\r";
}

// A whole program whose line answers as the server's bash does: "stty -echo" with the
// paste-off line and the next prompt, the copy command with the paste-off line alone
// (cat is silent).
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.line().OpenLine(h.program().settings.PortSpec);
    ASSERT_TRUE(h.line().IsOpen()) << h.line().OpenProblemText();
    h.peer().On("stty -echo", test::BashReply(""));
    if (answer_copy_command) {
      h.peer().OnAny([](const std::string& line) {
        return line.rfind("cat > ", 0) == 0 ? kPasteOffLine : std::string();
      });
    }
  }

  void Put(const std::string& name, const std::string& bytes) {
    WriteFile(h.ProgramsDir() / name, bytes);
  }

  // The menu leaves HighlightColour in force when it calls the send.
  void Start() {
    h.console().SetColours(HighlightColour, BackgroundColour);
    h.Start([](Program& p) { SendProgram(p); });
  }
  void EnterName(const std::string& name) {
    ASSERT_TRUE(h.screen().WaitForText("File to send:"));
    h.screen().Type(name);
    h.screen().PushKey("\r");
  }
  void WaitForConfirm() { ASSERT_TRUE(h.screen().WaitForText(kConfirm)) << h.screen().Text(); }
  // Waits until the byte 4 that ends the input (not a quoted one) has been sent.
  bool WaitForEndOfInput(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string t = h.peer().Transcript();
      for (size_t i = t.find('\x04'); i != std::string::npos; i = t.find('\x04', i + 1)) {
        if (i == 0 || t[i - 1] != '\x16') return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // The shell's prompt once "cat" has ended.
  void AnswerEndOfInput() {
    EXPECT_TRUE(WaitForEndOfInput());
    h.peer().Send("\x1b[?2004hpi@raspberrypi:~ $ ");
  }
  // A complete send of `name`; gives what went on the line.
  std::string SendAll(const std::string& name) {
    Start();
    EnterName(name);
    WaitForConfirm();
    h.screen().PushKey("\r");
    AnswerEndOfInput();
    EXPECT_TRUE(h.Join());
    EXPECT_EQ(h.status(), -1);
    return h.peer().Transcript();
  }

  bool answer_copy_command = true;
  test::ProgramHarness h;
};

struct WireCase {
  const char* what;
  std::string file;
  std::string lines;  // what follows the copy command, before the byte 4
};

class SendWireTest : public SendTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(SendWireTest, PutsExactlyTheTableBytesOnTheLine) {
  const WireCase& c = GetParam();
  Put("O1000.NC", c.file);
  const std::string sent = SendAll("O1000.NC");
  EXPECT_EQ(sent, Header("cat > /share/O1000.NC") + c.lines + "\x04") << c.what;
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::NoHandler);
  EXPECT_EQ(OpenDescriptorsOf(h.ProgramsDir() / "O1000.NC"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SendWireTest,
    ::testing::Values(
        WireCase{"CR LF lines", "%\r\nO0001\r\nG0 X1\r\nM30\r\n%\r\n", "%\rO0001\rG0 X1\rM30\r%\r"},
        WireCase{"bare CR lines", "%\rO0001\rG0 X1\rM30\r%\r", "%\rO0001\rG0 X1\rM30\r%\r"},
        WireCase{"empty file", "", ""}, WireCase{"Ctrl-Z first", "\x1a%\r\nO1\r\n", ""},
        WireCase{"lone LF inside a line", "A\nB\r\nC\r\n", "A\nB\rC\r"},
        WireCase{"LF line ends", "G0\nG1\n", "G0\nG1\n\r"},
        WireCase{"last line without terminator", "A\r\nB", "A\rB\r"},
        WireCase{"empty lines", "A\r\n\r\n\rB\r\n", "A\r\r\rB\r"},
        WireCase{"only an empty line", "\r\n", "\r"},
        WireCase{"lines after Ctrl-Z", "A\r\nB\x1a\r\nC\r\n", "A\rB\r"},
        WireCase{"Ctrl-Z at a line start",
                 "A\r\n\x1a"
                 "B\r\n",
                 "A\r"},
        WireCase{"CR then LF after Ctrl-Z", "A\r\x1a\n", "A\r"},
        WireCase{"bytes the terminal acts on are quoted",
                 Bytes({'I', 3,  'Q', 28, 'E', 127, 'K', 21, 'W', 23, 'V', 22,
                        'R', 18, 'S', 19, 'T', 17,  'D', 4,  '.', 13, 10}),
                 Bytes({'I', 22, 3,   'Q', 22, 28,  'E', 22, 127, 'K', 22, 21,  'W', 22, 23,  'V',
                        22,  22, 'R', 22,  18, 'S', 22,  19, 'T', 22,  17, 'D', 22,  4,  '.', 13})},
        WireCase{"other bytes go as they are",
                 Bytes({1, 2, 7, 8, 9, 11, 12, 14, 15, 27, 29, 30, 31, 0x80, 0xff, 0, 13, 10}),
                 Bytes({1, 2, 7, 8, 9, 11, 12, 14, 15, 27, 29, 30, 31, 0x80, 0xff, 0, 13})}),
    CaseName<WireCase>);

struct NameCase {
  std::string name;
  std::string remote_dir;
  std::string copy_command;
};

class SendNameTest : public SendTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SendNameTest, TheCopyCommandNamesTheFileAsOneShellWord) {
  const NameCase& c = GetParam();
  Put(c.name, "M30\r\n");
  h.program().settings.RemoteDir = c.remote_dir;
  EXPECT_EQ(SendAll(c.name), Header(c.copy_command) + "M30\r\x04");
}

INSTANTIATE_TEST_SUITE_P(
    Names, SendNameTest,
    ::testing::Values(NameCase{"O1234.NC", "/share", "cat > /share/O1234.NC"},
                      NameCase{"a_b-9.nc", "usb/PROGRAMS", "cat > usb/PROGRAMS/a_b-9.nc"},
                      NameCase{"MY PROG$1.NC", "/share", "cat > /share/'MY PROG$1.NC'"},
                      NameCase{"it's&(x)`.nc", "/share", "cat > /share/'it'\\''s&(x)`.nc'"}));

TEST_F(SendTest, TheLocalNameIsFoundWhateverItsLetterCase) {
  Put("o1000.nc", "M30\r\n");
  // The file is looked up as DOS would; the server gets the name as typed.
  EXPECT_EQ(SendAll("O1000.NC"), Header("cat > /share/O1000.NC") + "M30\r\x04");
}

TEST_F(SendTest, AMountedStickIsUnmountedAfterTheEndOfInput) {
  Put("O1.NC", "M30\r\n");
  h.program().UsbMounted = true;
  h.program().settings.RemoteDir = "usb/PROGRAMS";
  EXPECT_EQ(SendAll("O1.NC"),
            Header("cat > usb/PROGRAMS/O1.NC") + "M30\r\x04" + "sudo umount /media/usb\r");
  EXPECT_FALSE(h.program().UsbMounted);
}

TEST_F(SendTest, EscAtTheConfirmationSendsNothingAndClosesTheFile) {
  Put("O1.NC", "M30\r\n");
  h.program().UsbMounted = true;
  Start();
  EnterName("O1.NC");
  WaitForConfirm();
  EXPECT_EQ(OpenDescriptorsOf(h.ProgramsDir() / "O1.NC"), 1);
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

TEST_F(SendTest, TheScreenShowsThePathThePromptAndEveryLineFromRow3) {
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
  AnswerEndOfInput();
  ASSERT_TRUE(h.Join());
  // 2 + 30 rows of output and the final line end: the screen scrolled by 8 rows.
  for (int row = 1; row <= 24; ++row) {
    EXPECT_EQ(h.screen().RowTrimmed(row), "N" + std::to_string(row + 6) + " G1") << row;
  }
  EXPECT_EQ(h.screen().RowTrimmed(25), "");
  EXPECT_EQ(h.screen().Cells()[0].attr, MakeAttr(NormalColour, BackgroundColour));
}

TEST_F(SendTest, TheFilePromptStandsInTheMenusColours) {
  Start();
  ASSERT_TRUE(h.screen().WaitForText("File to send:"));
  EXPECT_EQ(h.screen().Cells()[0].attr, MakeAttr(HighlightColour, BackgroundColour));
  h.screen().PushKey("\x1b");
  ASSERT_TRUE(h.Join());
}

TEST_F(SendTest, AMissingFileShowsThePathAndTheErrorThenTheClearedPrompt) {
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
  auto only_prompt = [&] { return h.screen().Text() == kOnlyThePrompt; };
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !only_prompt() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(h.screen().Text(), kOnlyThePrompt);
  EXPECT_EQ(h.screen().Cells()[0].attr, MakeAttr(NormalColour, BackgroundColour));
  // The second try finds the file and sends it.
  Put("NOPE.NC", "M30\r\n");
  EnterName("NOPE.NC");
  WaitForConfirm();
  h.screen().PushKey("\r");
  AnswerEndOfInput();
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.peer().Transcript(), Header("cat > /share/NOPE.NC") + "M30\r\x04");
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
  EXPECT_EQ(h.screen().RowTrimmed(13), "    Line " + std::to_string(c.refused_line) +
                                           " is too long to send (more than 4095 characters)")
      << c.what;
  EXPECT_EQ(h.screen().RowTrimmed(14), "    Press any key to return to file selection screen");
  EXPECT_EQ(OpenDescriptorsOf(h.ProgramsDir() / "BIG.NC"), 0);
  h.screen().PushKey("x");
  ASSERT_TRUE(h.screen().WaitForKeysTaken());
  h.screen().PushKey("\x1b");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.peer().Transcript(), "");
  EXPECT_EQ(h.screen().Text(), kOnlyThePrompt);
}

const std::string k4095(4095, 'x');
const std::string k4096(4096, 'x');

INSTANTIATE_TEST_SUITE_P(
    Lengths, SendLongLineTest,
    ::testing::Values(
        LongCase{"4095 bytes fit", "A\r\n" + k4095 + "\r\n", 0},
        LongCase{"4096 bytes do not", "A\r\n\r\n" + k4096 + "\r\n", 3},
        LongCase{"the last line without terminator", "A\r\n" + k4096, 2},
        LongCase{"LF lines are the server's lines", "A\n" + k4095 + "\n" + k4095 + "\n", 0},
        LongCase{"an LF line counts as a line", "A\nB\r\n\n" + k4096 + "\n", 4},
        LongCase{"quoted bytes count once", std::string(4095, '\x03') + "\r\n", 0},
        LongCase{"a NUL does not end the line",
                 std::string(3000, 'x') + std::string(1, '\0') + std::string(1095, 'y') + "\r\n",
                 1},
        LongCase{"bytes after Ctrl-Z are not sent", "A\r\n\x1a" + k4096, 0}),
    CaseName<LongCase>);

TEST_F(SendTest, TheKeyboardIsNotReadFromEnterToTheEnd) {
  Put("O1.NC", "M30\r\n");
  Start();
  EnterName("O1.NC");
  WaitForConfirm();
  h.screen().PushKeys({"\r", "z"});
  AnswerEndOfInput();
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.peer().Transcript(), Header("cat > /share/O1.NC") + "M30\r\x04");
  // The key typed ahead is still waiting for the menu to throw it away.
  EXPECT_TRUE(h.console().KeyWaiting());
  EXPECT_EQ(h.console().ReadKey(), "z");
}

class SendWaitTest : public SendTest {
 protected:
  SendWaitTest() { answer_copy_command = false; }
};

TEST_F(SendWaitTest, TheFirstLineWaitsUntilTheShellHasTakenTheCopyCommand) {
  Put("O1.NC", "%\r\nO0001\r\n");
  Start();
  EnterName("O1.NC");
  WaitForConfirm();
  h.screen().PushKey("\r");
  const std::string header = Header("cat > /share/O1.NC");
  ASSERT_TRUE(h.peer().WaitForSent(header));
  // While the shell has not answered the copy command, not a byte of the program goes.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(h.peer().Transcript(), header);
  h.peer().Send(kPasteOffLine);
  AnswerEndOfInput();
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.peer().Transcript(), header + "%\rO0001\r\x04");
}

TEST_F(SendTest, TheLineIsLetGoOnlyOnceTheServerHasTheWholeProgram) {
  // The last bytes may still be on their way when the writes have returned; the stick
  // is unmounted, and the menu comes back, after the prompt that follows the end of cat.
  Put("O1.NC", "M30\r\n");
  h.program().UsbMounted = true;
  Start();
  EnterName("O1.NC");
  WaitForConfirm();
  h.screen().PushKey("\r");
  ASSERT_TRUE(WaitForEndOfInput());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(h.peer().Transcript().find("sudo umount"), std::string::npos);
  h.peer().Send("\x1b[?2004hpi@raspberrypi:~ $ ");
  ASSERT_TRUE(h.peer().WaitForSent("\x04sudo umount /media/usb\r"));
  ASSERT_TRUE(h.Join());
}

TEST_F(SendWaitTest, ASilentServerHoldsTheProgramBackOnlyForATimeLimit) {
  Put("O1.NC", "%\r\n");
  Start();
  EnterName("O1.NC");
  WaitForConfirm();
  h.screen().PushKey("\r");
  const std::string header = Header("cat > /share/O1.NC");
  ASSERT_TRUE(h.peer().WaitForSent(header));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.peer().WaitForSent(header + "%\r", 10s));
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_GE(held, 1500ms);
  EXPECT_LE(held, 4s);
  // Nor does the missing prompt after the end of input hold the program for ever.
  ASSERT_TRUE(h.Join(10s));
  EXPECT_EQ(h.peer().Transcript(), header + "%\r\x04");
}

TEST_F(SendTest, ALongLineIsShownAsOneWriteWouldShowIt) {
  // 300 bytes on one line, then a line of LF-separated pieces longer than a read piece.
  std::string big;
  while (big.size() < TextReader::kPieceLimit + 5000) big += "G1 X1.5 Y2.25\n";
  const std::string first(300, 'a');
  Put("O1.NC", first + "\r\n" + big + "\r\nM30\r\n");
  const std::string sent = SendAll("O1.NC");
  EXPECT_EQ(sent, Header("cat > /share/O1.NC") + first + "\r" + big + "\r" + "M30\r\x04");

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
  EXPECT_EQ(h.screen().Text(), backend.Text());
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
        ReadCase{"CR", "A\rB\r", {"A", "B"}}, ReadCase{"CR LF LF", "A\r\n\nB", {"A", "\nB"}},
        ReadCase{"LF CR", "A\n\rB", {"A\n", "B"}}, ReadCase{"no terminator", "A", {"A"}},
        ReadCase{"empty lines", "\r\n\r\r\n", {"", "", ""}},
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
