// The command reader itself: its script run under the real bash, dash and busybox sh on a
// pseudo-terminal that the test drives as vni does (what it runs, what it refuses, what it
// survives, how it ends); the line's check and the transfer sums against the real cksum and
// gzip; and the frame reader over the byte streams the reader and a shell can write.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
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
  const std::string script(ReaderText());
  EXPECT_EQ(script.find('\''), std::string::npos) << "the script must fit in one quoted word";
  EXPECT_NE(ReaderCommand().find("'" + script + "'"), std::string::npos);
  // A terminal takes at most 4095 bytes of a line before its end (Linux's canonical mode):
  // the whole reader's line, typed at a shell's prompt, must fit with its CR.
  EXPECT_LT(ReaderCommand().size() + 1, 4096u) << "the reader's line is too long to type";
  return script;
}

// A raw stream in the sections vw reads: each a header of two bytes (its length, high
// byte first) and its bytes, then the end's header.
std::string Sectioned(const std::string& stream, size_t section) {
  std::string out;
  for (size_t at = 0; at < stream.size(); at += section) {
    const size_t n = std::min(section, stream.size() - at);
    out += RawSectionHeader(static_cast<uint16_t>(n)) + stream.substr(at, n);
  }
  return out + RawSectionHeader(0);
}

// The reader's end token of command `frame` with `status`, as the terminal shows it.
std::string End(int frame, int status) {
  return "\x1e"
         "E" +
         std::to_string(frame) + ":" + std::to_string(status) + ":" +
         std::to_string(EndCheck(frame, status)) + "\r\n";
}
std::string Start(int frame) {
  return "\x1eS" + std::to_string(frame) + ".\r\n";
}

// ---- the reader on a pseudo-terminal ----

// The processes of session `sid` (the pty's), from /proc.
std::vector<pid_t> SessionMembers(pid_t sid) {
  std::vector<pid_t> members;
  // Processes come and go while /proc is read: no error of it may end the test.
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with read(2): a process that ends meanwhile makes the read fail, which a
    // stream would throw for.
    std::string stat;
    if (FILE* f = std::fopen((it->path() / "stat").c_str(), "r")) {
      char buf[512];
      const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      stat.assign(buf, n);
    }
    // pid (comm) state ppid pgrp session ...: comm may hold blanks, so after its ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0, pgrp = 0, session = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) !=
        4) {
      continue;
    }
    if (session == sid && state != 'Z') members.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return members;
}

// A process on a pty of its own, in a session of its own, as the server's login shell is:
// started with the signals' default actions, its output read as it comes. Its tear-down
// ends the whole session, whatever the test left running in it (a shell's jobs are in
// process groups of their own, a reader outlives the shell that started it).
using Environment = std::vector<std::pair<std::string, std::string>>;
class OnPty {
 public:
  // `env` gives the variables to set, and may make files in the process's directory first.
  OnPty(const std::vector<std::string>& argv,
        const std::function<Environment(const fs::path&)>& env, bool echo = true) {
    const Environment variables = env(dir_.path());
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // A login shell starts with the signals' default actions and none blocked, whatever
      // the test runner left ignored (a job in the background ignores the interrupt).
      for (const int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
        signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!echo) {
        termios t{};
        tcgetattr(0, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSANOW, &t);
      }
      for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
      setenv("VNI_T", dir_.path().c_str(), 1);
      std::vector<std::string> copy = argv;
      std::vector<char*> args;
      for (auto& a : copy) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~OnPty() {
    if (pid_ > 0) {
      // The session's leader first (nothing new is started then), then every member left.
      kill(-pid_, SIGKILL);
      for (int round = 0; round < 50; ++round) {
        const std::vector<pid_t> left = SessionMembers(pid_);
        if (left.empty()) break;
        for (const pid_t p : left) kill(p, SIGKILL);
        std::this_thread::sleep_for(10ms);
      }
      if (!exited_) waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  OnPty(const OnPty&) = delete;
  OnPty& operator=(const OnPty&) = delete;

  bool Started() const { return pid_ > 0 && master_ >= 0; }
  pid_t Pid() const { return pid_; }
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
  // Waits for the process to end; true when it did within `limit`.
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

// The reader on a pty: `shell` runs the reader's script, inside a small sh of the test's
// that notes the terminal's settings (stty -g) before and after it, and the reader's exit
// status. The wrapper outlives the keys that stop a foreground job (its traps are its own;
// the reader's children start with the default actions).
class ReaderOnPty : public OnPty {
 public:
  ReaderOnPty(const std::vector<std::string>& shell, const std::string& path = "")
      : OnPty(Argv(shell), [&](const fs::path&) { return Env(path); }) {}

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& shell) {
    const std::string wrapper =
        "trap : INT QUIT TSTP; stty -g >\"$VNI_T/before\"; \"$@\" -c \"$VNI_READER\"; "
        "echo $? >\"$VNI_T/status\"; stty -g >\"$VNI_T/after\"; printf '\\036Q\\n'";
    std::vector<std::string> argv = {"/bin/sh", "-c", wrapper, "wrapper"};
    argv.insert(argv.end(), shell.begin(), shell.end());
    return argv;
  }
  static Environment Env(const std::string& path) {
    Environment env = {{"VNI_READER", ReaderScript()}};
    if (!path.empty()) env.emplace_back("PATH", path);
    return env;
  }
};

struct ShellCase {
  const char* name;
  std::vector<std::string> argv;
};

// The shell's name in the test's listing, not its bytes.
void PrintTo(const ShellCase& shell, std::ostream* out) {
  *out << shell.name;
}

class Reader : public ::testing::TestWithParam<ShellCase> {
 protected:
  void SetUp() override {
    // A shell that is not there fails: the reader must run under each of them.
    ASSERT_EQ(access(GetParam().argv[0].c_str(), X_OK), 0)
        << GetParam().argv[0] << " is missing (tools/deps.sh installs it)";
  }
  // The reader started and greeting with the kind `kind`.
  void Begin(OnPty& pty, char kind = 'c') {
    ASSERT_TRUE(pty.Started());
    ASSERT_TRUE(pty.WaitFor("\x1eG")) << pty.Take();
    ASSERT_TRUE(pty.WaitFor("\r\n"));
    EXPECT_EQ(pty.Take(), std::string("\x1eG") + kind + "\r\n");
  }
  // Runs `body` as command `frame`; its output between the tokens, the tokens checked.
  std::optional<std::string> Run(OnPty& pty, int frame, const std::string& body, int status = 0,
                                 SumKind kind = SumKind::kCksum) {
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
// to letter case, from the pattern vni makes of it, and says which, with the name's sum;
// with none it gives the name as it stands. Blanks, quotes and the pattern's own characters
// stay themselves.
TEST_P(Reader, TheLookupFindsTheEntryOfANameWhateverItsLetterCase) {
  ReaderOnPty pty(GetParam().argv);
  const fs::path share = pty.Dir() / "share";
  fs::create_directories(share);
  for (const char* name :
       {"O3001.NC", "My 'Prog' $x.nc", "AXB.NC", "A*B.NC", "[Oo]1", "O9.NC.BAK"}) {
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
      {"a*b.nc", "[Aa][*][Bb].[Nn][Cc]", "A*B.NC"},  // not AXB.NC
      {"O1", "[Oo]1", "O1"},                         // not the entry named like the pattern
      {"o9.nc", "[Oo]9.[Nn][Cc]", "o9.nc"},          // a longer name is another name
  };
  int frame = 2;
  for (const Case& c : cases) {
    const std::string dir = ShellLiteral(share.string());
    EXPECT_EQ(Run(pty, frame++,
                  "vr " + dir + " " + ShellLiteral(c.name) + " " + ShellLiteral(c.pattern) +
                      ";printf '%s\\n' \"$vrn\""),
              "\x1eM" + SumText(c.found, SumKind::kCksum) + " " + c.found + "\r\n" +
                  (share / c.found).string() + "\r\n")
        << c.name;
  }
  // A directory that is not there: the name under it, for vt to fail on.
  EXPECT_EQ(Run(pty, frame++, "vr /nonexistent/d O1.NC '[Oo]1.[Nn][Cc]';echo \"$vrn\""),
            "\x1eM" + SumText("O1.NC", SumKind::kCksum) + " O1.NC\r\n/nonexistent/d/O1.NC\r\n");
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

// The fetch step refuses what is not a regular file without opening it, a FIFO (whose
// read would wait for a writer for ever) and a device, as it refuses a file that is not
// there or a directory: words that name it, status 1, no header; the reader goes on.
TEST_P(Reader, TheFetchStepRefusesWhatIsNotARegularFileAtOnce) {
  ReaderOnPty pty(GetParam().argv);
  Begin(pty);
  ASSERT_EQ(Run(pty, 1, std::string(TransferSteps())), "");
  const fs::path fifo = pty.Dir() / "F.NC";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int frame = 2;
  for (const std::string& path : {fifo.string(), std::string("/dev/zero"),
                                  (pty.Dir() / "NONE.NC").string(), pty.Dir().string()}) {
    SCOPED_TRACE(path);
    const std::optional<std::string> out = Run(pty, frame++, "vf " + path + " 64", 1);
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(out->find(path), std::string::npos) << *out;
    EXPECT_EQ(out->find("\x1eK"), std::string::npos) << *out;
  }
  EXPECT_EQ(Run(pty, frame, "echo alive"), "alive\r\n");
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

  // Both ways at once: RS C once the terminal is raw, then RS W and the block raw while
  // the block from vni comes in; the line end once the output processing is back, and the
  // server's sum of what it read.
  pty.TypeLine(GuardedLine(frame, EightBitStep(block.size()), SumKind::kCksum));
  ASSERT_TRUE(
      pty.WaitFor("\x1e"
                  "C\n"))
      << pty.Take();
  pty.Type(block);
  ASSERT_TRUE(pty.WaitFor(End(frame, 0))) << pty.Take();
  EXPECT_EQ(pty.Take(), Start(frame) +
                            "\x1e"
                            "C\n\x1eW\n" +
                            block + "\r\n\x1eY" + SumText(block, SumKind::kCksum) + "\r\n" +
                            End(frame, 0));
  ++frame;
  unchanged();
  // A byte lost on its way in: the read gives up within its time-out, the sum differs.
  pty.TypeLine(GuardedLine(frame, EightBitStep(block.size()), SumKind::kCksum));
  ASSERT_TRUE(
      pty.WaitFor("\x1e"
                  "C\n"))
      << pty.Take();
  pty.Type(block.substr(1));
  ASSERT_TRUE(pty.WaitFor(End(frame, 0), 10s)) << pty.Take();
  EXPECT_EQ(pty.Take().find("\x1eY" + SumText(block, SumKind::kCksum)), std::string::npos);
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
    pty.TypeLine(GuardedLine(frame,
                             "vw " + file.string() + " " + taken.string() + " " +
                                 (xz ? "x " : "z ") + std::to_string(stream.size()),
                             SumKind::kCksum));
    ASSERT_TRUE(
        pty.WaitFor("\x1e"
                    "C\n"))
        << pty.Take();
    pty.Type(Sectioned(stream, kRawSectionLeast));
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
  const std::string sections = Sectioned(stream, kRawSectionLeast);
  // A take into `name` that is typed `typed` and must fail (RS F, status 1) with the file
  // not the program and the terminal back; the seconds from the typing to its end.
  const auto failed_take = [&](const std::string& name, const std::string& typed) {
    const fs::path taken = pty.Dir() / name;
    pty.TypeLine(GuardedLine(
        frame, "vw " + file.string() + " " + taken.string() + " z " + std::to_string(stream.size()),
        SumKind::kCksum));
    EXPECT_TRUE(
        pty.WaitFor("\x1e"
                    "C\n"))
        << pty.Take();
    const auto began = Clock::now();
    pty.Type(typed);
    EXPECT_TRUE(pty.WaitFor(End(frame, 1), 10s)) << pty.Take();
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_NE(pty.Take().find("\x1e"
                              "F\n"),
              std::string::npos);
    EXPECT_NE(ReadFile(taken), program);
    ++frame;
    unchanged();
    return took;
  };
  EXPECT_GE(failed_take("cut.z", sections.substr(0, 100) + sections.substr(101)),
            kRawQuietSeconds - 0.5);

  // Stopped between two sections: the stop's header ends the read at once (no time-out),
  // the take fails, and the terminal is back.
  EXPECT_LT(failed_take("stopped.z", sections.substr(0, 2 * (kRawSectionLeast + 2)) +
                                         RawSectionHeader(kRawStop)),
            kRawQuietSeconds - 0.5)
      << "the read waited for its time-out";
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
      {"another number",
       [](const std::string& r) {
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
  ASSERT_TRUE(
      pty.WaitFor("\x1e"
                  "D7\r\n"))
      << pty.Take();
  EXPECT_EQ(pty.Take(),
            "\x1e"
            "D7\r\n");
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

// ---- the reader typed into a login shell with one byte changed ----

// The server's login shell, interactive on its pty as after a login (bash with its line
// editing, dash, busybox sh with its own), the echo off as vni leaves it, its two prompts
// marked. `stty` on its PATH notes, for each run, the arguments of the process that ran
// it: the check hands the reader's text to sh as an argument, so a note holds the text of
// whatever reader ran, and one that is not vni's whole command is a damaged run. Every
// reader runs stty first thing, and so does a reader's text that a shell ran as commands.
class LoginShell : public OnPty {
 public:
  explicit LoginShell(const std::vector<std::string>& shell) : OnPty(shell, Env, false) {}

  // The notes of stty's runs since the last Forget, each the NUL-separated arguments of
  // the process that ran it.
  std::vector<std::string> Runs() const {
    std::vector<std::string> runs;
    const std::string all = ReadFile(Dir() / "ran");
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find(kEnd, at);
      if (end == std::string::npos) {
        runs.push_back(all.substr(at));
        break;
      }
      runs.push_back(all.substr(at, end - at));
      at = end + kEnd.size();
    }
    return runs;
  }
  void Forget() { fs::remove(Dir() / "ran"); }

  // Waits until the shell has taken what it was typed: a prompt of either kind came (or a
  // reader's greeting), then nothing more for a moment and no process of the shell's runs.
  // False when none came within `limit`.
  bool Settle(std::chrono::milliseconds limit = 3s) {
    const auto end = Clock::now() + limit;
    while (seen_.find(kPrompt) == std::string::npos && seen_.find(kMore) == std::string::npos &&
           seen_.find("\x1eG") == std::string::npos) {
      if (Clock::now() > end) return false;
      seen_ += Take();
      WaitFor(kPrompt.substr(0, 2), 20ms);
    }
    // A reader that greeted runs on, and says nothing more until it is typed to. Its
    // greeting may come after a prompt: a shell that reads a long line in pieces (busybox's
    // sh, 1023 bytes at a time) prompts for each piece.
    for (;;) {
      seen_ += Take();
      Drain(30);
      const std::string more = Take();
      seen_ += more;
      const bool reader = seen_.find("\x1eG") != std::string::npos;
      if (more.empty() && (reader || SessionMembers(Pid()).size() == 1)) break;
      if (Clock::now() > end) break;
    }
    seen_.clear();
    return true;
  }

  // The marks of the shell's two prompts.
  static inline const std::string kPrompt = "<P1>";
  static inline const std::string kMore = "<P2>";

 private:
  static inline const std::string kEnd = std::string("<end>\n");
  static Environment Env(const fs::path& dir) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    std::string real = "/usr/bin/stty";
    if (access(real.c_str(), X_OK) != 0) real = "/bin/stty";
    WriteFile(bin / "stty",
              "#!/bin/sh\n{ cat /proc/$PPID/cmdline; printf '<end>\\n'; } >>\"$VNI_T/ran\"\n"
              "exec " +
                  real + " \"$@\"\n");
    fs::permissions(bin / "stty", fs::perms::owner_all);
    return {{"PATH", bin.string() + ":/usr/bin:/bin"},
            {"PS1", kPrompt},
            {"PS2", kMore},
            {"HOME", dir.string()},
            {"HISTFILE", (dir / "history").string()},
            {"TERM", "vt100"},
            {"ENV", ""}};
  }
  std::string seen_;
};

// The fifth of a process's NUL-separated arguments (the reader's text, for the check's sh).
std::string ReaderArgument(const std::string& arguments) {
  size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    at = arguments.find('\0', at);
    if (at == std::string::npos) return arguments;
    ++at;
  }
  return arguments.substr(at, arguments.find('\0', at) - at);
}

// The changed commands are many (about a thousand), each a few tenths of a second of a
// real shell: they are dealt to this many cases per shell, which run side by side.
constexpr int kDamageShards = 6;

class DamagedReader : public ::testing::TestWithParam<std::tuple<ShellCase, int>> {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(Shell().argv[0].c_str(), X_OK), 0)
        << Shell().argv[0] << " is missing (tools/deps.sh installs it)";
  }
  static const ShellCase& Shell() { return std::get<0>(GetParam()); }
  // This case takes the changes whose index leaves this remainder.
  static int Shard() { return std::get<1>(GetParam()); }
};

// The reader's command typed with one byte changed, at every offset of the check and of
// the sums and at a dense sample of the reader's text, each by a few faults a line makes
// (the lowest bit, the bit that turns punctuation into control keys and letters into
// capitals, a single quote): nothing of a damaged reader ever runs, the shell is left as
// it was (at its prompt, its terminal's settings the same, nothing of it left running),
// and after each the next try of SetUpGuard brings the session up.
TEST_P(DamagedReader, NeverRunsAndTheNextTryComesUp) {
  std::vector<std::string> argv = Shell().argv;
  argv.push_back("-i");
  LoginShell sh(argv);
  ASSERT_TRUE(sh.Started());
  ASSERT_TRUE(sh.Settle()) << sh.Take();
  // The echo off, as vni has it before it types the reader: the shell as it was is the one
  // with the echo off.
  sh.TypeLine("stty -echo");
  ASSERT_TRUE(sh.Settle()) << sh.Take();
  sh.Forget();
  int probes = 0;
  // The shell takes a command at its prompt and its terminal is set as it was.
  const auto settings = [&]() -> std::string {
    const std::string file = "s" + std::to_string(++probes);
    const std::string done = "<" + std::to_string(probes) + ">";
    sh.TypeLine("/bin/stty -g >\"$VNI_T/" + file + "\"; echo \"<$((" + std::to_string(probes) +
                "))>\"");
    if (!sh.WaitFor(done, 5s)) return "no prompt took the probe: " + sh.Take();
    sh.Settle();
    return ReadFile(sh.Dir() / file);
  };
  const std::string before = settings();
  ASSERT_FALSE(before.empty());
  const std::string reader(ReaderText());
  // The session comes up: the whole reader greets, runs a command, and ends.
  const auto comes_up = [&](int frame) {
    sh.Take();
    sh.TypeLine(ReaderCommand());
    ASSERT_TRUE(sh.WaitFor("\x1eG")) << sh.Take();
    ASSERT_TRUE(sh.WaitFor("\r\n"));
    sh.Take();
    sh.TypeLine(GuardedLine(frame, ":", SumKind::kCksum));
    ASSERT_TRUE(sh.WaitFor(End(frame, 0))) << sh.Take();
    sh.TypeLine(QuitLine(SumKind::kCksum));
    ASSERT_TRUE(sh.Settle()) << sh.Take();
    for (const std::string& run : sh.Runs()) EXPECT_EQ(ReaderArgument(run), reader) << run;

    sh.Forget();
  };
  comes_up(1);

  const std::string command = ReaderCommand();
  const size_t reader_at = command.find("'" + reader + "'") + 1;
  const size_t reader_end = reader_at + reader.size();
  struct Change {
    size_t at;
    char to;
  };
  std::vector<Change> changes;
  // Every byte of the line around the text is changed; within the text (about 3 KB, the
  // steps and the reader, all of it under the one check) every 17th.
  constexpr size_t kTextStride = 17;
  const auto add = [&](size_t at, char to) {
    if (to != command[at]) changes.push_back({at, to});
  };
  for (size_t at = 0; at < command.size(); ++at) {
    const char c = command[at];
    if (at < reader_at || at >= reader_end) {
      add(at, static_cast<char>(c ^ 0x01));
      add(at, static_cast<char>(c ^ 0x20));
      if (at % 3 == 0) add(at, '\'');
    } else if ((at - reader_at) % kTextStride == 0) {
      const char to[] = {static_cast<char>(c ^ 0x01), static_cast<char>(c ^ 0x20), '\'',
                         static_cast<char>(c ^ 0x40)};
      add(at, to[(at - reader_at) / kTextStride % 4]);
    }
  }
  int frame = 2;
  int tried = 0;
  for (size_t index = 0; index < changes.size(); ++index) {
    if (static_cast<int>(index % kDamageShards) != Shard()) continue;
    const Change& change = changes[index];
    std::string line = command;
    line[change.at] = change.to;
    const std::string what = "offset " + std::to_string(change.at) + " (" +
                             command.substr(change.at > 8 ? change.at - 8 : 0, 17) + ") byte " +
                             std::to_string(static_cast<unsigned char>(change.to));
    SCOPED_TRACE(what);
    sh.Take();
    sh.TypeLine(line);
    sh.Settle();
    // The next try, as SetUpGuard types it: the flow restarted and the interrupt, the
    // end of any reader, then its command again (below, now and then).
    sh.Type("\x11\x03");
    sh.Settle(300ms);  // a reader that runs says nothing to it
    sh.TypeLine(QuitLine(SumKind::kCksum));
    sh.TypeLine(QuitLine(SumKind::kGzip));
    sh.Settle();
    // A reader that ran holds its text as the fifth argument: it must be the whole one
    // (a change in the check itself may leave it running the reader that came whole).
    // Anything else that ran stty, the login shell running a piece of the text, is not.
    for (const std::string& run : sh.Runs()) {
      ASSERT_EQ(ReaderArgument(run), reader) << "a damaged reader ran: " << run;
    }
    ASSERT_EQ(settings(), before) << "the shell is not as it was";
    if (++tried % 25 == 0) {
      comes_up(frame++);
      if (HasFatalFailure()) return;
    }
  }
  comes_up(frame++);
  EXPECT_EQ(settings(), before);
  std::printf("%d changed commands typed\n", tried);
}

INSTANTIATE_TEST_SUITE_P(
    Shells, DamagedReader,
    ::testing::Combine(::testing::Values(ShellCase{"bash", {"/bin/bash", "--norc", "--noprofile"}},
                                         ShellCase{"dash", {"/bin/dash"}},
                                         ShellCase{"busybox_sh", {"/bin/busybox", "sh"}}),
                       ::testing::Range(0, kDamageShards)),
    [](const ::testing::TestParamInfo<std::tuple<ShellCase, int>>& p) {
      return std::string(std::get<0>(p.param).name) + "_" + std::to_string(std::get<1>(p.param));
    });

// ---- the copy of the reader that the server keeps between runs ----

class KeptReader : public ::testing::TestWithParam<ShellCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(GetParam().argv[0].c_str(), X_OK), 0)
        << GetParam().argv[0] << " is missing (tools/deps.sh installs it)";
  }
};

// A copy that is missing, cut or changed in one byte runs nothing (RS Q at once); the whole
// reader keeps its own text, readable by the login only, and that copy starts the reader
// the next time.
TEST_P(KeptReader, RunsOnlyWhenItIsTheWholeTextAndIsKeptByTheReaderItself) {
  std::vector<std::string> argv = GetParam().argv;
  argv.push_back("-i");
  LoginShell sh(argv);
  ASSERT_TRUE(sh.Started());
  ASSERT_TRUE(sh.Settle()) << sh.Take();
  sh.TypeLine("stty -echo");
  ASSERT_TRUE(sh.Settle()) << sh.Take();
  sh.Forget();
  const std::string text(ReaderText());
  std::string path = KeptReaderPath();
  path.replace(0, std::string_view("$HOME").size(), sh.Dir().string());
  // The answer to a start-up line: the greeting, RS Q, or nothing within the limit.
  const auto answer = [&](const std::string& line) -> std::string {
    sh.Take();
    sh.TypeLine(line);
    std::string seen;
    for (const auto end = Clock::now() + 5s; Clock::now() < end;) {
      seen += sh.Take();
      for (const char* token : {"\x1eGc\r\n", "\x1eQ\r\n"}) {
        if (seen.find(token) != std::string::npos) return token;
      }
      sh.WaitFor("\n", 20ms);
    }
    return seen;
  };
  const auto quit = [&] {
    sh.TypeLine(QuitLine(SumKind::kCksum));
    ASSERT_TRUE(sh.Settle()) << sh.Take();
  };
  const auto nothing_ran = [&](const std::string& what) {
    EXPECT_EQ(answer(KeptReaderCommand()), "\x1eQ\r\n") << what;
    EXPECT_TRUE(sh.Runs().empty()) << what << ": something ran";
    sh.Forget();
  };

  nothing_ran("no copy yet");
  ASSERT_EQ(answer(ReaderCommand()), "\x1eGc\r\n");
  sh.TypeLine(GuardedLine(1, KeepReaderStep(), SumKind::kCksum));
  ASSERT_TRUE(sh.WaitFor(End(1, 0))) << sh.Take();
  quit();
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(ReadFile(path), text);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()),
      1)
      << "nothing but the copy stays in its directory";
  sh.Forget();

  // The copy starts the reader, which runs what it is typed.
  ASSERT_EQ(answer(KeptReaderCommand()), "\x1eGc\r\n");
  sh.TypeLine(GuardedLine(1, "echo kept", SumKind::kCksum));
  ASSERT_TRUE(sh.WaitFor("kept\r\n" + End(1, 0))) << sh.Take();
  quit();
  sh.Forget();

  for (const auto& [what, copy] : std::vector<std::pair<std::string, std::string>>{
           {"one byte changed", text.substr(0, 100) + "X" + text.substr(101)},
           {"cut short", text.substr(0, text.size() - 1)},
           {"a command in front", "touch \"$HOME/ran\";" + text}}) {
    WriteFile(path, copy);
    nothing_ran(what);
    EXPECT_FALSE(fs::exists(sh.Dir() / "ran")) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shells, KeptReader,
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
    for (size_t at = 0; at < text.size(); at += 7)
      pieces.Update(std::string_view(text).substr(at, 7));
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
        StreamCase{"a_duplicate", 4,
                   "\x1e"
                   "D4\r\n",
                   "", false, false, 0, 0, true, false, false},
        StreamCase{"the_duplicate_of_another_number", 4,
                   "\x1e"
                   "D44\r\n\x1e"
                   "D3\r\n",
                   "", false, false, 0, 0, false, false, false},
        StreamCase{"a_damaged_status_digit", 4,
                   Start(4) +
                       "ok\r\n\x1e"
                       "E4:1:" +
                       std::to_string(EndCheck(4, 0)) + "\r\n",
                   "ok\r\n\x1e"
                   "E4:1:" +
                       std::to_string(EndCheck(4, 0)) + "\r\n",
                   true, false, 0, 0, false, true, false},
        StreamCase{"a_damaged_check", 4,
                   Start(4) +
                       "\x1e"
                       "E4:0:" +
                       std::to_string(EndCheck(4, 0) + 1) + "\r\n",
                   "\x1e"
                   "E4:0:" +
                       std::to_string(EndCheck(4, 0) + 1) + "\r\n",
                   true, false, 0, 0, false, true, false},
        StreamCase{"a_damaged_end_followed_by_more_output_is_output", 4,
                   Start(4) +
                       "\x1e"
                       "E4:0:1\r\nmore\r\n" +
                       End(4, 0),
                   "\x1e"
                   "E4:0:1\r\nmore\r\n",
                   true, true, 0, 0, false, false, false},
        StreamCase{"a_leading_zero_in_the_status", 4,
                   Start(4) +
                       "\x1e"
                       "E4:00:" +
                       std::to_string(EndCheck(4, 0)) + "\r\n",
                   "\x1e"
                   "E4:00:" +
                       std::to_string(EndCheck(4, 0)) + "\r\n",
                   true, false, 0, 0, false, true, false},
        // The command ran, but its start and so its output are not known: damaged.
        StreamCase{"an_end_without_its_start", 4, "ok\r\n" + End(4, 0), "", false, true, 0, 0,
                   false, true, true},
        StreamCase{"an_end_alone", 4, End(4, 0), "", false, true, 0, 0, false, true, false},
        StreamCase{"foreign_text_before_the_start", 4,
                   "bash: #123: command not found\r\npi@raspberrypi:~ $ ", "", false, false, 0, 0,
                   false, false, true},
        StreamCase{"the_greeting_and_line_ends_are_not_foreign", 4,
                   "\r\n\x1eGc\r\n\r\n" + Start(4) + End(4, 0), "", true, true, 0, 0, false, false,
                   false},
        StreamCase{"an_earlier_commands_reply_is_passed_over", 4,
                   Start(3) + "old\r\n" + End(3, 0) + Start(4) + "new\r\n" + End(4, 2), "new\r\n",
                   true, true, 2, 0, false, false, true},
        StreamCase{"rs_lines_in_the_output_that_are_not_the_end", 4,
                   Start(4) + "\x1eX\r\n" + End(44, 0) + End(3, 0) +
                       "\x1e"
                       "E4\r\n\x1e\r\n" +
                       End(4, 0),
                   "\x1eX\r\n" + End(44, 0) + End(3, 0) +
                       "\x1e"
                       "E4\r\n\x1e\r\n",
                   true, true, 0, 0, false, false, false},
        StreamCase{"a_long_rs_line_in_the_output", 4,
                   Start(4) + "\x1e" + std::string(60, 'E') + "\r\n" + End(4, 0),
                   "\x1e" + std::string(60, 'E') + "\r\n", true, true, 0, 0, false, false, false},
        StreamCase{"a_start_of_another_number_after_a_refusal", 4, "\x1eR\r\n" + Start(5), "",
                   false, false, 0, 1, false, false, false}),
    [](const ::testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace vni
