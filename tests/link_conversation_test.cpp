// The shell conversation: the shell-literal form (checked by the real bash), the marker
// search, and the start-up wait for the prompt on a real pty with a headless console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/headless.h"
#include "link/conversation.h"
#include "link/guard.h"
#include "link/serial_line.h"
#include "platform/errors.h"
#include "platform/wait.h"
#include "support/recording_sink.h"
#include "support/simulated_server.h"

// Checks the shell conversation in three layers. The literal form and the marker search are
// compared with tables of cases, and the literals also go through a real bash started by
// RunProgram. The wait for the prompt runs on a thread of the PromptWait fixture, while the test
// thread feeds bytes into a pty master and keys into the headless console, then reads back the
// screen rows and the bytes left on the line. The last test joins all three against the simulated
// server's bash, with names going out as literals and a marker search finding each following
// prompt.
extern char** environ;

namespace vni {
namespace {

using test::RecordingSink;

using namespace std::chrono_literals;

constexpr char kSpec[] = "com1:9600,n,8,1,rs,cs,ds,cd";

// Polls about once a millisecond on the calling thread. The condition is tried before the clock,
// so one that already holds succeeds whatever the limit, and one that becomes true during the last
// sleep still counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vni-link-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; afterwards
    // tmpl holds the real name.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs argv with no shell in between; gives its standard output, or nullopt when it failed.
std::optional<std::string> RunProgram(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the pipe's write end becomes standard output, and the read end, which only the
  // parent uses, is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer. Its entries point into argv's strings, which
  // outlive the spawn.
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end before reading: read reports the end only when no
  // writer is left, so the loop below would otherwise never finish. After a failed spawn this also
  // makes the first read return 0 at once.
  close(out[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  // The wait comes after all output has been read, since a child that fills the pipe blocks until
  // someone empties it and would never exit.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// ---- the shell-literal form ----

struct LiteralCase {
  std::string name, literal;
};

class ShellLiteralForm : public testing::TestWithParam<LiteralCase> {};

TEST_P(ShellLiteralForm, IsWrittenSo) {
  EXPECT_EQ(ShellLiteral(GetParam().name), GetParam().literal);
}

// Names made of letters, digits, '.', '_' and '-' are expected unchanged, and so is the empty
// name. Any other byte here, a slash included, puts the whole name in single quotes. A quote
// inside closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
INSTANTIATE_TEST_SUITE_P(
    Names, ShellLiteralForm,
    testing::Values(LiteralCase{"O1234", "O1234"}, LiteralCase{"part_2.NC", "part_2.NC"},
                    LiteralCase{"a-b.c_D9", "a-b.c_D9"}, LiteralCase{"-rf", "-rf"},
                    LiteralCase{"..", ".."}, LiteralCase{"", ""},
                    LiteralCase{"my part.nc", "'my part.nc'"}, LiteralCase{"$HOME", "'$HOME'"},
                    LiteralCase{"a&b", "'a&b'"}, LiteralCase{"(x)", "'(x)'"},
                    LiteralCase{"`id`", "'`id`'"}, LiteralCase{"*", "'*'"}, LiteralCase{"~", "'~'"},
                    LiteralCase{"~/x", "'~/x'"}, LiteralCase{"it's", "'it'\\''s'"},
                    LiteralCase{"'", "''\\'''"}, LiteralCase{"''", "''\\'''\\'''"},
                    LiteralCase{"a\\b", "'a\\b'"}, LiteralCase{"x;rm y", "'x;rm y'"},
                    LiteralCase{"caf\xe9", "'caf\xe9'"}, LiteralCase{"p\x7f", "'p\x7f'"},
                    LiteralCase{"a/b", "'a/b'"}));

// Names that hold each byte 1..255 but CR and LF, alone and between letters, each come out
// of the real bash as the same single word.
TEST(ShellLiteralForm, EveryByteSurvivesTheRealBash) {
  std::vector<std::string> names;
  // The loop gives 253 bytes (255 without CR and LF) in three forms each, and with the three names
  // added below that makes 762 words. Zero is left out because no shell word can hold it, which is
  // also what lets it separate the words in the output.
  for (int b = 1; b < 256; ++b) {
    if (b == '\r' || b == '\n') continue;
    const std::string byte(1, static_cast<char>(b));
    names.push_back(byte);
    names.push_back("a" + byte + "b");
    names.push_back(byte + byte + "-" + byte);
  }
  names.push_back("it's 'quoted' \\ \"twice\"");
  names.push_back("-n");
  names.push_back("--");
  std::string script;
  // Each name is an argument after the format, so "-n" and "--" are printed as data and not taken
  // as options of printf.
  for (const auto& name : names) script += "printf '%s\\0' " + ShellLiteral(name) + "\n";
  // Under C.UTF-8 a lone byte from 0x80 up is no valid character, while under C each byte stands
  // for itself; the quoting has to hold in both.
  for (const char* locale : {"C", "C.UTF-8"}) {
    const auto out = RunProgram(
        {"env", std::string("LC_ALL=") + locale, "bash", "--norc", "--noprofile", "-c", script});
    ASSERT_TRUE(out.has_value()) << "bash failed in locale " << locale;
    std::vector<std::string> words;
    std::string word;
    for (char c : *out) {
      if (c == '\0') {
        words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    // A literal that split into two words, or vanished, changes the count. This has to stop the
    // test, because the loop below indexes words by the positions in names.
    ASSERT_EQ(words.size(), names.size()) << "a name did not stay one word in " << locale;
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(words[i], names[i]) << "name " << i << " in " << locale;
    }
  }
}

// ---- the marker search ----

struct MarkerCase {
  std::string marker, stream;
  std::vector<size_t> completes_at;  // indexes of the bytes that complete an occurrence
};

class MarkerSearch : public testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerSearch, ReportsEveryOccurrenceAtItsLastByte) {
  const MarkerCase& c = GetParam();
  // The watch is fed one byte at a time, as from the line, and Feed must answer true exactly at
  // the byte that completes an occurrence. Seen must then stay true to the end of the stream,
  // however many bytes follow the match.
  MarkerWatch watch(c.marker);
  std::vector<size_t> at;
  for (size_t i = 0; i < c.stream.size(); ++i) {
    if (watch.Feed(static_cast<uint8_t>(c.stream[i]))) at.push_back(i);
  }
  EXPECT_EQ(at, c.completes_at);
  EXPECT_EQ(watch.Seen(), !c.completes_at.empty());
}

// Occurrences may overlap: "abab" in "abababab" completes at 3, 5 and 7. A mismatch must keep the
// longest part that can still start a match: for "abcabd" in "abcabcabd", the c at index 5 breaks
// a match of five bytes but leaves "abc" matched, so the d at 8 completes it. The last case gives
// its lengths because a zero byte would end a plain literal.
INSTANTIATE_TEST_SUITE_P(
    Streams, MarkerSearch,
    testing::Values(MarkerCase{"$ ", "a$ b$$ $", {2, 6}}, MarkerCase{"$ ", "$$$$", {}},
                    MarkerCase{"pi@", "ppi@pi@p", {3, 6}}, MarkerCase{"aab", "aaab", {3}},
                    MarkerCase{"abab", "abababab", {3, 5, 7}}, MarkerCase{"aa", "aaa", {1, 2}},
                    MarkerCase{"abcabd", "abcabcabd", {8}},
                    MarkerCase{"aabaab", "aabaabaab", {5, 8}},
                    MarkerCase{"?2004l", "\x1b[?2004h$ ls\r\x1b[?2004l\rO1000\r", {20}},
                    MarkerCase{"?2004l", "?2004?2004l", {10}},
                    MarkerCase{
                        std::string("\xff\x00", 2), std::string("\xff\xff\x00\x00", 4), {2}}));

TEST(MarkerSearchState, ResetForgetsAPartialMatchAndResetSeenTheOccurrence) {
  MarkerWatch watch("pi@");
  watch.Feed('p');
  watch.Feed('i');
  // After "pi" only the '@' is missing, so a Reset that kept the partial match would show at the
  // next Feed.
  watch.Reset();
  EXPECT_FALSE(watch.Feed('@'));
  EXPECT_FALSE(watch.Seen());
  for (char c : std::string("pi@")) watch.Feed(static_cast<uint8_t>(c));
  EXPECT_TRUE(watch.Seen());
  watch.ResetSeen();
  EXPECT_FALSE(watch.Seen());
  // A completed match leaves nothing that a lone '@' could complete a second time.
  EXPECT_FALSE(watch.Feed('@'));
}

// ---- waiting for the prompt ----

// The program's console and line; the test plays the server on a pty master and the
// operator on the headless keyboard. WaitForPrompt runs on a thread of its own.
class PromptWait : public testing::Test {
 protected:
  // Raw mode keeps the terminal from echoing the test's own bytes back to the master, where
  // SentByProgram would take them for the program's, and from translating CR and LF. The master
  // does not block, so a read with nothing there returns at once. The line written at the end
  // fills row 1, which is why the tests look for the prompt in row 2.
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    slave_path_ = name;
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    setenv("VNI_COM1", slave_path_.c_str(), 1);
    console_.WriteLine("Connecting to server.....");
    console_.Present();
  }
  // A failed ASSERT can leave the test with the wait still running. The break ends that wait, and
  // the join must come before the line is closed, since the thread uses it; destroying a joinable
  // thread would also terminate the process. The break request is then cleared so that it does not
  // outlast the test.
  void TearDown() override {
    if (thread_.joinable()) {
      RequestBreak();
      thread_.join();
    }
    ClearBreak();
    line_.CloseLine();
    close(master_);
    close(slave_);
    unsetenv("VNI_COM1");
  }

  void OpenLine() {
    line_.OpenLine(kSpec);
    ASSERT_TRUE(line_.IsOpen());
  }

  // The hint delay is a parameter so that tests about the hint need not sit through the default
  // one. An end of the program arrives as a ProgramEnd exception, which must be caught here,
  // because one leaving a thread's function terminates the process.
  void Start(std::chrono::milliseconds hint_delay = kPromptHintDelay) {
    thread_ = std::thread([this, hint_delay] {
      try {
        WaitForPrompt(console_, line_, "$ ", "COM1", hint_delay);
        status_ = -1;
      } catch (const ProgramEnd& end) {
        status_ = end.exit_status;
      }
      console_.Present();
      // Set last, after the status and the final screen. status_ and learned_ are plain members,
      // so the test reads them only after the join in Finish.
      done_ = true;
    });
  }
  // The same for a prompt ending with any of `endings`; learned_ is the prompt it gives.
  void StartWithEndings(std::vector<std::string> endings,
                        std::chrono::milliseconds hint_delay = kPromptHintDelay) {
    // The endings are moved into the lambda because the thread outlives this call, and a reference
    // to the parameter would dangle.
    thread_ = std::thread([this, endings = std::move(endings), hint_delay] {
      try {
        learned_ = WaitForPrompt(console_, line_, endings, "COM1", hint_delay);
        status_ = -1;
      } catch (const ProgramEnd& end) {
        status_ = end.exit_status;
      }
      console_.Present();
      done_ = true;
    });
  }
  // -1 when WaitForPrompt returned, else the status it ended the program with.
  int Finish() {
    // A wait that overruns ten seconds is reported, then broken off, so that the join below
    // returns instead of hanging the whole run. The result is then whatever status the break gave,
    // or -2 if none was set.
    EXPECT_TRUE(WaitUntil([&] { return done_.load(); }, 10s)) << "WaitForPrompt still waiting";
    if (!done_) RequestBreak();
    thread_.join();
    return status_;
  }

  // Writes until the pty has taken everything. A full pty makes the write fail rather than block,
  // so the loop then polls for up to 10 ms and tries again. sent_ counts only bytes really
  // written, which AllTaken relies on.
  void SendToProgram(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        sent_ += static_cast<uint64_t>(w);
      } else {
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
  }
  // Everything the program has put on the line so far.
  std::string SentByProgram() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  // Every byte sent so far has arrived and the program has taken it.
  bool AllTaken() {
    // Both halves are needed: the queue is also empty before the bytes arrive, and the received
    // count is also reached while they still wait unread. A failed count becomes -1 and so never
    // passes for an empty queue.
    return line_.BytesReceived() == sent_ && line_.WaitingCount().value_or(-1) == 0;
  }
  std::string Queued() {
    const int n = line_.WaitingCount().value_or(0);
    // A failed read gives "?", which none of the expected leftovers equals, so it cannot pass for
    // an empty queue.
    return line_.ReadBytes(n).value_or("?");
  }
  std::string Row(int row) { return backend_.RowTrimmed(row); }

  int master_ = -1, slave_ = -1;
  std::string slave_path_;
  uint64_t sent_ = 0;
  // Members are built in this order and destroyed in reverse: the backend takes the waiter, and
  // the console and the line take the sink and the waiter, so those must come first.
  Waiter waiter_;
  HeadlessBackend backend_{&waiter_};
  RecordingSink sink_;
  Console console_{backend_, sink_, waiter_};
  SerialLine line_{sink_, waiter_};
  std::thread thread_;
  std::atomic<bool> done_{false};
  int status_ = -2;
  std::string learned_;
};

struct PromptCase {
  const char* what;
  std::vector<std::string> chunks;  // each arrives after the program took the one before
  std::string left_queued;
};

class PromptArrival : public PromptWait, public testing::WithParamInterface<PromptCase> {};

// Sends all chunks but the last one by one, waiting until each is consumed, so that a prompt split
// between chunks is really met in pieces. Only the last chunk may complete the prompt, and what
// follows it there must still be on the line afterwards.
TEST_P(PromptArrival, StopsRightAfterTheFirstPromptAndLeavesTheRestQueued) {
  const PromptCase& c = GetParam();
  OpenLine();
  Start();
  for (size_t i = 0; i + 1 < c.chunks.size(); ++i) {
    SendToProgram(c.chunks[i]);
    ASSERT_TRUE(WaitUntil([&] { return AllTaken(); })) << "chunk " << i;
    // Nothing is printed while the wait goes on.
    EXPECT_FALSE(done_);
    EXPECT_EQ(Row(2), "");
  }
  SendToProgram(c.chunks.back());
  ASSERT_EQ(Finish(), -1);
  // The wait reads no further than the prompt.
  ASSERT_TRUE(
      WaitUntil([&] { return line_.WaitingCount().value_or(0) >= int(c.left_queued.size()); }));
  EXPECT_EQ(Queued(), c.left_queued);
  EXPECT_EQ(Row(1), "Connecting to server.....");
  EXPECT_EQ(Row(2), "received command prompt: $");
  // Row drops trailing blanks, so the prompt's own blank is looked for in the untrimmed row: 25
  // characters of label with its blank, then the two of the prompt.
  EXPECT_EQ(backend_.Row(2).substr(0, 27), "received command prompt: $ ");
  EXPECT_EQ(Row(3), "Login success");
  EXPECT_EQ(Row(4), "");
  EXPECT_EQ(backend_.CursorRow(), 4);
  EXPECT_EQ(backend_.CursorColumn(), 1);
  EXPECT_EQ(SentByProgram(), "");
  for (const auto& [number, place] : sink_.Raised()) {
    ADD_FAILURE() << "error " << number << " at " << static_cast<int>(place);
  }
}

// CR and LF between '$' and the blank are passed over, so "$\r\n\n\r XYZ" is a prompt with XYZ
// left. Other bytes break the match: tab, zero, a second '$' before a zero, and x each do so in
// almost_prompts_first, and only the "$ " of the last chunk counts. With this single marker the
// first occurrence wins even inside a greeting, so "Cost: $ 5 a month" leaves "5 a month".
INSTANTIATE_TEST_SUITE_P(
    Streams, PromptArrival,
    testing::Values(
        PromptCase{"whole", {"$ "}, ""}, PromptCase{"split", {"$", " "}, ""},
        PromptCase{"split_by_line_ends", {"$", "\r", "\n", "\r\n", " "}, ""},
        PromptCase{"line_ends_inside", {"$\r\n\n\r XYZ"}, "XYZ"},
        PromptCase{
            "bash_prompt", {"\x1b[?2004l\r", "\x1b[?2004hpi@raspberrypi:~ $ ls -1\r"}, "ls -1\r"},
        PromptCase{"greeting_first", {"Linux raspberrypi\r\n", "Cost: $ 5 a month"}, "5 a month"},
        PromptCase{"greeting_in_one_burst",
                   {"Cost: $ 5 a month\r\npi@raspberrypi:~ $ "},
                   "5 a month\r\npi@raspberrypi:~ $ "},
        PromptCase{"almost_prompts_first",
                   {std::string("$\t$\0 $$", 7), std::string(1, '\0'), "S $", "x$ tail"},
                   "tail"},
        PromptCase{"no_prompt_in_noise_then_one",
                   {std::string(4000, '$'), std::string(4000, '$'), std::string(4000, '$'), "x$",
                    " after"},
                   "after"}),
    [](const testing::TestParamInfo<PromptCase>& p) { return std::string(p.param.what); });

// The prompts of other users and of shells set up with colours and window titles: the
// escape sequences are taken out before the search, so an ending that they split is
// found, and text inside a title is never taken for the prompt.
struct StyledPromptCase {
  const char* what;
  std::string bytes;    // what the server sends
  std::string learned;  // the prompt as the operator sees it
  std::string shown;    // row 2
};

class StyledPrompt : public PromptWait, public testing::WithParamInterface<StyledPromptCase> {};

// Uses the form of the wait that takes several endings and returns the prompt it learned. That
// must be the visible text of the last line only, with its trailing blank, while row 2 shows just
// the ending that matched.
TEST_P(StyledPrompt, IsFoundWithItsEscapeSequencesTakenOut) {
  const StyledPromptCase& c = GetParam();
  OpenLine();
  StartWithEndings({"$ ", "# "});
  SendToProgram(c.bytes);
  ASSERT_EQ(Finish(), -1);
  EXPECT_EQ(learned_, c.learned);
  EXPECT_EQ(Row(2), c.shown);
  EXPECT_EQ(Row(3), "Login success");
  EXPECT_EQ(Queued(), "");
}

// No blank at the end, because these are compared with Row, which trims it.
const std::string kDollarShown = "received command prompt: $";
const std::string kHashShown = "received command prompt: #";

INSTANTIATE_TEST_SUITE_P(
    Styles, StyledPrompt,
    testing::Values(
        StyledPromptCase{"pi_colour",
                         "\x1b[?2004h\x1b[01;32mpi@raspberrypi\x1b[00m:\x1b[01;34m~ "
                         "$\x1b[00m ",
                         "pi@raspberrypi:~ $ ", kDollarShown},
        StyledPromptCase{"debian_colour",
                         "\x1b[?2004h\x1b[01;32mpi@raspberrypi\x1b[00m:\x1b[01;34m~\x1b[00m$ ",
                         "pi@raspberrypi:~$ ", kDollarShown},
        StyledPromptCase{"title_ended_by_bel",
                         "\x1b]0;pi@raspberrypi: ~\x07\x1b[01;32mpi@raspberrypi\x1b[00m:~$ ",
                         "pi@raspberrypi:~$ ", kDollarShown},
        StyledPromptCase{"a_title_holding_a_prompt_ending_is_no_prompt",
                         "\x1b]2;cost $ 5 # 6\x1b\\op@host:/srv# ", "op@host:/srv# ", kHashShown},
        StyledPromptCase{"root", "\x1b[?2004hroot@raspberrypi:~# ", "root@raspberrypi:~# ",
                         kHashShown},
        StyledPromptCase{"greeting_lines_first",
                         "Linux raspberrypi 6.1\r\n\r\nLast login: today\r\nroot@pi:/# ",
                         "root@pi:/# ", kHashShown},
        // A busy shell redrew part of a typed line in front of its first prompt: the next
        // prompt shows what is the prompt's own.
        StyledPromptCase{"a_redrawn_line_in_front_of_the_first_prompt",
                         "3.170pi@raspberrypi:~ $ \r\n\x1b[?2004hpi@raspberrypi:~ $ ",
                         "pi@raspberrypi:~ $ ", kDollarShown},
        StyledPromptCase{"the_same_prompt_twice", "op@mill7:~$ #5 0 exit\r\nop@mill7:~$ ",
                         "op@mill7:~$ ", kDollarShown}),
    [](const testing::TestParamInfo<StyledPromptCase>& p) { return std::string(p.param.what); });

TEST_F(PromptWait, AServerThatAnswersWithoutAPromptIsNamedWithTheSettingToMake) {
  OpenLine();
  StartWithEndings({"$ ", "# "}, 300ms);
  SendToProgram("\x1b[1mcontrol\x1b[0m> ");
  ASSERT_TRUE(backend_.WaitForText("no shell prompt recognised", 5s)) << backend_.Text();
  // What the server sent, without its escape sequences, and the setting that helps.
  EXPECT_EQ(Row(5), "The server sent \"control> \": no shell prompt recognised.");
  EXPECT_EQ(Row(6), "If that is its prompt, set VNI_PROMPT to its last characters.");
  EXPECT_EQ(Row(7), "Still waiting. Esc ends the program.");
  // Row 2 stays free while the hint shows in rows 5 to 7, as the prompt's own line is still to be
  // printed there.
  EXPECT_EQ(Row(2), "");
  backend_.PushKey("\x1b");
  EXPECT_EQ(Finish(), kExitNoServer);
  EXPECT_EQ(SentByProgram(), "");
}

// What vni typed at the start (its Ctrl-C, the lines of the start-up) comes back from a
// terminal whose echo is on. That echo is vni's own: the hint quotes only what the
// server said of its own, and while it said nothing else the first hint stays.
struct EchoCase {
  const char* what;
  std::string bytes;  // what the server's side sends, the echo included
  std::string row5;   // "" for the hint of a server that sent no text of its own
};

void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << c.what;
}

// The echo of the start-up as a terminal with its echo on writes it back.
std::string StartUpEcho() {
  std::string echo = "^C";
  for (const std::string& line : StartUpLines()) echo += line + "\r\n";
  return echo;
}

class EchoWhileWaiting : public PromptWait, public testing::WithParamInterface<EchoCase> {};

TEST_P(EchoWhileWaiting, IsNeverQuotedAsTheServers) {
  const EchoCase& c = GetParam();
  OpenLine();
  StartWithEndings({"$ ", "# "}, 300ms);
  SendToProgram(c.bytes);
  ASSERT_TRUE(WaitUntil([&] { return AllTaken(); }, 5s));
  ASSERT_TRUE(backend_.WaitForText("Esc ends the program", 5s)) << backend_.Text();
  // Two keys taken one after the other: the wait has gone round after drawing its hint.
  for (const char* key : {"x", "y"}) {
    backend_.PushKey(key);
    ASSERT_TRUE(backend_.WaitForKeysTaken(5s));
  }
  const std::string expected =
      c.row5.empty() ? PromptHintRows(line_, "COM1")[0]
                     : "The server sent \"" + c.row5 + "\": no shell prompt recognised.";
  EXPECT_EQ(Row(5), expected.substr(0, 80));
  backend_.PushKey("\x1b");
  EXPECT_EQ(Finish(), kExitNoServer);
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, EchoWhileWaiting,
    testing::Values(
        EchoCase{"welcome_then_the_echo", "Welcome\r\n" + StartUpEcho() + "\r\n\r\n", "Welcome"},
        EchoCase{"the_interrupt_echoed_after_the_welcome", "Welcome^C", "Welcome"},
        EchoCase{"nothing_but_the_echo", StartUpEcho() + "\r\n", ""},
        EchoCase{"the_interrupt_alone", "^C", ""},
        // A prompt vni does not know, with the lines vni typed after it (a shell reads
        // them there): the prompt is the server's, the lines are not.
        EchoCase{"the_typed_lines_after_an_unknown_prompt",
                 "control> ^C\r\ncontrol> " + StartUpLines()[0] + "\r\ncontrol> " +
                     StartUpLines()[2] + "\r\n",
                 "control> "},
        EchoCase{"a_long_text_is_quoted_by_its_end",
                 "Welcome to the " + std::string(40, '-') + " workshop server\r\n" + StartUpEcho(),
                 std::string(24, '-') + " workshop server"}),
    [](const testing::TestParamInfo<EchoCase>& p) { return std::string(p.param.what); });

struct OwnTextCase {
  const char* what;
  std::string line;
  std::string own;
};

void PrintTo(const OwnTextCase& c, std::ostream* os) {
  *os << c.what;
}

class OwnText : public testing::TestWithParam<OwnTextCase> {};

TEST_P(OwnText, TakesOutTheEchoOfWhatVniTyped) {
  EXPECT_EQ(ServerOwnText(GetParam().line, StartUpLines()), GetParam().own);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OwnText,
    testing::Values(OwnTextCase{"the_servers_text", "Welcome", "Welcome"},
                    OwnTextCase{"the_interrupts_echo", "^C", ""},
                    OwnTextCase{"the_interrupt_then_a_typed_line", "^C" + StartUpLines()[1], ""},
                    OwnTextCase{"each_typed_line", StartUpLines()[0] + StartUpLines()[2], ""},
                    OwnTextCase{"a_prompt_in_front_of_a_typed_line",
                                "pi@raspberrypi:~ $ " + StartUpLines()[2], "pi@raspberrypi:~ $ "},
                    OwnTextCase{"blanks_left_over", "  ^C ", ""},
                    OwnTextCase{"the_servers_own_hash_line", "# Authorised users only #",
                                "# Authorised users only #"}),
    [](const testing::TestParamInfo<OwnTextCase>& p) { return std::string(p.param.what); });

TEST_F(PromptWait, TheOperatorsPromptSettingIsTheOnlyEnding) {
  OpenLine();
  StartWithEndings({"> "});
  SendToProgram("pi@raspberrypi:~ $ \r\n\x1b[1mcontrol\x1b[0m> stty -echo\r\ncontrol> rest");
  ASSERT_EQ(Finish(), -1);
  EXPECT_EQ(learned_, "control> ");
  EXPECT_EQ(Row(2), "received command prompt: >");
  // What follows the prompt's second sighting is the next step's.
  EXPECT_EQ(Queued(), "rest");
}

TEST_F(PromptWait, HintAppearsOnlyAfterTheDelayNamesTheDeviceAndGoesWithThePrompt) {
  OpenLine();
  // Taken before the thread starts, so a slow start can only lengthen the measured time and the
  // lower bound below holds on a busy machine.
  const auto start = std::chrono::steady_clock::now();
  Start(800ms);
  ASSERT_TRUE(backend_.WaitForText("Esc ends the program", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  EXPECT_NE(Row(5).find("COM1"), std::string::npos) << Row(5);
  EXPECT_NE(Row(5).find(slave_path_), std::string::npos) << Row(5);
  EXPECT_NE(Row(7).find("Esc ends the program"), std::string::npos);
  EXPECT_EQ(Row(1), "Connecting to server.....");
  EXPECT_EQ(Row(2), "");
  // The prompt arrives: the hint goes and the lines print where they would have.
  SendToProgram("pi@raspberrypi:~ $ ");
  ASSERT_EQ(Finish(), -1);
  EXPECT_EQ(Row(2), "received command prompt: $");
  EXPECT_EQ(Row(3), "Login success");
  // Checks the rest of the 25 rows, so that no row of the hint is left behind under the two
  // printed lines.
  for (int row = 4; row <= 25; ++row) EXPECT_EQ(Row(row), "") << "row " << row;
}

TEST_F(PromptWait, HintTellsWhyTheLineCouldNotBeOpenedAndEscEnds) {
  // Replaces the pty's name that SetUp put there before the line is opened. The open then fails,
  // but the recording sink lets the test carry on, so the wait begins with a closed line and has
  // to explain why.
  setenv("VNI_COM1", "/dev/vni-no-such-port", 1);
  line_.OpenLine(kSpec);
  ASSERT_FALSE(line_.IsOpen());
  Start(200ms);
  // The hint's last row is written last: once it shows, the whole hint does.
  ASSERT_TRUE(backend_.WaitForText("Esc ends the program", 5s));
  const std::string text = backend_.Text();
  EXPECT_NE(text.find("COM1 (/dev/vni-no-such-port)"), std::string::npos) << text;
  EXPECT_NE(text.find("does not exist"), std::string::npos) << text;
  EXPECT_NE(text.find("VNI_COM1"), std::string::npos) << text;
  EXPECT_NE(text.find("Esc ends the program"), std::string::npos) << text;
  backend_.PushKey(std::string(1, key::kEsc));
  EXPECT_EQ(Finish(), kExitNoServer);
}

// Text from a console at another rate comes as bytes with the top bit set that are no
// UTF-8: the hint names VNI_BAUD and the rate, not the prompt's setting; a prompt in UTF-8
// or plain text is quoted as before.
TEST(PromptHint, GarbledTextNamesTheLinesRateNotThePrompt) {
  struct Case {
    const char* what;
    std::string text;
    bool garbled;
  };
  for (const Case& c : std::vector<Case>{
           {"a console at 115200 read at 9600", "\xf8\x80\x9e\xe6\x80\xfe\x86x\xe0\x80\xf8", true},
           {"mostly plain, one stray byte", "login incorrect\xff", false},
           {"a prompt in UTF-8", "\xcf\x80@raspberrypi:~ \xe2\x9e\x9c", false},
           {"plain text", "Password:", false}}) {
    const std::vector<std::string> rows = UnrecognisedPromptRows(c.text, "VNI_PROMPT", 9600);
    std::string all;
    for (const std::string& row : rows) {
      EXPECT_LE(row.size(), 79u) << c.what;
      all += row + " ";
    }
    EXPECT_EQ(all.find("VNI_BAUD") != std::string::npos, c.garbled) << c.what << ": " << all;
    EXPECT_EQ(all.find("9600 bit/s") != std::string::npos, c.garbled) << c.what;
    EXPECT_EQ(all.find("VNI_PROMPT") != std::string::npos, !c.garbled) << c.what;
    EXPECT_NE(all.find("Esc ends the program."), std::string::npos) << c.what;
  }
}

TEST(PromptHint, PermissionProblemSaysWhoMayOpenTheDeviceWithinTheRow) {
  TempDir dir;
  RecordingSink sink;
  Waiter waiter;
  SerialLine line(sink, waiter);
  // A device this user may not open, under a name long enough that the rows must be cut
  // to the screen's width (as a /dev/serial/by-id/ name can be).
  const std::filesystem::path device = dir.path() / std::string(90, 'x');
  std::ofstream(device) << "";
  ASSERT_EQ(chmod(device.c_str(), 0), 0);
  // The directory is open to all: the device's own mode refuses it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  setenv("VNI_COM2", device.c_str(), 1);
  // Root opens anything: it looks at the files as an ordinary user does (fsuid is per
  // thread, and its change drops the file capabilities of this thread until it is set
  // back).
  if (geteuid() == 0) setfsuid(65534);
  line.OpenLine("com2:9600,n,8,1");
  if (geteuid() == 0) setfsuid(0);
  unsetenv("VNI_COM2");
  ASSERT_FALSE(line.IsOpen());
  ASSERT_EQ(line.LastOpenProblem(), OpenProblem::kPermission) << line.OpenProblemText();
  const std::vector<std::string> rows = PromptHintRows(line, "COM2");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_LE(row.size(), 80u) << row;
  // The device's name is cut; the reason, on a row of its own, is whole.
  EXPECT_EQ(rows[0].rfind("The serial port COM2 (" + dir.path().string(), 0), 0u) << rows[0];
  // Root's file (made by root) is for root alone; an ordinary user's own may be chmod'ed.
  if (geteuid() == 0) {
    EXPECT_EQ(rows[1], "  permission denied (root:root, mode 0000: only root may open it).");
  } else {
    EXPECT_NE(rows[1].find(", mode 0000: chmod u+rw lets you open it)."), std::string::npos)
        << rows[1];
  }
  EXPECT_EQ(rows[2], "Set VNI_COM2 to the serial device to use. Esc ends the program.");
}

struct KeyCase {
  const char* what;
  std::vector<std::string> keys;
  bool then_prompt;  // the prompt is sent after the keys were taken
  bool then_break;
  int status;
};

class KeysWhileWaiting : public PromptWait, public testing::WithParamInterface<KeyCase> {};

// The prompt or the break is sent only once the wait has taken all keys; otherwise it could end
// the wait before a key was looked at, and the case would show nothing. The key "\x03" is ignored
// like any other here, whereas a requested break ends the program with status 3.
TEST_P(KeysWhileWaiting, EscEndsOtherKeysAreIgnored) {
  const KeyCase& c = GetParam();
  OpenLine();
  Start();
  backend_.PushKeys(c.keys);
  ASSERT_TRUE(backend_.WaitForKeysTaken(5s));
  if (c.then_prompt) SendToProgram("$ ");
  if (c.then_break) RequestBreak();
  EXPECT_EQ(Finish(), c.status);
  ClearBreak();
  if (c.status == kExitNoServer) {
    // Esc ends the program with the line closed and nothing sent.
    EXPECT_FALSE(line_.IsOpen());
    EXPECT_EQ(Row(2), "");
  }
  EXPECT_EQ(SentByProgram(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysWhileWaiting,
    testing::Values(
        KeyCase{"esc", {std::string(1, key::kEsc)}, false, false, kExitNoServer},
        KeyCase{"others_then_esc",
                {"1", "x", "\r", key::Extended(key::kF1), "\x1b"},
                false,
                false,
                kExitNoServer},
        KeyCase{"others_then_prompt", {"3", "q", key::Extended(key::kUp), "\x03"}, true, false, -1},
        KeyCase{"break", {"a"}, false, true, 3}),
    [](const testing::TestParamInfo<KeyCase>& p) { return std::string(p.param.what); });

// User and system time of all threads of the process together, so the waiting thread is counted
// along with the test's own. For example, 30000 and 10000 microseconds give 0.04.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(PromptWait, WaitingForASilentServerUsesAlmostNoCpu) {
  OpenLine();
  Start(200ms);  // the hint is drawn inside the measured second, too
  const double before = ProcessCpuSeconds();
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  const double used = ProcessCpuSeconds() - before;
  // A wait that spins takes the whole second; the bound leaves room for a busy machine.
  EXPECT_LT(used, 0.1) << "CPU seconds in one second of waiting";
  EXPECT_FALSE(done_);
  backend_.PushKey("\x1b");
  EXPECT_EQ(Finish(), kExitNoServer);
}

// ---- against the real bash of the simulated server ----

using test::SimulatedServer;

TEST(RealShell, StartUpWaitSeesTheRealPromptAndNamesComeBackAsOneWord) {
  SimulatedServer server;
  ASSERT_TRUE(server.Ready()) << "the simulated server did not start: " << server.Messages();
  server.UseAsCom1();
  RecordingSink sink;
  Waiter waiter;
  HeadlessBackend backend(&waiter);
  Console console(backend, sink, waiter);
  SerialLine line(sink, waiter);
  line.OpenLine(kSpec);
  ASSERT_TRUE(line.IsOpen()) << line.OpenProblemText();
  // With echo off, the server's terminal no longer sends the later commands and file text back
  // among the output in which the prompts are searched. The pause gives bash time to carry this
  // out.
  SendCommand(line, "stty -echo");
  console.Pause(0.5);
  // Runs on the test's own thread, since no keys or bytes have to be fed meanwhile. No earlier
  // line was printed here, so the messages land in rows 1 and 2.
  WaitForPrompt(console, line, "$ ", "COM1", 10s);
  console.Present();
  EXPECT_EQ(backend.RowTrimmed(1), "received command prompt: $");
  EXPECT_EQ(backend.RowTrimmed(2), "Login success");

  // Files made through the shell's "cat >" with names in their shell-literal form land
  // under exactly those names.
  const std::vector<std::string> names = {
      "plain.nc", "with blank", "it's", "$HOME", "a&b;c", "`id`", "*", "~", "-n", "(x)", "q\"uote"};
  for (const auto& name : names) {
    const auto file = server.Share() / name;
    SendCommand(line, "cat > /share/" + ShellLiteral(name));
    // The shell creates the file when it sets up the redirection, so its presence shows that the
    // command was accepted under exactly this name before any text is sent.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(file); }, 10s)) << name;
    line.SendText("G1 X1\r");
    // Ctrl-D at the start of a line is the end of input for cat. It must follow the CR, which the
    // server's terminal turns into the LF expected in the content; in the middle of a line it
    // would only pass on what was typed so far.
    line.SendText("\x04");
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::ifstream in(file);
          std::stringstream content;
          content << in.rdbuf();
          return content.str() == "G1 X1\n";
        },
        10s))
        << name;
    // The shell's next prompt, before the next command.
    MarkerWatch prompt("$ ");
    ASSERT_TRUE(WaitUntil(
        [&] {
          while (line.WaitingCount().value_or(0) > 0) {
            if (const auto byte = line.ReadByte(); byte && prompt.Feed(*byte)) return true;
          }
          return false;
        },
        10s))
        << name;
  }
  line.CloseLine();
  unsetenv("VNI_COM1");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(server.Share())) {
    (void)entry;
    ++files;
  }
  // Equal counts show that no name also produced a stray file, as an unquoted '&', ';' or blank
  // could have done by splitting the command.
  EXPECT_EQ(files, names.size());
  EXPECT_TRUE(sink.Raised().empty());
}

}  // namespace
}  // namespace vni
