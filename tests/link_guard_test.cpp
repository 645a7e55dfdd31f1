// The command reader itself: its script run under the real bash, dash and busybox sh on a
// pseudo-terminal that the test drives as vni does (what it runs, what it refuses, what it
// survives, how it ends); the line's check and the transfer sums against the real cksum and
// gzip; and the frame reader over the byte streams the reader and a shell can write.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/checksum.h"
#include "link/conversation.h"
#include "link/eight_bit.h"
#include "link/guard.h"
#include "link/server_script.h"
#include "link/shell_session.h"
#include "support/framed_shell.h"
#include "support/host_tools.h"
#include "support/program_harness.h"
#include "transfer/pack.h"

namespace vni {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The reader's script, as the check that vni types in front of it hands it to the shell.
std::string ReaderScript() {
  const std::string script(server::kReader);
  EXPECT_EQ(script.find('\''), std::string::npos) << "the script must fit in one quoted word";
  EXPECT_NE(ReaderCommand().find("'" + script + "'"), std::string::npos);
  return script;
}

// The reader's end token of command `frame` with `status`, as the terminal shows it.
std::string End(int frame, int status) {
  return "\x1e"
         "E" +
         std::to_string(frame) + ":" + std::to_string(status) + ":" +
         std::to_string(EndCheck(frame, status)) + "\r\n";
}
std::string Start(int frame) { return "\x1eS" + std::to_string(frame) + ".\r\n"; }

// ---- the reader on a pseudo-terminal ----

// A shell on a pty of its own, as the server's login shell is: `shell` runs the reader's
// script, inside a small sh of the test's that notes the terminal's settings (stty -g)
// before and after it, and the reader's exit status. The wrapper outlives the keys that
// stop a foreground job (its traps are its own; the reader's children start with the
// default actions).
class ReaderOnPty {
 public:
  ReaderOnPty(const std::vector<std::string>& shell, const std::string& path = "") {
    const std::string wrapper =
        "trap : INT QUIT TSTP; stty -g >\"$VNI_T/before\"; \"$@\" -c \"$VNI_READER\"; "
        "echo $? >\"$VNI_T/status\"; stty -g >\"$VNI_T/after\"; printf '\\036Q\\n'";
    std::vector<std::string> argv = {"/bin/sh", "-c", wrapper, "wrapper"};
    argv.insert(argv.end(), shell.begin(), shell.end());
    const std::string script = ReaderScript();
    const std::string dir = dir_.path().string();
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // A login shell starts with the signals' default actions and none blocked, whatever
      // the test runner left ignored (a job in the background ignores the interrupt).
      for (const int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      setenv("VNI_READER", script.c_str(), 1);
      setenv("VNI_T", dir.c_str(), 1);
      if (!path.empty()) setenv("PATH", path.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~ReaderOnPty() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  ReaderOnPty(const ReaderOnPty&) = delete;
  ReaderOnPty& operator=(const ReaderOnPty&) = delete;

  bool Started() const { return pid_ > 0 && master_ >= 0; }
  void Type(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(master_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  // A line as vni sends it: ended by CR, which the terminal turns into the line's end.
  void TypeLine(const std::string& line) { Type(line + "\r"); }

  // Reads until the output since the last Take holds `needle`; false after `limit`.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
      if (Clock::now() > end) return false;
      ReadSome(20);
    }
    return true;
  }
  // What came since the last Take, and from here on only what follows.
  std::string Take() {
    std::string out;
    out.swap(output_);
    return out;
  }
  // Reads for `ms` milliseconds more, as a check that nothing else comes.
  void Drain(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) ReadSome(10);
  }
  // Waits for the wrapper to end; true when it did within `limit`.
  bool WaitForExit(std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      ReadSome(10);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return true;
      }
    }
    return false;
  }
  bool Running() {
    int status = 0;
    if (exited_) return false;
    if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  const fs::path& Dir() const { return dir_.path(); }

 private:
  void ReadSome(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) output_.append(buf, static_cast<size_t>(n));
  }

  test::TempDir dir_;
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string output_;
};

struct ShellCase {
  const char* name;
  std::vector<std::string> argv;
};

class Reader : public ::testing::TestWithParam<ShellCase> {
 protected:
  void SetUp() override {
    // A shell that is not there fails: the reader must run under each of them.
    ASSERT_EQ(access(GetParam().argv[0].c_str(), X_OK), 0)
        << GetParam().argv[0] << " is missing (tools/deps.sh installs it)";
  }
  // The reader started and greeting with the kind `kind`.
  void Begin(ReaderOnPty& pty, char kind = 'c') {
    ASSERT_TRUE(pty.Started());
    ASSERT_TRUE(pty.WaitFor("\x1eG")) << pty.Take();
    ASSERT_TRUE(pty.WaitFor("\r\n"));
    EXPECT_EQ(pty.Take(), std::string("\x1eG") + kind + "\r\n");
  }
  // Runs `body` as command `frame`; its output between the tokens, the tokens checked.
  std::optional<std::string> Run(ReaderOnPty& pty, int frame, const std::string& body,
                                 int status = 0, SumKind kind = SumKind::kCksum) {
    pty.TypeLine(GuardedLine(frame, body, kind));
    if (!pty.WaitFor(End(frame, status))) {
      ADD_FAILURE() << "no end of " << body << " with status " << status << ": " << pty.Take();
      return std::nullopt;
    }
    const std::string got = pty.Take();
    FrameReader reader(frame);
    std::string out;
    for (const char c : got) reader.Feed(static_cast<uint8_t>(c), out);
    EXPECT_TRUE(reader.Ended());
    EXPECT_FALSE(reader.Damaged());
    EXPECT_FALSE(reader.Foreign()) << got;
    EXPECT_EQ(reader.Refusals(), 0);
    EXPECT_EQ(reader.Status(), status);
    EXPECT_EQ(got.rfind(Start(frame), 0), 0u) << got;
    EXPECT_EQ(got.substr(got.size() - End(frame, status).size()), End(frame, status)) << got;
    return out;
  }
};

TEST_P(Reader, GreetsRunsARightLineFramedAndEndsOnExitWithTheTerminalAsItWas) {
  ReaderOnPty pty(GetParam().argv);
  Begin(pty);
  EXPECT_EQ(Run(pty, 1, "echo hi; printf 'two\\n'; (exit 3)", 3), "hi\r\ntwo\r\n");
  // Quotes, blanks and 8-bit bytes in the body reach the reader's sh whole.
  EXPECT_EQ(Run(pty, 2, "x='a  b'; echo \"$x\" \"it's\" caf\xc3\xa9"), "a  b it's caf\xc3\xa9\r\n");
  // While it runs, the echo and flow control are off.
  const std::optional<std::string> settings = Run(pty, 3, "stty -a");
  ASSERT_TRUE(settings.has_value());
  EXPECT_NE(settings->find("-echo "), std::string::npos) << *settings;
  EXPECT_NE(settings->find("-ixon"), std::string::npos) << *settings;
  // The transfer steps define functions the next commands call. (A body keeps off the
  // reader's own one-letter names: x c p f b o s e g k.)
  EXPECT_EQ(Run(pty, 4, std::string(TransferSteps())), "");
  EXPECT_EQ(Run(pty, 5, "for t in vf vt vc vl vr; do command -v $t; done"),
            "vf\r\nvt\r\nvc\r\nvl\r\nvr\r\n");

  pty.TypeLine(GuardedLine(6, "exit", SumKind::kCksum));
  ASSERT_TRUE(pty.WaitFor("\x1eQ\r\n")) << pty.Take();
  ASSERT_TRUE(pty.WaitForExit());
  EXPECT_EQ(ReadFile(pty.Dir() / "status"), "0\n");
  const std::string before = ReadFile(pty.Dir() / "before");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(ReadFile(pty.Dir() / "after"), before);
}

// The step vr finds a directory's entry whose name equals the given one without regard
// to letter case, from the pattern vni makes of it, and says which; with none it gives the
// name as it stands. Blanks, quotes and the pattern's own characters stay themselves.
TEST_P(Reader, TheLookupFindsTheEntryOfANameWhateverItsLetterCase) {
  ReaderOnPty pty(GetParam().argv);
  const fs::path share = pty.Dir() / "share";
  fs::create_directories(share);
  for (const char* name : {"O3001.NC", "My 'Prog' $x.nc", "AXB.NC", "A*B.NC", "[Oo]1", "O9.NC.BAK"}) {
    std::ofstream(share / name) << "x\n";
  }
  Begin(pty);
  ASSERT_TRUE(Run(pty, 1, std::string(TransferSteps())).has_value());
  struct Case {
    std::string name, pattern, found;
  } cases[] = {
      {"o3001.nc", "[Oo]3001.[Nn][Cc]", "O3001.NC"},
      {"O3001.NC", "[Oo]3001.[Nn][Cc]", "O3001.NC"},
      {"O3002.NC", "[Oo]3002.[Nn][Cc]", "O3002.NC"},  // none: the name as given
      {"MY 'PROG' $X.NC", "[Mm][Yy] '[Pp][Rr][Oo][Gg]' $[Xx].[Nn][Cc]", "My 'Prog' $x.nc"},
      {"a*b.nc", "[Aa][*][Bb].[Nn][Cc]", "A*B.NC"},   // not AXB.NC
      {"O1", "[Oo]1", "O1"},                          // not the entry named like the pattern
      {"o9.nc", "[Oo]9.[Nn][Cc]", "o9.nc"},           // a longer name is another name
  };
  int frame = 2;
  for (const Case& c : cases) {
    const std::string dir = ShellLiteral(share.string());
    EXPECT_EQ(Run(pty, frame++, "vr " + dir + " " + ShellLiteral(c.name) + " " +
                                    ShellLiteral(c.pattern) + ";printf '%s\\n' \"$vrn\""),
              "\x1eM" + c.found + "\r\n" + (share / c.found).string() + "\r\n")
        << c.name;
  }
  // A directory that is not there: the name under it, for vt to fail on.
  EXPECT_EQ(Run(pty, frame++, "vr /nonexistent/d O1.NC '[Oo]1.[Nn][Cc]';echo \"$vrn\""),
            "\x1eMO1.NC\r\n/nonexistent/d/O1.NC\r\n");
}

// The fetch step sends the shortest form: xz where vni says x and the server's xz
// compresses, gzip where it does not (an xz that only decompresses, as busybox's, writes
// nothing and is passed over), plain below the size given.
TEST_P(Reader, TheFetchStepTakesXzOnlyWhereItIsAskedForAndCompresses) {
  ASSERT_EQ(access("/bin/busybox", X_OK), 0) << "busybox is missing (tools/deps.sh installs it)";
  ReaderOnPty pty(GetParam().argv);
  Begin(pty);
  std::string program;
  for (int n = 0; program.size() < 20000; ++n) {
    program += "N" + std::to_string(n * 10) + " G1 X" + std::to_string(n * 37 % 400) + "." +
               std::to_string(n * 7 % 1000) + " Y" + std::to_string(n * 11 % 300) + "\n";
  }
  const fs::path file = pty.Dir() / "P.NC";
  WriteFile(file, program);
  // busybox's xz first on the PATH: it takes only -d.
  const fs::path only_d = pty.Dir() / "bin";
  fs::create_directories(only_d);
  fs::create_symlink("/bin/busybox", only_d / "xz");
  ASSERT_EQ(Run(pty, 1, std::string(TransferSteps())), "");
  const struct {
    std::string body;
    std::string form;  // the header's second line and the start of what follows
  } cases[] = {
      {"vf " + file.string() + " 64 x", "\x1eX\r\n/Td6WFo"},
      {"vf " + file.string() + " 64", "\x1eZ\r\nH4sI"},
      {"(PATH=" + only_d.string() + ":$PATH; vf " + file.string() + " 64 x)", "\x1eZ\r\nH4sI"},
      {"vf " + file.string() + " 0 x", "\x1eP\r\nN0 G1"},
  };
  int frame = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<std::string> out = Run(pty, frame++, c.body);
    ASSERT_TRUE(out.has_value());
    const size_t header_end = out->find("\r\n") + 2;
    EXPECT_EQ(out->rfind("\x1eK", 0), 0u) << *out;
    EXPECT_EQ(out->substr(header_end, c.form.size()), c.form) << out->substr(0, 200);
    EXPECT_EQ(out->find("not found"), std::string::npos) << *out;
  }
}

// The eight-bit steps under each shell: every byte value out raw (vb) and in raw (vy), a
// packed program fetched raw and counted (vf ... r) and taken raw (vw), and the terminal's
// settings as they were after each, also after a raw read that lost a byte, which ends
// short within its time-out and leaves the reader taking commands.
TEST_P(Reader, TheEightBitStepsCarryEveryByteValueAndPutTheTerminalBack) {
  ReaderOnPty pty(GetParam().argv);
  Begin(pty);
  ASSERT_EQ(Run(pty, 1, std::string(TransferSteps())), "");
  const std::optional<std::string> settings = Run(pty, 2, "stty -g");
  ASSERT_TRUE(settings.has_value());
  int frame = 3;
  const auto unchanged = [&] {
    EXPECT_EQ(Run(pty, frame++, "stty -g"), settings) << "the terminal was not put back";
  };
  const std::string block = EightBitBlock();

  // Out: RS W, the block raw, the line end once the output processing is back.
  pty.TypeLine(GuardedLine(frame, "vb", SumKind::kCksum));
  ASSERT_TRUE(pty.WaitFor(End(frame, 0))) << pty.Take();
  EXPECT_EQ(pty.Take(), Start(frame) + "\x1eW\r\n" + block + "\r\n" + End(frame, 0));
  ++frame;
  unchanged();

  // In: once RS C says the terminal is raw, the block; the server's sum of what it read.
  pty.TypeLine(GuardedLine(frame, "vy 256", SumKind::kCksum));
  ASSERT_TRUE(pty.WaitFor("\x1e" "C\n")) << pty.Take();
  pty.Type(block);
  ASSERT_TRUE(pty.WaitFor(End(frame, 0))) << pty.Take();
  EXPECT_NE(pty.Take().find("\x1eY" + SumText(block, SumKind::kCksum) + "\r\n"), std::string::npos);
  ++frame;
  unchanged();

  // A program whose packed bytes hold RS, LF, CR and the rest: fetched raw, the count on
  // the header's line, nothing of the stream changed by the terminal.
  std::string program;
  for (int n = 0; program.size() < 6000; ++n) {
    program += "N" + std::to_string(n * 10) + " G1 X" + std::to_string(n * 37 % 400) + "." +
               std::to_string(n * 7 % 1000) + " Y" + std::to_string(n * 11 % 300) + "\n";
  }
  const fs::path file = pty.Dir() / "P.NC";
  WriteFile(file, program);
  for (const PackFormat format : {PackFormat::kGzip, PackFormat::kXz}) {
    const bool xz = format == PackFormat::kXz;
    SCOPED_TRACE(xz ? "xz" : "gzip");
    pty.TypeLine(GuardedLine(frame, "vf " + file.string() + " 64 " + (xz ? "x" : "-") + " r",
                             SumKind::kCksum));
    ASSERT_TRUE(pty.WaitFor(End(frame, 0))) << pty.Take();
    const std::string got = pty.Take();
    const std::string head = Start(frame) + "\x1eK" + SumText(program, SumKind::kCksum) + " " +
                             std::to_string(program.size()) + "\r\n\x1e" + (xz ? "x " : "z ");
    ASSERT_EQ(got.substr(0, head.size()), head);
    const size_t count_end = got.find("\r\n", head.size());
    const size_t count = std::stoul(got.substr(head.size(), count_end - head.size()));
    ASSERT_EQ(got.size(), count_end + 2 + count + End(frame, 0).size());
    PackDecoder decoder(format, true);
    std::string decoded;
    EXPECT_TRUE(decoder.Feed(got.substr(count_end + 2, count), decoded));
    EXPECT_TRUE(decoder.Finish()) << decoder.Error();
    EXPECT_EQ(decoded, program);
    ++frame;
    unchanged();

    // Taken raw: the packed stream of vni's encoder, every byte value as it is.
    std::string stream;
    PackEncoder encoder(format, program.size(), true);
    encoder.Feed(program, stream);
    encoder.Finish(stream);
    const fs::path taken = pty.Dir() / (xz ? "taken.x" : "taken.z");
    pty.TypeLine(GuardedLine(frame, "vw " + file.string() + " " + taken.string() + " " +
                                        (xz ? "x " : "z ") + std::to_string(stream.size()),
                             SumKind::kCksum));
    ASSERT_TRUE(pty.WaitFor("\x1e" "C\n")) << pty.Take();
    pty.Type(stream);
    ASSERT_TRUE(pty.WaitFor(End(frame, 0))) << pty.Take();
    pty.Take();
    EXPECT_EQ(ReadFile(taken), program);
    ++frame;
    unchanged();
  }

  // A byte lost on the way: the count is never reached, the read gives up after its
  // time-out, the stream is found short (RS F, status 1), and the terminal is back.
  std::string stream;
  PackEncoder encoder(PackFormat::kGzip, program.size(), true);
  encoder.Feed(program, stream);
  encoder.Finish(stream);
  const fs::path cut = pty.Dir() / "cut.z";
  pty.TypeLine(GuardedLine(frame, "vw " + file.string() + " " + cut.string() + " z " +
                                      std::to_string(stream.size()),
                           SumKind::kCksum));
  ASSERT_TRUE(pty.WaitFor("\x1e" "C\n")) << pty.Take();
  const auto began = Clock::now();
  pty.Type(stream.substr(0, 100) + stream.substr(101));
  ASSERT_TRUE(pty.WaitFor(End(frame, 1), 10s)) << pty.Take();
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_GE(took, kRawQuietSeconds - 0.5);
  EXPECT_NE(pty.Take().find("\x1e" "F\n"), std::string::npos);
  EXPECT_NE(ReadFile(cut), program);
  ++frame;
  unchanged();
}

// A line that is not exactly what vni sent is refused with RS R and runs nothing: each body
// would leave a file behind.
struct BadLine {
  const char* what;
  std::string (*make)(const std::string& right);
};

TEST_P(Reader, ALineThatIsNotWholeIsRefusedAndRunsNothing) {
  ReaderOnPty pty(GetParam().argv);
  Begin(pty);
  const std::vector<BadLine> bad = {
      {"a wrong check",
       [](const std::string& r) {
         std::string l = r;
         l[1] = l[1] == '1' ? '2' : '1';
         return l;
       }},
      {"a cut line", [](const std::string& r) { return r.substr(0, r.size() - 1); }},
      {"a lengthened line", [](const std::string& r) { return r + "x"; }},
      {"another number", [](const std::string& r) {
         std::string l = r;
         const size_t at = l.find(' ') + 1;
         l[at] = l[at] == '9' ? '8' : '9';
         return l;
       }},
      {"one byte of the body changed",
       [](const std::string& r) {
         std::string l = r;
         l[l.size() - 3] ^= 0x01;
         return l;
       }},
      {"the mark missing", [](const std::string& r) { return r.substr(1); }},
      {"a bare shell command", [](const std::string& r) { return r.substr(r.find("touch")); }},
      {"an empty check", [](const std::string& r) { return "# " + r.substr(r.find(' ') + 1); }},
  };
  int frame = 1;
  for (const BadLine& b : bad) {
    SCOPED_TRACE(b.what);
    const fs::path file = pty.Dir() / ("made" + std::to_string(frame));
    const std::string right = GuardedLine(frame, "touch " + file.string(), SumKind::kCksum);
    const std::string line = b.make(right);
    ASSERT_NE(line, right);
    pty.TypeLine(line);
    // The next command shows that the reader took the bad line and went on.
    const int next = frame + 1;
    pty.TypeLine(GuardedLine(next, ":", SumKind::kCksum));
    ASSERT_TRUE(pty.WaitFor(End(next, 0))) << pty.Take();
    EXPECT_EQ(pty.Take(), "\x1eR\r\n" + Start(next) + End(next, 0));
    EXPECT_FALSE(fs::exists(file));
    for (const auto& e : fs::directory_iterator(pty.Dir())) {
      EXPECT_EQ(e.path().filename().string().rfind("made", 0), std::string::npos) << e.path();
    }
    frame += 2;
  }
  // The right line runs.
  const fs::path file = pty.Dir() / "made";
  EXPECT_EQ(Run(pty, frame, "touch " + file.string()), "");
  EXPECT_TRUE(fs::exists(file));
}

TEST_P(Reader, ARepeatedNumberIsAnsweredDAndRunsOnce) {
  ReaderOnPty pty(GetParam().argv);
  Begin(pty);
  const fs::path file = pty.Dir() / "runs";
  const std::string body = "echo run >>" + file.string();
  EXPECT_EQ(Run(pty, 7, body), "");
  pty.TypeLine(GuardedLine(7, body, SumKind::kCksum));
  ASSERT_TRUE(pty.WaitFor("\x1e" "D7\r\n")) << pty.Take();
  EXPECT_EQ(pty.Take(), "\x1e" "D7\r\n");
  // Another number with the same body runs again.
  EXPECT_EQ(Run(pty, 8, body), "");
  EXPECT_EQ(ReadFile(file), "run\nrun\n");
}

TEST_P(Reader, AnInterruptStopsOnlyTheCommandAndTheNextLineRuns) {
  ReaderOnPty pty(GetParam().argv);
  Begin(pty);
  pty.TypeLine(GuardedLine(1, "sleep 5", SumKind::kCksum));
  ASSERT_TRUE(pty.WaitFor(Start(1))) << pty.Take();
  // The start token comes a moment before the sleep does: the interrupt is typed again
  // until the command ends (the reader itself takes each one in its stride).
  const auto stopped = Clock::now();
  bool ended = false;
  while (!ended && Clock::now() - stopped < 4s) {
    pty.Type("\x03");
    ended = pty.WaitFor(End(1, 130), 200ms);
  }
  ASSERT_TRUE(ended) << pty.Take();
  pty.Take();
  EXPECT_EQ(Run(pty, 2, "echo after"), "after\r\n");
  EXPECT_TRUE(pty.Running());
}

struct KeyCase {
  const char* what;
  std::string key;
  bool refused;  // what the key handed the reader is a line it refuses
};

TEST_P(Reader, TheKeysThatEndOrStopAShellDoNotEndTheReader) {
  const std::vector<KeyCase> keys = {{"Ctrl-D", "\x04", false},
                                     {"Ctrl-D after text", "abc\x04\x04", true},
                                     {"Ctrl-Z", "\x1a", false},
                                     {"Ctrl-\\", "\x1c", false},
                                     {"Ctrl-D twelve times", std::string(12, '\x04'), false}};
  ReaderOnPty pty(GetParam().argv);
  Begin(pty);
  int frame = 1;
  for (const KeyCase& k : keys) {
    SCOPED_TRACE(k.what);
    pty.Type(k.key);
    if (k.refused) {
      ASSERT_TRUE(pty.WaitFor("\x1eR\r\n")) << pty.Take();
      EXPECT_EQ(pty.Take(), "\x1eR\r\n");
    }
    // The next command runs, and nothing else came before it.
    EXPECT_EQ(Run(pty, frame, "echo alive"), "alive\r\n");
    EXPECT_TRUE(pty.Running());
    ++frame;
  }
}

TEST_P(Reader, WithoutCksumItChecksWithGzipsTrailer) {
  // A PATH of the tools the reader and these commands need, cksum not among them.
  test::TempDir tools;
  for (const char* tool : {"stty", "gzip", "tail", "od", "touch", "cat"}) {
    std::string found;
    for (const char* dir : {"/usr/bin", "/bin"}) {
      if (access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) {
        found = std::string(dir) + "/" + tool;
        break;
      }
    }
    ASSERT_FALSE(found.empty()) << tool;
    fs::create_symlink(found, tools.path() / tool);
  }
  ReaderOnPty pty(GetParam().argv, tools.path().string());
  Begin(pty, 'g');
  EXPECT_EQ(Run(pty, 1, "echo g; (exit 2)", 2, SumKind::kGzip), "g\r\n");
  // A line checked with cksum is refused by this reader.
  const fs::path file = pty.Dir() / "made";
  pty.TypeLine(GuardedLine(2, "touch " + file.string(), SumKind::kCksum));
  pty.TypeLine(GuardedLine(3, ":", SumKind::kGzip));
  ASSERT_TRUE(pty.WaitFor(End(3, 0))) << pty.Take();
  EXPECT_EQ(pty.Take(), "\x1eR\r\n" + Start(3) + End(3, 0));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Run(pty, 4, "touch " + file.string(), 0, SumKind::kGzip), "");
  EXPECT_TRUE(fs::exists(file));
}

INSTANTIATE_TEST_SUITE_P(
    Shells, Reader,
    ::testing::Values(ShellCase{"bash", {"/bin/bash", "--norc", "--noprofile"}},
                      ShellCase{"dash", {"/bin/dash"}},
                      ShellCase{"busybox_sh", {"/bin/busybox", "sh"}}),
    [](const ::testing::TestParamInfo<ShellCase>& p) { return std::string(p.param.name); });

// ---- the sums against the real tools ----

// The standard output of `command` with `input` on its standard input.
std::string Tool(const std::string& command, const std::string& input) {
  test::TempDir dir;
  const fs::path file = dir.path() / "in";
  WriteFile(file, input);
  return test::CommandOutput("(" + command + ") < " + test::ShellQuoted(file));
}

// cksum's "CRC SIZE" and od's eight numbers, in the form the reader's cs prints them.
std::string RealSum(const std::string& text, SumKind kind) {
  std::string out = kind == SumKind::kCksum ? Tool("cksum", text)
                                            : Tool("gzip -c | tail -c8 | od -An -tu1", text);
  std::string sum;
  bool gap = false;
  for (const char c : out) {
    if (c == ' ' || c == '\n' || c == '\t') {
      gap = !sum.empty();
      continue;
    }
    if (gap) sum.push_back('.');
    gap = false;
    sum.push_back(c);
  }
  return sum;
}

struct SumCase {
  const char* what;
  std::string text;
};

class Sums : public ::testing::TestWithParam<SumCase> {};

TEST_P(Sums, AreTheOnesTheServersToolsPrint) {
  const std::string& text = GetParam().text;
  for (const SumKind kind : {SumKind::kCksum, SumKind::kGzip}) {
    SCOPED_TRACE(static_cast<char>(kind));
    const std::string real = RealSum(text, kind);
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(SumText(text, kind), real);
    // Fed in pieces, the same.
    ServerSum pieces;
    for (size_t at = 0; at < text.size(); at += 7) pieces.Update(std::string_view(text).substr(at, 7));
    EXPECT_EQ(pieces.Text(kind), real);
    EXPECT_EQ(pieces.Size(), text.size());
    // A command line's check is the sum of its number, its body and the line end.
    const std::string line = GuardedLine(42, text, kind);
    EXPECT_EQ(line, "#" + RealSum("42 " + text + "\n", kind) + " 42 " + text);
  }
}

std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Sums,
    ::testing::Values(SumCase{"empty", ""}, SumCase{"one_byte", "a"},
                      SumCase{"a_command", "vf /share/O1000.NC 2048"},
                      SumCase{"a_program", "%\nO0001\nG0 X1\nM30\n%\n"},
                      SumCase{"every_byte", AllBytes()},
                      SumCase{"nul_and_crs", std::string("a\0b\r\r\n", 6)},
                      SumCase{"size_over_one_byte", std::string(300, 'x')},
                      SumCase{"size_over_two_bytes", std::string(70000, 'q') + "\n"}),
    [](const ::testing::TestParamInfo<SumCase>& p) { return std::string(p.param.what); });

// ---- the frame reader over whole streams ----

struct StreamCase {
  const char* what;
  int frame;
  std::string bytes;
  std::string output;
  bool started, ended;
  int status;  // when ended and not damaged
  int refusals;
  bool duplicate, damaged, foreign;
};

class Streams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Streams, GiveTheReadersVerdict) {
  const StreamCase& c = GetParam();
  FrameReader reader(c.frame);
  std::string out;
  for (const char ch : c.bytes) reader.Feed(static_cast<uint8_t>(ch), out);
  EXPECT_EQ(out, c.output);
  EXPECT_EQ(reader.Started(), c.started);
  EXPECT_EQ(reader.Ended(), c.ended);
  if (c.ended && !c.damaged) {
    EXPECT_EQ(reader.Status(), c.status);
  }
  EXPECT_EQ(reader.Refusals(), c.refusals);
  EXPECT_EQ(reader.Duplicate(), c.duplicate);
  EXPECT_EQ(reader.Damaged(), c.damaged);
  EXPECT_EQ(reader.Foreign(), c.foreign);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Streams,
    ::testing::Values(
        StreamCase{"a_refusal_then_the_command", 4, "\x1eR\r\n" + Start(4) + "ok\r\n" + End(4, 0),
                   "ok\r\n", true, true, 0, 1, false, false, false},
        StreamCase{"two_refusals_and_nothing_more", 4, "\x1eR\r\n\x1eR\r\n", "", false, false, 0, 2,
                   false, false, false},
        StreamCase{"a_refusal_after_the_start_is_output", 4, Start(4) + "\x1eR\r\n" + End(4, 1),
                   "\x1eR\r\n", true, true, 1, 0, false, false, false},
        StreamCase{"a_duplicate", 4, "\x1e" "D4\r\n", "", false, false, 0, 0, true, false, false},
        StreamCase{"the_duplicate_of_another_number", 4, "\x1e" "D44\r\n\x1e" "D3\r\n", "", false,
                   false, 0, 0, false, false, false},
        StreamCase{"a_damaged_status_digit", 4,
                   Start(4) + "ok\r\n\x1e" "E4:1:" + std::to_string(EndCheck(4, 0)) + "\r\n",
                   "ok\r\n\x1e" "E4:1:" + std::to_string(EndCheck(4, 0)) + "\r\n", true, false, 0,
                   0, false, true, false},
        StreamCase{"a_damaged_check", 4,
                   Start(4) + "\x1e" "E4:0:" + std::to_string(EndCheck(4, 0) + 1) + "\r\n",
                   "\x1e" "E4:0:" + std::to_string(EndCheck(4, 0) + 1) + "\r\n", true, false, 0,
                   0, false, true, false},
        StreamCase{"a_damaged_end_followed_by_more_output_is_output", 4,
                   Start(4) + "\x1e" "E4:0:1\r\nmore\r\n" + End(4, 0),
                   "\x1e" "E4:0:1\r\nmore\r\n", true, true, 0, 0, false, false, false},
        StreamCase{"a_leading_zero_in_the_status", 4, Start(4) + "\x1e" "E4:00:" +
                                                          std::to_string(EndCheck(4, 0)) + "\r\n",
                   "\x1e" "E4:00:" + std::to_string(EndCheck(4, 0)) + "\r\n", true, false, 0, 0,
                   false, true, false},
        // The command ran, but its start and so its output are not known: damaged.
        StreamCase{"an_end_without_its_start", 4, "ok\r\n" + End(4, 0), "", false, true, 0, 0,
                   false, true, true},
        StreamCase{"an_end_alone", 4, End(4, 0), "", false, true, 0, 0, false, true, false},
        StreamCase{"foreign_text_before_the_start", 4,
                   "bash: #123: command not found\r\npi@raspberrypi:~ $ ", "", false, false, 0, 0,
                   false, false, true},
        StreamCase{"the_greeting_and_line_ends_are_not_foreign", 4,
                   "\r\n\x1eGc\r\n\r\n" + Start(4) + End(4, 0), "", true, true, 0, 0, false,
                   false, false},
        StreamCase{"an_earlier_commands_reply_is_passed_over", 4,
                   Start(3) + "old\r\n" + End(3, 0) + Start(4) + "new\r\n" + End(4, 2), "new\r\n",
                   true, true, 2, 0, false, false, true},
        StreamCase{"rs_lines_in_the_output_that_are_not_the_end", 4,
                   Start(4) + "\x1eX\r\n" + End(44, 0) + End(3, 0) + "\x1e" "E4\r\n\x1e\r\n" +
                       End(4, 0),
                   "\x1eX\r\n" + End(44, 0) + End(3, 0) + "\x1e" "E4\r\n\x1e\r\n", true, true, 0,
                   0, false, false, false},
        StreamCase{"a_long_rs_line_in_the_output", 4,
                   Start(4) + "\x1e" + std::string(60, 'E') + "\r\n" + End(4, 0),
                   "\x1e" + std::string(60, 'E') + "\r\n", true, true, 0, 0, false, false, false},
        StreamCase{"a_start_of_another_number_after_a_refusal", 4, "\x1eR\r\n" + Start(5), "",
                   false, false, 0, 1, false, false, false}),
    [](const ::testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace vni
