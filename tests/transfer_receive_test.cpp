// The receive as a whole program: on a scripted pty line answered as the server's command
// reader answers (the name field, the overwrite question, the checks that fail, what ends
// up in C:\PROGRAMS and the working directory), and against the real bash of the
// simulated server (the bytes of programs of every shape, damaged copies, a stop).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "link/shell_session.h"
#include "shell/menu.h"
#include "support/framed_shell.h"
#include "support/program_harness.h"
#include "support/simulated_server.h"
#include "transfer/pack.h"
#include "transfer/receive.h"

namespace vni {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// The command of the listing for `dir` (the reader's step vl).
std::string ListingBody(const std::string& dir = "/share") {
  return ListStep(dir);
}
const std::string& kProbe = test::kProbeBody;
// The one command of a receive (the reader's step vf): plain, or packed from kPackFrom
// bytes on where the server has the tools (xz among them: the scripted servers that have
// the tools have xz too); the probe of the stick rides on it unless a stick was mounted for
// the receive.
std::string FetchBody(const std::string& path, bool may_pack = false, bool probe = true) {
  const std::string fetch = FetchStep(path, may_pack ? kPackFrom : 0, may_pack, false);
  return probe ? WithStickProbe(fetch, "") : fetch;
}
// The reply of vf for a file holding `bytes` whose header gives `sum` and `size`.
std::string FetchReply(const std::string& sum, size_t size, const std::string& bytes) {
  return "\x1eK" + sum + " " + std::to_string(size) + "\n\x1eP\n" + bytes;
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

// The bodies the program has sent, in order, once they are exactly `expected`.
void ExpectBodies(const test::PtyPeer& peer, const std::vector<std::string>& expected) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (test::SentBodies(peer.Transcript()) != expected &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(test::SentBodies(peer.Transcript()), expected) << peer.Transcript();
}

const std::string kQuestion = "....File already exists-overwrite?(Y/N)";
const std::string kNotFound = "File not found-press any key to make another selection";
const std::string kNotPlain = "Not a plain file name-press any key to make another selection";

// ---- Against a scripted server ----

class ReceiveTest : public ::testing::Test {
 protected:
  // A server whose directory lists `names` and holds `files` (name as the shell writes
  // it after the directory -> the file's bytes); the fetch's header gives `sum_reply_` as
  // the file's sum when set.
  void Serve(const std::vector<std::string>& names, std::map<std::string, std::string> files = {},
             const std::string& dir = "/share") {
    std::string listing = "\x1eL\n";
    for (const auto& n : names) listing += n + "\n";
    test::ServeFramed(peer(), [=, this](const std::string& body) -> std::optional<test::BodyReply> {
      if (body == ListingBody(dir)) return test::BodyReply{listing};
      // These scripted servers have cksum but not gzip: their programs come plain (the
      // packed path is tested against the real bash).
      if (body == kProbe) return test::BodyReply{"no gzip\nno gunzip\n/usr/bin/base64\nno xz\n", 0};
      if (body == ":" || body == "(cd && sudo -n umount usb)") return test::BodyReply{};
      for (const auto& [name, bytes] : files) {
        const std::string path = dir + "/" + name;
        if (body == FetchBody(path) || body == FetchBody(path, false, false)) {
          return sum_reply_.empty() ? test::BodyReply{test::FetchOutput(bytes)}
                                    : test::BodyReply{FetchReply(sum_reply_, bytes.size(), bytes)};
        }
      }
      return std::nullopt;
    });
  }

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
  // The listing's command, then `after`.
  void ExpectSent(const std::vector<std::string>& after, const std::string& dir = "/share") {
    std::vector<std::string> all = {ListingBody(dir)};
    all.insert(all.end(), after.begin(), after.end());
    ExpectBodies(peer(), all);
  }
  // The probe and the fetch of `path`: one attempt.
  static std::vector<std::string> OneFetch(const std::string& path, bool probe = true) {
    return {kProbe, FetchBody(path, false, probe)};
  }
  std::string Row(int row) { return h.screen().RowTrimmed(row); }
  test::PtyPeer& peer() { return h.peer(); }

  test::ProgramHarness h;
  std::string sum_reply_;
};

TEST_F(ReceiveTest, ACheckThatNeverMatchesIsTriedThreeTimesAndNothingIsInstalled) {
  // The server's sum speaks of other bytes than arrive, every time.
  sum_reply_ = "123.10";
  Serve({"PART1.NC"}, {{"PART1.NC", "G0 X1\nM30\n"}});
  WriteFile(h.ProgramsDir() / "PART1.NC", "OLD\r\n");
  Start();
  Answer("PART1.NC\r");
  AnswerOverwrite("y");
  Finish();
  const std::string text =
      "PART1.NC not received: the check failed 3 times; nothing in C:\\PROGRAMS was changed";
  EXPECT_EQ(h.program().last.text, text);
  EXPECT_EQ(h.screen().Row(1) + h.screen().RowTrimmed(2), text);
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "OLD\r\n");
  EXPECT_EQ(Names(h.WorkDir()), std::vector<std::string>{"finames.txt"});
  const std::string path = "/share/PART1.NC";
  ExpectSent({kProbe, FetchBody(path), FetchBody(path), FetchBody(path)});
}

TEST_F(ReceiveTest, AFileThatChangedWhileItWasReadIsReceivedAgain) {
  // The first fetch gives a longer file than its sum was taken of; the second matches.
  std::atomic<int> fetches{0};  // counted on the peer's thread
  test::ServeFramed(peer(), [&fetches](const std::string& body) -> std::optional<test::BodyReply> {
    if (body == ListingBody()) return test::BodyReply{"\x1eL\nPART1.NC\n"};
    if (body == kProbe) return test::ToolsFound(body);
    if (body == FetchBody("/share/PART1.NC", true)) {
      const std::string sum = SumText("G0\nM30\n", SumKind::kCksum);
      return test::BodyReply{++fetches == 1 ? FetchReply(sum, 7, "G0\nG1\nM30\n")
                                            : FetchReply(sum, 7, "G0\nM30\n")};
    }
    return std::nullopt;
  });
  Start();
  Answer("PART1.NC\r");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "G0\r\nM30\r\n");
  EXPECT_EQ(Row(1), "PART1.NC copied to C:\\PROGRAMS\\PART1.NC (2 lines, checked)");
  EXPECT_EQ(fetches, 2);
}

// A reply whose sum is of the other kind than the reader checks with, or whose header is
// not whole, is no program: it is asked again, and nothing is installed.
struct HeaderCase {
  const char* what;
  std::string reply;
};
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.what;
}

class ReceiveHeaderTest : public ReceiveTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ReceiveHeaderTest, IsNeverInstalled) {
  const std::string reply = GetParam().reply;
  test::ServeFramed(peer(), [reply](const std::string& body) -> std::optional<test::BodyReply> {
    if (body == ListingBody()) return test::BodyReply{"\x1eL\nP.NC\n"};
    if (body == kProbe) return test::BodyReply{"no gzip\nno gunzip\nno base64\nno xz\n"};
    if (body == FetchBody("/share/P.NC")) return test::BodyReply{reply};
    return std::nullopt;
  });
  Start();
  Answer("P.NC\r");
  Finish();
  EXPECT_TRUE(Names(h.ProgramsDir()).empty()) << Row(1);
  EXPECT_EQ(Row(1).find("copied"), std::string::npos) << Row(1);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ReceiveHeaderTest,
    ::testing::Values(HeaderCase{"gzip_sum_where_the_reader_checks_with_cksum",
                                 FetchReply(SumText("G0\n", SumKind::kGzip), 3, "G0\n")},
                      HeaderCase{"size_that_is_not_the_files",
                                 FetchReply(SumText("G0\n", SumKind::kCksum), 4, "G0\n")},
                      HeaderCase{"no_sum_line", "\x1eP\nG0\n"},
                      HeaderCase{"no_kind_line",
                                 "\x1eK" + SumText("G0\n", SumKind::kCksum) + " 3\nG0\n"},
                      HeaderCase{"a_kind_line_of_another_kind",
                                 "\x1eK" + SumText("G0\n", SumKind::kCksum) + " 3\n\x1eX\nG0\n"}),
    [](const ::testing::TestParamInfo<HeaderCase>& p) { return std::string(p.param.what); });

TEST_F(ReceiveTest, ARefusalOfTheFetchIsShownInTheServersWords) {
  test::ServeFramed(peer(), [](const std::string& body) -> std::optional<test::BodyReply> {
    if (body == ListingBody()) return test::BodyReply{"\x1eL\ngone.nc\n"};
    if (body == kProbe) return test::ToolsFound(body);
    if (body == FetchBody("/share/gone.nc", true)) {
      return test::BodyReply{"cat: /share/gone.nc: No such file or directory\n", 1};
    }
    return std::nullopt;
  });
  Start();
  Answer("gone.nc\r");
  Finish();
  EXPECT_EQ(Row(1), "Not received: cat: /share/gone.nc: No such file or directory");
  EXPECT_TRUE(Names(h.ProgramsDir()).empty());
  // Then the eight-bit probe, which this scripted line fails.
  ExpectSent({kProbe, EightBitStep(256), FetchBody("/share/gone.nc", true)});  // asked once
}

// ---- Names ----

TEST_F(ReceiveTest, TypedLetterCaseFindsTheServersNameAndReplacesTheOldOneOnce) {
  Serve({"O1000.NC", "PART1.NC"}, {{"PART1.NC", "NEW\n"}});
  WriteFile(h.ProgramsDir() / "part1.nc", "OLD\r\n");
  Start();
  Answer("Part1.Nc\r");
  // The existence test finds part1.nc for PART1.NC.
  AnswerOverwrite("Y");
  Finish();
  EXPECT_EQ(Names(h.ProgramsDir()), std::vector<std::string>{"PART1.NC"});
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "NEW\r\n");
  ExpectSent(OneFetch("/share/PART1.NC"));
}

TEST_F(ReceiveTest, ANameNeedingQuotesIsSentAsOneLiteralWord) {
  Serve({"my prog's.nc"}, {{"'my prog'\\''s.nc'", "G0\n"}});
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
  ExpectSent({});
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
  Start([](Program& p) {
    p.UsbMounted = true;
    p.shell.usb_mount_point = "/home/pi/usb";
  });
  Answer(GetParam().keys);
  Finish();
  ExpectSent({});  // the stick stays mounted: no unmount either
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
  ExpectSent({});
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
  Serve({"PART1.NC"}, {{"PART1.NC", "NEW\n"}});
  WriteFile(h.ProgramsDir() / "PART1.NC", "OLD\r\n");
  Start();
  Answer("part1.nc\r");
  ASSERT_TRUE(h.screen().WaitForText(kQuestion, 10s));
  EXPECT_EQ(Row(24), "File to receive: part1.nc " + kQuestion);
  // Only N, n, Y and y answer; Esc, other letters and extended keys are ignored.
  h.screen().PushKeys({"\x1b", "q", "\r", key::Extended(key::kLeft), "N"});
  ASSERT_TRUE(h.screen().WaitForKeysTaken(10s));
  // The prompt again on its own: nothing of the old name or the question stays.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       Row(24) != "File to receive:" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Row(24), "File to receive:");
  EXPECT_EQ(Row(25), "");
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::ReceiveFileErrorHandler);
  h.screen().Type("PART1.NC\r");
  ASSERT_TRUE(h.screen().WaitForText("File to receive: PART1.NC " + kQuestion, 10s));
  h.screen().Type("y");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "NEW\r\n");
  ExpectSent(OneFetch("/share/PART1.NC"));  // one listing only
}

TEST_F(ReceiveTest, OverwriteNoAfterALongNameLeavesNothingOfTheQuestion) {
  // The question goes to row 25; the listing above stays where it was.
  const std::string name = "A-PROGRAM-WITH-A-LONG-NAME-0001.NC";
  Serve({"O1.NC", name});
  WriteFile(h.ProgramsDir() / name, "OLD\r\n");
  Start();
  Answer(name + "\r");
  ASSERT_TRUE(h.screen().WaitForText("overwrite?(Y/N)", 10s));
  // It does not fit after the name: it stands on row 25, and nothing scrolled.
  EXPECT_EQ(Row(24), "File to receive: " + name);
  EXPECT_EQ(Row(25), kQuestion);
  EXPECT_EQ(Row(1).rfind(" O1.NC", 0), 0u) << Row(1);
  h.screen().Type("n");
  for (auto until = std::chrono::steady_clock::now() + 10s;
       Row(25) != "" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Row(23), "");
  EXPECT_EQ(Row(24), "File to receive:");
  EXPECT_EQ(Row(25), "");
  EXPECT_EQ(Row(1).rfind(" O1.NC", 0), 0u) << Row(1);
  h.screen().Type("\x1b");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / name), "OLD\r\n");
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
  ExpectSent({});
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "OLD\r\n");
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::ReceiveFileErrorHandler);
}

TEST_F(ReceiveTest, AfterNoTheLookupOfAListingThatVanishedIsNotFoundNotAnEnd) {
  // The listing file goes while the overwrite question waits: the lookup of the next name
  // fails under the policy of the menu, which skips it, so the name is simply not found.
  Serve({"PART1.NC"}, {{"PART1.NC", "NEW\n"}});
  WriteFile(h.ProgramsDir() / "PART1.NC", "OLD\r\n");
  Start();
  Answer("PART1.NC\r");
  AnswerOverwrite("n");
  ASSERT_TRUE(h.screen().WaitForKeysTaken(10s));
  fs::remove(h.WorkDir() / "finames.txt");
  h.screen().Type("PART1.NC\r");
  ASSERT_TRUE(h.screen().WaitForText(kNotFound, 10s));
  h.screen().Type(" ");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "OLD\r\n");
  ExpectSent({});
}

// ---- Failures ----

TEST_F(ReceiveTest, AFullDiskEndsThroughTheHandlerAndLeavesTheOldProgram) {
  Serve({"PART1.NC"}, {{"PART1.NC", "G0 X1\nM30\n"}});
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

TEST_F(ReceiveTest, ADiskThatFillsWhileTheCatRunsStopsTheServersCatFirst) {
  // More than the staging file holds in memory: the disk is found full while cat sends.
  std::string big;
  for (int i = 1; i <= 20000; ++i)
    big += "N" + std::to_string(i) + " G1 X" + std::to_string(i) + "\n";
  Serve({"BIG.NC"}, {{"BIG.NC", big}});
  h.peer().SetBaud(200000);
  fs::create_symlink("/dev/full", h.WorkDir() / "vni-staging.tmp");
  Start();
  Answer("BIG.NC\r");
  ASSERT_TRUE(h.screen().WaitForText("Error  61  occurred", 30s));
  h.screen().Type(" ");
  Finish(1);
  // The cat is interrupted and the shell confirmed at its prompt before the end.
  std::vector<std::string> expected = OneFetch("/share/BIG.NC");
  expected.push_back(":");
  ExpectSent(expected);
  const std::string sent = peer().Transcript();
  EXPECT_NE(sent.find('\x03', sent.find(FetchBody("/share/BIG.NC"))), std::string::npos);
}

// ---- Where the program lands ----

TEST_F(ReceiveTest, AWorkingDirectoryThatIsLocalDirLosesNothing) {
  Serve({"PART1.NC"}, {{"PART1.NC", "NEW\n"}});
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
  Serve({"PART1.NC"}, {{"PART1.NC", "G0\n"}}, "usb/PROGRAMS");
  Start([](Program& p) {
    p.settings.RemoteDir = "usb/PROGRAMS";
    p.UsbMounted = true;
    p.shell.usb_mount_point = "/home/pi/usb";
  });
  Answer("PART1.NC\r");
  Finish();
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "PART1.NC"), "G0\r\n");
  // The stick is unmounted after the receive: the probe of the stick does not ride on it.
  std::vector<std::string> expected = OneFetch("usb/PROGRAMS/PART1.NC", false);
  expected.push_back("(cd && sudo -n umount usb)");
  ExpectSent(expected, "usb/PROGRAMS");
  EXPECT_FALSE(h.program().UsbMounted);
  EXPECT_EQ(h.program().last.notice, "USB stick unmounted: it can be removed");
}

TEST_F(ReceiveTest, AfterACompletedReceiveTheReceiveHandlerStaysInForce) {
  Serve({"PART1.NC"}, {{"PART1.NC", "G0\n"}});
  Start();
  Answer("PART1.NC\r");
  Finish();
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::ReceiveErrorHandler);
  EXPECT_EQ(h.program().last.text, "PART1.NC copied to C:\\PROGRAMS\\PART1.NC (1 lines, checked)");
}

// ---- Against the real bash of the simulated server ----

// One simulated server for the tests of a suite; each test starts up anew on its line.
class RealShellReceive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::SimulatedServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->Ready()) << "the simulated server did not start: " << server_->Messages();
    server_->UseAsCom1();
  }
  // Start-up, then the receive of `typed`.
  void Receive(const std::string& typed, bool overwrite = false) {
    h.Start([](Program& p) {
      StartUp(p);
      ReceiveProgram(p);
    });
    ASSERT_TRUE(h.screen().WaitForText("File to receive: ", 20s)) << h.screen().Text();
    h.screen().Type(typed + "\r");
    if (overwrite) {
      ASSERT_TRUE(h.screen().WaitForText(kQuestion, 10s));
      h.screen().Type("y");
    }
    ASSERT_TRUE(h.Join(60s));
    EXPECT_EQ(h.status(), -1);
  }
  std::string Row(int row) { return h.screen().RowTrimmed(row); }
  static test::SimulatedServer* server_;
  test::ProgramHarness h;
};
test::SimulatedServer* RealShellReceive::server_ = nullptr;

struct BytesCase {
  const char* what;
  std::string file;     // the server's file
  std::string program;  // what must stand in C:\PROGRAMS
  long lines;
};
void PrintTo(const BytesCase& c, std::ostream* os) {
  *os << c.what;
}

class RealShellReceiveBytes : public RealShellReceive,
                              public ::testing::WithParamInterface<BytesCase> {};

TEST_P(RealShellReceiveBytes, ProgramArrivesByteForByteAndChecked) {
  const BytesCase& c = GetParam();
  const std::string name = "P" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                           "_" + std::to_string(std::hash<std::string>{}(c.what) % 100000) + ".NC";
  test::SimulatedServer::Write(server_->Share() / name, c.file);
  Receive(name);
  EXPECT_EQ(ReadFile(h.ProgramsDir() / name), c.program);
  EXPECT_EQ(Names(h.ProgramsDir()), std::vector<std::string>{name});
  EXPECT_EQ(Names(h.WorkDir()), std::vector<std::string>{"finames.txt"});  // staging gone
  EXPECT_EQ(Row(1), name + " copied to C:\\PROGRAMS\\" + name + " (" + std::to_string(c.lines) +
                        " lines, checked)");
  fs::remove(server_->Share() / name);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, RealShellReceiveBytes,
    ::testing::Values(
        BytesCase{"CR LF lines", "G0 X1\r\nM30\r\n", "G0 X1\r\nM30\r\n", 2},
        BytesCase{"LF lines", "G0 X1\nM30\n", "G0 X1\r\nM30\r\n", 2},
        BytesCase{"CR lines", "G0 X1\rM30\r", "G0 X1\r\nM30\r\n", 2},
        BytesCase{"tabs and blanks kept", "\tG0  X1 \r\n \tM30\t\r\n", "\tG0  X1 \r\n \tM30\t\r\n",
                  2},
        BytesCase{"8-bit bytes, Ctrl-Z, escapes and other controls inside lines",
                  "(\xe9\xff\x80)\x1a"
                  "G0\r\n\x07\x1b[1mM30\x04\r\n",
                  "(\xe9\xff\x80)\x1a"
                  "G0\r\n\x07\x1b[1mM30\x04\r\n",
                  2},
        BytesCase{"the token byte and an earlier command's token are program text",
                  "N1 \x1e X\n\x1e"
                  "E1:0:44\n\x1eS1.\n",
                  "N1 \x1e X\r\n\x1e"
                  "E1:0:44\r\n\x1eS1.\r\n",
                  3},
        BytesCase{"blank lines dropped", "\r\n%\r\n\r\n\r\nG0\n\nM30\r\n\r\n", "%\r\nG0\r\nM30\r\n",
                  3},
        // The shell's own text inside a program is the program's.
        BytesCase{"a line holding ?2004l is kept", "G0\r\n(X?2004lY)\r\nM30\r\n",
                  "G0\r\n(X?2004lY)\r\nM30\r\n", 3},
        BytesCase{"a whole prompt inside a line is program text",
                  "(pi@raspberrypi:/share $ ok)\r\npi@raspberrypi:/share $ \r\nM30\r\n",
                  "(pi@raspberrypi:/share $ ok)\r\npi@raspberrypi:/share $ \r\nM30\r\n", 3},
        BytesCase{"pi@ inside a line is program text", "(SENT BY pi@raspberrypi)\r\nM30\r\n",
                  "(SENT BY pi@raspberrypi)\r\nM30\r\n", 2},
        BytesCase{"pi@ on a last line without line end", "G0\r\n(pi@x $ y)", "G0\r\n(pi@x $ y)\r\n",
                  2},
        // Only the exit status tells a refusal: words like cat's are the program's.
        BytesCase{"a line like a refusal is program text", "%\r\ncat: /share/PART1.NC: x\r\n",
                  "%\r\ncat: /share/PART1.NC: x\r\n", 2},
        BytesCase{"last line without line end kept", "G0\r\nM30", "G0\r\nM30\r\n", 2},
        BytesCase{"only line without line end kept", "%", "%\r\n", 1},
        BytesCase{"empty program", "", "", 0},
        BytesCase{"only blank lines", "\r\n\r\n\n\r", "", 0}),
    [](const ::testing::TestParamInfo<BytesCase>& param_info) {
      std::string name;
      for (char ch : std::string(param_info.param.what)) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name;
    });

// Real programs at 921600 bit/s, as fast as a USB adapter goes: the line outruns the
// program that reads it and fills the receive queue.
TEST(RealShellReceiveCorpus, CorpusProgramsArriveWholeAndChecked) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the whole corpus over the simulated line takes minutes under the thread "
                  "sanitizer; it runs in the plain and the address sanitizer passes";
#endif
  const fs::path corpus = VNI_CORPUS_DIR;
  if (!fs::exists(corpus / "g20sub.ngc")) GTEST_SKIP() << "no corpus at " << corpus;
  test::SimulatedServer server({"--baud", "921600"});
  ASSERT_TRUE(server.Ready()) << "the simulated server did not start: " << server.Messages();
  for (const std::string name :
       {"g20sub.ngc", "test.ngc", "lathe_g7x_quadrants.ngc", "steve.ngc", "threading.ngc",
        "lathe_pawn.ngc", "arc_rword_test.gcode", "plasmatest.ngc", "rgh.ngc", "3D_Chips.ngc",
        "Gates_combined_R12.nc"}) {
    SCOPED_TRACE(name);
    const std::string file = Corpus(name);
    test::SimulatedServer::Write(server.Share() / name, file);
    test::ProgramHarness h;
    server.UseAsCom1();
    h.Start([](Program& p) {
      StartUp(p);
      ReceiveProgram(p);
    });
    ASSERT_TRUE(h.screen().WaitForText("File to receive: ", 20s));
    h.screen().Type(name + "\r");
    ASSERT_TRUE(h.Join(300s));  // slow under the thread sanitizer
    EXPECT_TRUE(ReadFile(h.ProgramsDir() / name) == Received(file)) << h.program().last.text;
    EXPECT_NE(h.program().last.text.find("checked)"), std::string::npos) << h.program().last.text;
    fs::remove(server.Share() / name);
  }
}

TEST_F(RealShellReceive, WhatTheServerCannotReadIsRefusedInItsWords) {
  fs::create_directories(server_->Share() / "adir");
  test::SimulatedServer::Write(server_->Share() / "OLD.NC", "M30\n");
  WriteFile(h.ProgramsDir() / "adir", "OLD PROGRAM\r\n");
  Receive("adir", true);
  EXPECT_EQ(Row(1).rfind("Not received: ", 0), 0u) << Row(1);
  EXPECT_NE(Row(1).find("Is a directory"), std::string::npos) << Row(1);
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "adir"), "OLD PROGRAM\r\n");
  EXPECT_EQ(Names(h.WorkDir()), std::vector<std::string>{"finames.txt"});
  fs::remove(server_->Share() / "adir");
  fs::remove(server_->Share() / "OLD.NC");
}

TEST_F(RealShellReceive, AProgramThatVanishedAfterTheListingIsRefused) {
  test::SimulatedServer::Write(server_->Share() / "gone.nc", "M30\n");
  h.Start([](Program& p) {
    StartUp(p);
    ReceiveProgram(p);
  });
  ASSERT_TRUE(h.screen().WaitForText("File to receive: ", 20s));
  fs::remove(server_->Share() / "gone.nc");
  h.screen().Type("gone.nc\r");
  ASSERT_TRUE(h.Join(60s));
  EXPECT_EQ(Row(1).rfind("Not received: ", 0), 0u) << Row(1);
  EXPECT_NE(Row(1).find("No such file"), std::string::npos) << Row(1);
  EXPECT_TRUE(Names(h.ProgramsDir()).empty());
}

// A byte of the first fetch's output is changed on the line: the check fails, the receive
// goes again and the second copy is the one installed; with cksum, and with gzip's trailer
// on a server that has no cksum.
struct FaultCase {
  const char* what;
  std::vector<std::string> options;
  SumKind kind;
};

class RealShellReceiveFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RealShellReceiveFaults, ADamagedCopyIsReceivedAgainAndTheGoodOneInstalled) {
  const FaultCase& c = GetParam();
  test::ProgramHarness h;
  test::SimulatedServer server(c.options);
  ASSERT_TRUE(server.Ready()) << "the simulated server did not start: " << server.Messages();
  server.UseAsCom1();
  const std::string file = "%\n(MARK) G1 X10\nM30\n";
  test::SimulatedServer::Write(server.Share() / "P.NC", file);
  h.Start([](Program& p) {
    StartUp(p);
    ReceiveProgram(p);
  });
  ASSERT_TRUE(h.screen().WaitForText("File to receive: ", 20s));
  h.screen().Type("P.NC\r");
  ASSERT_TRUE(h.Join(60s));
  EXPECT_EQ(h.program().shell.sum_kind, c.kind);
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "P.NC"), Received(file));
  EXPECT_EQ(h.screen().RowTrimmed(1), "P.NC copied to C:\\PROGRAMS\\P.NC (3 lines, checked)");
  const std::string sent = server.Sent();
  size_t fetches = 0;
  for (size_t at = 0; (at = sent.find(" vf /share/P.NC ", at)) != std::string::npos; ++at) {
    ++fetches;
  }
  EXPECT_EQ(fetches, 2u) << "the damaged copy was not fetched again";
}

INSTANTIATE_TEST_SUITE_P(
    Checks, RealShellReceiveFaults,
    ::testing::Values(FaultCase{"cksum", {"--unpaced", "--flip-to-vni", "(MARK)"}, SumKind::kCksum},
                      FaultCase{"gzip_trailer_without_cksum",
                                {"--unpaced", "--hide", "cksum", "--flip-to-vni", "(MARK)"},
                                SumKind::kGzip}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.what); });

TEST(RealShellReceiveStop, AKeyStopsTheServersCatKeepsTheOldProgramAndStaysWaiting) {
  test::ProgramHarness h;
  test::SimulatedServer server({"--baud", "9600"});
  ASSERT_TRUE(server.Ready()) << "the simulated server did not start: " << server.Messages();
  server.UseAsCom1();
  std::string big;
  for (int i = 1; i <= 3000; ++i)
    big += "N" + std::to_string(i) + " G1 X" + std::to_string(i) + "\n";
  test::SimulatedServer::Write(server.Share() / "BIG.NC", big);
  WriteFile(h.ProgramsDir() / "BIG.NC", "OLD\r\n");
  bool shell_answers = false;
  h.Start([&shell_answers](Program& p) {
    StartUp(p);
    ReceiveProgram(p);
    // The shell takes commands again at once: the cat was interrupted, not left running.
    const std::optional<CommandReply> reply = RunCommand(p, "echo ok");
    shell_answers = reply && reply->output == "ok\r\n";
  });
  ASSERT_TRUE(h.screen().WaitForText("File to receive: ", 20s));
  h.screen().Type("BIG.NC\r");
  ASSERT_TRUE(h.screen().WaitForText(kQuestion, 10s));
  h.screen().Type("y");
  const std::string loading = "Loading C:\\PROGRAMS\\BIG.NC -press Esc to terminate";
  // The loading message stays on row 1, also once the lines have scrolled the screen.
  // Any line of the program that went by, not one that still stands (under ASan on a
  // loaded machine the screen had scrolled past it between two looks), and not a chosen
  // one: a packed reply is shown in bursts, and a burst can scroll a line through the
  // screen between two frames.
  ASSERT_TRUE(h.screen().WaitForShown(" G1 X", 30s)) << h.screen().Text();
  EXPECT_EQ(h.screen().RowTrimmed(1).rfind(loading, 0), 0u) << h.screen().RowTrimmed(1);
  const size_t received_at_key = server.Received().size();
  h.screen().Type("q");
  ASSERT_TRUE(h.Join(30s));
  // The key ends the receive at once, whatever the size of the program: the cat is
  // interrupted with most of the program still to come (at 9600 bit/s the whole takes
  // some 40 s), and the little that was under way when the key came is all that arrives.
  EXPECT_LT(server.Received().size() - received_at_key, big.size() / 4);
  EXPECT_TRUE(shell_answers);
  EXPECT_EQ(ReadFile(h.ProgramsDir() / "BIG.NC"), "OLD\r\n");
  EXPECT_EQ(Names(h.ProgramsDir()), std::vector<std::string>{"BIG.NC"});
  EXPECT_EQ(Names(h.WorkDir()), std::vector<std::string>{"finames.txt"});
  EXPECT_EQ(h.screen().RowTrimmed(1), "Receive stopped-nothing copied to C:\\PROGRAMS");
  // The key is not read: it waits for the next reader.
  EXPECT_EQ(h.console().ReadKey(), "q");
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::ReceiveErrorHandler);
}

}  // namespace
}  // namespace vni
