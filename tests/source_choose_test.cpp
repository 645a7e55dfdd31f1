// The storage source: the lsblk probe on a scripted pty line answered as the real bash
// answers framed commands, the USB prompt and its keys, the confirmed mount and unmount and
// what the menu is told of them; and the same against the simulated server's real bash.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/cp437.h"
#include "console/headless.h"
#include "link/guard.h"
#include "link/serial_line.h"
#include "platform/wait.h"
#include "source/program.h"
#include "source/source.h"
#include "support/framed_shell.h"
#include "support/pty_peer.h"
#include "support/recording_sink.h"
#include "support/simulated_server.h"

namespace vni {
namespace {

// The policy in force before any transfer: failures are skipped. Only recorded here.
using SkippingErrors = test::RecordingSink;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VNI_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The output of lsblk in a recorded reply of the real bash: the bytes between the shell's
// paste-off line and its next prompt, as they cross the line.
std::string LsblkOutput(const std::string& fixture) {
  std::string reply = Fixture(fixture);
  const std::string paste_off = "\x1b[?2004l\r";
  if (reply.rfind(paste_off, 0) == 0) reply.erase(0, paste_off.size());
  if (reply.rfind("\r\n", 0) == 0) reply.erase(0, 2);
  const size_t prompt = reply.find("\x1b[?2004h");
  if (prompt != std::string::npos) reply.erase(prompt);
  return reply;
}

const std::string& kLsblk = test::kStickProbeBody;
const std::string kMountSda1 =
    "(cd && sudo -n mount /dev/sda1 usb -o umask=000 && readlink -f usb)";
const std::string kUnmount = "(cd && sudo -n umount usb)";

// The bodies the program has sent are exactly `expected` (the peer's reader may lag).
void ExpectBodies(const test::PtyPeer& peer, const std::vector<std::string>& expected) {
  const auto end = Clock::now() + 5s;
  while (test::SentBodies(peer.Transcript()) != expected && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(test::SentBodies(peer.Transcript()), expected) << peer.Transcript();
}

// A server whose lsblk prints `lsblk_output` and whose mount and unmount answer as given.
struct Answers {
  std::string lsblk_output;
  test::BodyReply mount{"/home/pi/usb\n", 0};
  test::BodyReply unmount{"", 0};
  test::BodyReply unmount_absolute{"", 0};
};
void Serve(test::PtyPeer& peer, Answers answers) {
  test::ServeFramed(peer, [answers](const std::string& body) -> std::optional<test::BodyReply> {
    if (auto probe = test::AnswerStickProbe(body, answers.lsblk_output)) return probe;
    if (body == kMountSda1) return answers.mount;
    if (body == kUnmount) return answers.unmount;
    if (body.rfind("sudo -n umount '", 0) == 0) return answers.unmount_absolute;
    if (body.rfind("(cd && sudo -n mount /dev/", 0) == 0) return answers.mount;
    if (body == ":") return test::BodyReply{};
    return std::nullopt;
  });
}

const std::string kPrompt = "USB drive found: Press U for USB, N for Net, Esc to quit";

// A program with a headless console and an open line on a scripted pty, running
// ChooseSource on a thread of its own.
class SourceRig {
 public:
  SourceRig() {
    line.OpenLine(program.settings.PortSpec);
    EXPECT_TRUE(line.IsOpen()) << line.OpenProblemText();
  }
  ~SourceRig() {
    if (thread_.joinable()) {
      RequestBreak();  // a failed test may leave the program waiting for a key
      waiter.Notify();
      thread_.join();
    }
    ClearBreak();
  }

  void Start(std::function<void(Program&)> body = ChooseSource) {
    started_ = Clock::now();
    thread_ = std::thread([this, body = std::move(body)] {
      try {
        body(program);
        status_ = -1;
      } catch (const ProgramEnd& end) {
        status_ = end.exit_status;
      }
      console.Present();
      done_.set_value();
    });
  }
  bool Join(std::chrono::milliseconds timeout = 20s) {
    if (!thread_.joinable()) return true;
    if (done_future_.wait_for(timeout) != std::future_status::ready) return false;
    thread_.join();
    elapsed_ = Clock::now() - started_;
    return true;
  }
  int status() const { return status_; }
  Clock::duration elapsed() const { return elapsed_; }
  // Ready to Start again, once the last run was joined.
  void Reset() {
    done_ = std::promise<void>();
    done_future_ = done_.get_future();
    status_ = -2;
  }

  // Row `row` from `column` on, then the following rows: what a stream written at
  // (row, column) has left on the screen.
  std::string StreamFrom(int row, int column) const {
    std::string text = backend.Row(row).substr(column - 1);
    for (int r = row + 1; r <= kRows; ++r) text += backend.Row(r);
    return text;
  }

  test::PtyPeer peer;
  Waiter waiter;
  HeadlessBackend backend{&waiter};
  SkippingErrors errors;
  Console console{backend, errors, waiter};
  SerialLine line{errors, waiter};
  Program program{console, line, errors};

 private:
  std::thread thread_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  int status_ = -2;
  Clock::time_point started_;
  Clock::duration elapsed_{};
};

// ---- The probe -----------------------------------------------------------------------------

struct ProbeCase {
  const char* name;
  const char* fixture;
  int baud;            // 0: the reply comes at once
  const char* device;  // "" when no stick is to be found
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << c.name;
}

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, FindsTheFirstUsbPartitionAndMountsItOnU) {
  const ProbeCase& c = GetParam();
  SourceRig rig;
  const std::string output = LsblkOutput(c.fixture);
  rig.peer.SetBaud(c.baud);
  Serve(rig.peer, {output});
  rig.program.settings.RemoteDir = "/share";
  rig.program.UsbMounted = true;  // left from a cancelled transfer
  rig.Start();

  if (std::string(c.device).empty()) {
    ASSERT_TRUE(rig.Join());
    EXPECT_EQ(rig.status(), -1);
    ExpectBodies(rig.peer, {kLsblk});
    EXPECT_EQ(rig.program.settings.RemoteDir, "/share");
    EXPECT_TRUE(rig.program.UsbMounted) << "no stick: nothing changes";
    EXPECT_EQ(rig.program.last.notice, "");
    // The output stands on the screen from row 10, column 2, each character as its code
    // page 437 glyph (CR and LF included), wrapping at the end of each row; nothing of the
    // shell's own text. (A paced reply comes in pieces: see
    // AReplyInPiecesStandsOnTheScreenAsOneStream.)
    if (c.baud == 0) {
      const std::string shown = Utf8ToCp437Text(output);
      EXPECT_EQ(rig.StreamFrom(10, 2).substr(0, shown.size()), shown);
    }
    EXPECT_EQ(rig.backend.RowTrimmed(9), "");
  } else {
    ASSERT_TRUE(rig.backend.WaitForText(kPrompt));
    rig.backend.PushKey("U");
    ASSERT_TRUE(rig.Join());
    EXPECT_EQ(rig.status(), -1);
    ExpectBodies(rig.peer, {kLsblk, std::string("(cd && sudo -n mount /dev/") + c.device +
                                        " usb -o umask=000 && readlink -f usb)"});
    EXPECT_EQ(rig.program.settings.RemoteDir, "usb/PROGRAMS");
    EXPECT_TRUE(rig.program.UsbMounted);
    // The unmount names the place the server resolved.
    EXPECT_EQ(rig.program.shell.usb_mount_point, "/home/pi/usb");
    EXPECT_EQ(rig.program.last.notice, "");  // a mount that worked needs no word
    EXPECT_EQ(rig.backend.RowTrimmed(2), kPrompt);
  }
  EXPECT_EQ(rig.errors.LastError(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ProbeTest,
    ::testing::Values(
        ProbeCase{"no_sd_partition", "source_lsblk_none.bin", 0, ""},
        ProbeCase{"one_stick", "source_lsblk_one_stick.bin", 0, "sda1"},
        ProbeCase{"two_partitions_first_used", "source_lsblk_two_partitions.bin", 0, "sda1"},
        // A stick without a partition table: the disk itself, wherever it is listed.
        ProbeCase{"disk_without_partition_table", "source_lsblk_no_table.bin", 0, "sda"},
        ProbeCase{"bare_disk_listed_first", "source_lsblk_bare_then_partitioned.bin", 0, "sda"},
        ProbeCase{"partition_listed_before_a_bare_disk", "source_lsblk_partitioned_then_bare.bin",
                  0, "sda1"},
        ProbeCase{"bare_disk_on_the_last_line", "source_lsblk_ascii_bare_last.bin", 0, "sdb"},
        // The empty slots of a card reader are disks of size 0B: no stick, and no stop to
        // the search for the one behind them.
        ProbeCase{"empty_reader_slots_then_a_stick", "source_lsblk_empty_reader_slots.bin", 0,
                  "sdc1"},
        ProbeCase{"empty_slot_then_a_bare_stick", "source_lsblk_empty_slot_then_bare.bin", 0,
                  "sdb"},
        ProbeCase{"empty_reader_slot_alone", "source_lsblk_ascii_empty_reader_only.bin", 0, ""},
        // The server's own disk (not removable, something of it mounted) is no stick.
        ProbeCase{"booted_from_usb_then_a_stick", "source_lsblk_booted_from_usb.bin", 0, "sdb1"},
        ProbeCase{"a_pcs_system_disk_alone", "source_lsblk_ascii_pc_disk_only.bin", 0, ""},
        ProbeCase{"a_mount_point_on_a_line_of_its_own", "source_lsblk_system_disk_two_mounts.bin",
                  0, "sdb"},
        // A drive that says it is not removable, but has nothing mounted, is taken.
        ProbeCase{"fixed_drive_not_mounted", "source_lsblk_fixed_drive_unmounted.bin", 0, "sda1"},
        // The tree in ASCII, as lsblk draws it without a UTF-8 locale.
        ProbeCase{"ascii_tree_one_stick", "source_lsblk_ascii_one_stick.bin", 0, "sda1"},
        ProbeCase{"ascii_tree_two_partitions", "source_lsblk_ascii_two_partitions.bin", 0, "sda1"},
        ProbeCase{"long_partition_name_whole", "source_lsblk_long_name.bin", 0, "sdaa1"},
        // A name that is no partition's (a damaged reply) never reaches a command line.
        ProbeCase{"garbled_name_is_not_mounted", "source_lsblk_garbled_name.bin", 0, ""},
        // The bytes come one by one; the stick is on the last lines.
        ProbeCase{"paced_reply_stick_last", "source_lsblk_stick_last.bin", 9600, "sdb1"},
        ProbeCase{"paced_reply_no_stick", "source_lsblk_none.bin", 9600, ""},
        ProbeCase{"paced_reply_ascii_bare_last", "source_lsblk_ascii_bare_last.bin", 9600, "sdb"}),
    [](const ::testing::TestParamInfo<ProbeCase>& param) { return std::string(param.param.name); });

// The second probe holds the first one's sum: a server whose lsblk says the same answers
// with the sum alone, and the stick vni holds the output of is found all the same; a sum
// that does not match (changed on its way) is no answer, and the output is asked again.
TEST(ProbeTest, AProbeThatHoldsTheSumGetsTheOutputOnlyWhereItChanged) {
  const std::string output = LsblkOutput("source_lsblk_one_stick.bin");
  const std::string sum = SumText(output, SumKind::kCksum);
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "the sum changed on its way" : "the same sum");
    SourceRig rig;
    std::string replies;  // what the server answered, all of it
    test::ServeFramed(rig.peer, [&](const std::string& body) -> std::optional<test::BodyReply> {
      std::optional<test::BodyReply> reply = test::AnswerStickProbe(body, output);
      if (reply && damaged && body == StickProbeStep(sum)) {
        std::string changed = sum;
        changed[0] = changed[0] == '9' ? '8' : '9';  // one digit off
        reply->output =
            "\x1e"
            "B0 " +
            changed + "\r\n";
      }
      if (reply) replies += reply->output;
      return reply;
    });
    for (int round = 0; round < 2; ++round) {
      rig.console.ClearScreen();  // the last round's prompt and output go
      rig.console.Present();
      rig.Start();
      // The stick is found: in the second round from the output vni holds.
      ASSERT_TRUE(rig.backend.WaitForText(kPrompt)) << round;
      rig.backend.PushKey("N");
      ASSERT_TRUE(rig.Join()) << round;
      EXPECT_EQ(rig.program.settings.RemoteDir, "/share");
      rig.Reset();
    }
    const std::vector<std::string> expected =
        damaged ? std::vector<std::string>{kLsblk, StickProbeStep(sum), kLsblk}
                : std::vector<std::string>{kLsblk, StickProbeStep(sum)};
    ExpectBodies(rig.peer, expected);
    // lsblk's output crossed the line once where the sum matched, twice where it did not.
    size_t crossings = 0;
    for (size_t at = 0; (at = replies.find(output, at)) != std::string::npos; at += output.size()) {
      ++crossings;
    }
    EXPECT_EQ(crossings, damaged ? 2u : 1u);
  }
}

TEST(ProbeTest, AReplyInPiecesStandsOnTheScreenAsOneStream) {
  SourceRig rig;
  const std::string output = LsblkOutput("source_lsblk_none.bin");
  // Row 10 holds 79 glyphs from column 2: the second piece finds 2 cells left.
  const std::string first = output.substr(0, 77), second = output.substr(77, 5),
                    rest = output.substr(82);
  const std::string whole = test::StickProbeReply(output, true).output;
  const std::string mark = whole.substr(0, whole.size() - output.size());
  rig.peer.OnAny([&](const std::string& line) -> std::string {
    const auto framed = test::Unframe(line);
    if (!framed) return "";
    std::string reply = test::FramedWire(framed->frame, mark + first);
    return reply.substr(0, reply.find("\x1e"
                                      "E"));
  });
  rig.Start();
  ASSERT_TRUE(rig.backend.WaitForText(first.substr(50, 20), 5s));
  rig.peer.Send(second);
  ASSERT_TRUE(rig.backend.WaitForText(second.substr(0, 2), 5s));
  std::string end = test::FramedWire(1, rest);
  rig.peer.Send(rest + end.substr(end.find("\x1e"
                                           "E")));
  ASSERT_TRUE(rig.Join());
  const std::string shown = Utf8ToCp437Text(output);
  EXPECT_EQ(rig.StreamFrom(10, 2).substr(0, shown.size()), shown);
}

TEST(ProbeTest, EscapeSequencesInTheOutputAreNeitherShownNorSearched) {
  SourceRig rig;
  // A stick listed with colours around the tree: the pattern is found across them.
  std::string output = LsblkOutput("source_lsblk_one_stick.bin");
  const std::string tree = "\xe2\x94\x94\xe2\x94\x80sda1";
  const size_t at = output.find(tree);
  ASSERT_NE(at, std::string::npos);
  output.replace(at, tree.size(), "\x1b[1;34m\xe2\x94\x94\xe2\x94\x80\x1b[0msda1\x1b]0;t\x07");
  Serve(rig.peer, {output});
  rig.Start();
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt));
  rig.backend.PushKey("u");
  ASSERT_TRUE(rig.Join());
  ExpectBodies(rig.peer, {kLsblk, kMountSda1});
}

TEST(ProbeTest, AnEarlierCommandsLateReplyIsNotTakenForLsblks) {
  // The late reply of the command before lists a stick; lsblk's own reply lists none.
  SourceRig rig;
  rig.program.shell.next_frame = 5;
  const std::string stale = test::FramedWire(4, LsblkOutput("source_lsblk_one_stick.bin"));
  rig.peer.Send(stale);
  for (auto until = Clock::now() + 5s; rig.line.WaitingCount() != static_cast<int>(stale.size());) {
    ASSERT_LT(Clock::now(), until) << "the stale reply did not arrive";
    rig.waiter.Wait();
  }
  Serve(rig.peer, {LsblkOutput("source_lsblk_none.bin")});
  rig.Start();
  ASSERT_TRUE(rig.Join());
  EXPECT_EQ(rig.status(), -1);
  ExpectBodies(rig.peer, {kLsblk});
  EXPECT_EQ(rig.backend.Text().find(kPrompt), std::string::npos);
}

TEST(ProbeTest, TheEndTokenEndsTheReplyWhateverThePromptLooksLike) {
  SourceRig rig;
  rig.peer.OnAny([](const std::string& line) -> std::string {
    const auto framed = test::Unframe(line);
    if (!framed) return "";
    std::string reply = test::FramedWire(
        framed->frame,
        test::StickProbeReply(LsblkOutput("source_lsblk_one_stick.bin"), true).output);
    return reply.substr(0, reply.find("\x1b[?2004h")) + "control> ";
  });
  rig.Start();
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt, 2s));
  rig.backend.PushKey("N");
  ASSERT_TRUE(rig.Join());
  EXPECT_EQ(rig.status(), -1);
  EXPECT_EQ(rig.program.settings.RemoteDir, "/share");
}

TEST(ProbeTest, ASilentServerLetsTheMenuComeAfterTheShellWasInterrupted) {
  SourceRig rig;
  rig.program.settings.RemoteDir = "usb/PROGRAMS";
  rig.Start();
  ASSERT_TRUE(rig.Join(30s));
  EXPECT_EQ(rig.status(), -1);
  EXPECT_LT(rig.elapsed(), 20s);
  EXPECT_EQ(rig.program.settings.RemoteDir, "usb/PROGRAMS");
  // lsblk, then each interrupt with the check that the shell is back.
  ExpectBodies(rig.peer, {kLsblk, ":", ":", ":"});
  const std::string sent = rig.peer.Transcript();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\x03'), 3);
}

// ---- The mount ----------------------------------------------------------------------------

struct MountCase {
  const char* name;
  test::BodyReply reply;
  std::string notice;
  std::vector<std::string> rows;  // rows 12 on of the menu's information
};

void PrintTo(const MountCase& c, std::ostream* os) {
  *os << c.name;
}

class MountFailureTest : public ::testing::TestWithParam<MountCase> {};

TEST_P(MountFailureTest, KeepsTheShareAndSaysWhy) {
  const MountCase& c = GetParam();
  SourceRig rig;
  Answers answers{LsblkOutput("source_lsblk_one_stick.bin")};
  answers.mount = c.reply;
  Serve(rig.peer, answers);
  rig.program.settings.RemoteDir = "usb/PROGRAMS";
  rig.Start();
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt));
  rig.backend.PushKey("U");
  ASSERT_TRUE(rig.Join());
  EXPECT_EQ(rig.status(), -1);
  EXPECT_EQ(rig.program.settings.RemoteDir, "/share");
  EXPECT_FALSE(rig.program.UsbMounted);
  EXPECT_EQ(rig.program.shell.usb_mount_point, "") << "nothing to unmount later";
  EXPECT_EQ(rig.program.last.notice, c.notice);
  // On the menu the notice wraps at a blank onto the next row; where the programs are
  // follows it.
  rig.console.ClearScreen();
  DrawLastResult(rig.program);
  rig.console.Present();
  std::vector<std::string> rows;
  for (int row = 11; row <= 18; ++row) rows.push_back(rig.backend.RowTrimmed(row));
  std::vector<std::string> expected = {""};
  expected.insert(expected.end(), c.rows.begin(), c.rows.end());
  expected.push_back("Programs on the server: /share (network share)");
  expected.resize(8);
  EXPECT_EQ(rows, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MountFailureTest,
    ::testing::Values(
        // The server's words, whole.
        MountCase{"no_such_device",
                  {"mount: /home/pi/usb: special device /dev/sda1 does not exist.\n", 32},
                  "USB stick not mounted (mount: /home/pi/usb: special device /dev/sda1 does "
                  "not exist.); using the network share /share",
                  {"USB stick not mounted (mount: /home/pi/usb: special device /dev/sda1 does not",
                   "exist.); using the network share /share"}},
        // A stick whose file system the server cannot mount: mount's two lines, its reason
        // and its hint, over four rows, the blanks that indent the hint made one.
        MountCase{"wrong_file_system",
                  {"mount: /home/pi/usb: wrong fs type, bad option, bad superblock on "
                   "/dev/sda1, missing codepage or helper program, or other error.\n"
                   "       dmesg(1) may have more information after failed mount system "
                   "call.\n",
                   32},
                  "USB stick not mounted (mount: /home/pi/usb: wrong fs type, bad option, bad "
                  "superblock on /dev/sda1, missing codepage or helper program, or other "
                  "error. dmesg(1) may have more information after failed mount system "
                  "call.); using the network share /share",
                  {"USB stick not mounted (mount: /home/pi/usb: wrong fs type, bad option, bad",
                   "superblock on /dev/sda1, missing codepage or helper program, or other error.",
                   "dmesg(1) may have more information after failed mount system call.); using the",
                   "network share /share"}},
        MountCase{"sudo_wants_a_password",
                  {"sudo: a password is required\n", 1},
                  "USB stick not mounted (sudo: a password is required); using the network "
                  "share /share",
                  {"USB stick not mounted (sudo: a password is required); using the network share",
                   "/share"}},
        // Past 240 characters the words are cut, at a blank where there is one.
        MountCase{
            "a_long_word_cut",
            {std::string(300, 'w') + "\n", 1},
            "USB stick not mounted (" + std::string(237, 'w') +
                "...); using the network share /share",
            {"USB stick not mounted (" + std::string(56, 'w'), std::string(79, 'w'),
             std::string(79, 'w'), std::string(23, 'w') + "...); using the network share /share"}},
        MountCase{
            "long_words_cut_at_a_blank",
            {[] {
               std::string words;
               for (int i = 0; i < 30; ++i) words += "one two three ";
               return words;
             }(),
             1},
            [] {
              std::string notice = "USB stick not mounted (";
              for (int i = 0; i < 16; ++i) notice += "one two three ";
              return notice + "one two three...); using the network share /share";
            }(),
            {"USB stick not mounted (one two three one two three one two three one two three",
             "one two three one two three one two three one two three one two three one two",
             "three one two three one two three one two three one two three one two three one",
             "two three one two three...); using the network share /share"}},
        // The server's words in UTF-8 show as their glyphs (a dash has none).
        MountCase{"utf8_words",
                  {"mount: /media/\xC2\xB5stick \xE2\x80\x94 " + std::string(70, 'x') + "\n", 32},
                  "USB stick not mounted (mount: /media/\xC2\xB5stick \xE2\x80\x94 " +
                      std::string(70, 'x') + "); using the network share /share",
                  {"USB stick not mounted (mount: /media/\xE6stick ?",
                   std::string(70, 'x') + "); using", "the network share /share"}}),
    [](const ::testing::TestParamInfo<MountCase>& param) { return std::string(param.param.name); });

TEST(MountTest, AStickStillMountedFromBeforeIsUsedWithoutMountingAgain) {
  SourceRig rig;
  Serve(rig.peer, {LsblkOutput("source_lsblk_one_stick.bin")});
  rig.program.shell.usb_mount_point = "/home/pi/usb";
  rig.Start();
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt));
  rig.backend.PushKey("U");
  ASSERT_TRUE(rig.Join());
  ExpectBodies(rig.peer, {kLsblk});
  EXPECT_EQ(rig.program.settings.RemoteDir, "usb/PROGRAMS");
  EXPECT_TRUE(rig.program.UsbMounted);
}

TEST(MountTest, NetReleasesAStickThatVniMounted) {
  SourceRig rig;
  Serve(rig.peer, {LsblkOutput("source_lsblk_one_stick.bin")});
  rig.program.shell.usb_mount_point = "/home/pi/usb";
  rig.program.settings.RemoteDir = "usb/PROGRAMS";
  rig.Start();
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt));
  rig.backend.PushKey("n");
  ASSERT_TRUE(rig.Join());
  ExpectBodies(rig.peer, {kLsblk, kUnmount});
  EXPECT_EQ(rig.program.settings.RemoteDir, "/share");
  EXPECT_FALSE(rig.program.UsbMounted);
  EXPECT_EQ(rig.program.shell.usb_mount_point, "");
}

TEST(MountTest, NetWithAStickThatCannotBeReleasedKeepsTheWarning) {
  SourceRig rig;
  Answers answers{LsblkOutput("source_lsblk_one_stick.bin")};
  answers.unmount = {"umount: /home/pi/usb: target is busy.\n", 32};
  answers.unmount_absolute = answers.unmount;
  Serve(rig.peer, answers);
  rig.program.shell.usb_mount_point = "/home/pi/usb";
  rig.Start();
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt));
  rig.backend.PushKey("N");
  ASSERT_TRUE(rig.Join());
  EXPECT_EQ(rig.program.settings.RemoteDir, "/share");
  EXPECT_NE(rig.program.last.notice.find("NOT unmounted"), std::string::npos)
      << rig.program.last.notice;
}

// ---- The prompt ----------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  std::vector<std::string> typed_ahead;  // before the prompt shows: the first is discarded
  std::vector<std::string> ignored;      // at the prompt, leave it waiting
  std::string choice;
  const char* remote_dir;
  bool mounted;
  std::vector<std::string> bodies_after_lsblk;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class PromptKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PromptKeyTest, KeysAtTheSourcePrompt) {
  const KeyCase& c = GetParam();
  SourceRig rig;
  Serve(rig.peer, {LsblkOutput("source_lsblk_one_stick.bin")});
  rig.program.settings.RemoteDir = "somewhere";
  rig.program.UsbMounted = true;
  rig.backend.PushKeys(c.typed_ahead);
  rig.Start();
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt));
  if (!c.ignored.empty()) {
    rig.backend.PushKeys(c.ignored);
    ASSERT_TRUE(rig.backend.WaitForKeysTaken());
    EXPECT_FALSE(rig.Join(100ms)) << "a key other than U, N or Esc ended the prompt";
  }
  rig.backend.PushKey(c.choice);
  ASSERT_TRUE(rig.Join());
  EXPECT_EQ(rig.status(), -1);
  EXPECT_EQ(rig.program.settings.RemoteDir, c.remote_dir);
  EXPECT_EQ(rig.program.UsbMounted, c.mounted);
  std::vector<std::string> bodies = {kLsblk};
  bodies.insert(bodies.end(), c.bodies_after_lsblk.begin(), c.bodies_after_lsblk.end());
  ExpectBodies(rig.peer, bodies);
  // The prompt on row 2 of the cleared screen, and row 13 tells where the programs were
  // when it was shown (the source in use until the key).
  EXPECT_EQ(rig.backend.RowTrimmed(2), kPrompt);
  for (int row = 3; row <= kRows; ++row) {
    if (row == 13) {
      EXPECT_EQ(rig.backend.RowTrimmed(row).rfind("Programs on the server: ", 0), 0u);
    } else {
      EXPECT_EQ(rig.backend.RowTrimmed(row), "") << "row " << row;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PromptKeyTest,
    ::testing::Values(KeyCase{"upper_u", {}, {}, "U", "usb/PROGRAMS", true, {kMountSda1}},
                      KeyCase{"lower_u", {}, {}, "u", "usb/PROGRAMS", true, {kMountSda1}},
                      KeyCase{"upper_n", {}, {}, "N", "/share", false, {}},
                      KeyCase{"lower_n", {}, {}, "n", "/share", false, {}},
                      KeyCase{"other_keys_wait",
                              {},
                              {"\r", key::Extended(key::kUp), key::Extended(key::kF1), "x", " ",
                               "Y", key::Extended(22)},  // Alt+U gives 0 and 22: not "U"
                              "u",
                              "usb/PROGRAMS",
                              true,
                              {kMountSda1}},
                      KeyCase{
                          "one_key_typed_ahead_is_discarded", {"u"}, {}, "n", "/share", false, {}},
                      KeyCase{"second_key_typed_ahead_counts",
                              {"n", "u"},
                              {},
                              "n",
                              "usb/PROGRAMS",
                              true,
                              {kMountSda1}}),
    [](const ::testing::TestParamInfo<KeyCase>& param) { return std::string(param.param.name); });

struct EscCase {
  const char* name;
  std::string mount_point;
  std::vector<std::string> bodies;
};

void PrintTo(const EscCase& c, std::ostream* os) {
  *os << c.name;
}

class EscTest : public ::testing::TestWithParam<EscCase> {};

TEST_P(EscTest, EscReleasesOnlyAStickVniMountedTurnsTheEchoOnAndEnds) {
  const EscCase& c = GetParam();
  SourceRig rig;
  Serve(rig.peer, {LsblkOutput("source_lsblk_one_stick.bin")});
  rig.program.shell.usb_mount_point = c.mount_point;
  rig.Start();
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt));
  rig.backend.PushKeys({"x", "\x1b"});
  ASSERT_TRUE(rig.Join());
  EXPECT_EQ(rig.status(), 0);
  ExpectBodies(rig.peer, c.bodies);
  // The echo goes back on as the last thing sent, a plain command line (the peer's reader
  // may lag behind the program's end).
  EXPECT_TRUE(rig.peer.WaitForSent("stty echo\r"));
  const std::string sent = rig.peer.Transcript();
  EXPECT_EQ(sent.substr(sent.size() - 10), "stty echo\r") << sent;
  EXPECT_FALSE(rig.program.UsbMounted);
  EXPECT_FALSE(rig.line.IsOpen());
  EXPECT_EQ(rig.backend.RowTrimmed(2), kPrompt);
}

INSTANTIATE_TEST_SUITE_P(
    Stick, EscTest,
    ::testing::Values(EscCase{"nothing_mounted", "", {kLsblk}},
                      EscCase{"mounted_by_vni", "/home/pi/usb", {kLsblk, kUnmount}}),
    [](const ::testing::TestParamInfo<EscCase>& param) { return std::string(param.param.name); });

// ---- The unmount ---------------------------------------------------------------------------

struct UnmountCase {
  const char* name;
  std::string mount_point;
  test::BodyReply unmount, unmount_absolute;
  std::vector<std::string> bodies;
  std::string point_after;
  std::string notice;
};

void PrintTo(const UnmountCase& c, std::ostream* os) {
  *os << c.name;
}

class UnmountTest : public ::testing::TestWithParam<UnmountCase> {};

TEST_P(UnmountTest, NamesThePlaceOfTheMountAndSaysWhetherTheStickCanGo) {
  const UnmountCase& c = GetParam();
  SourceRig rig;
  Answers answers;
  answers.unmount = c.unmount;
  answers.unmount_absolute = c.unmount_absolute;
  Serve(rig.peer, answers);
  rig.program.UsbMounted = true;
  rig.program.shell.usb_mount_point = c.mount_point;
  rig.Start(UnmountUsb);
  ASSERT_TRUE(rig.Join());
  ExpectBodies(rig.peer, c.bodies);
  EXPECT_FALSE(rig.program.UsbMounted);
  EXPECT_EQ(rig.program.shell.usb_mount_point, c.point_after);
  EXPECT_EQ(rig.program.last.notice, c.notice);
}

const test::BodyReply kBusy{"umount: /home/pi/usb: target is busy.\n", 32};
const char* kUnmounted = "USB stick unmounted: it can be removed";
const char* kStillIn =
    "USB stick NOT unmounted (umount: /home/pi/usb: target is busy.): do not remove it yet";

INSTANTIATE_TEST_SUITE_P(
    Replies, UnmountTest,
    ::testing::Values(UnmountCase{"nothing_mounted_by_vni", "", {}, {}, {}, "", ""},
                      UnmountCase{
                          "unmounted", "/home/pi/usb", {"", 0}, {}, {kUnmount}, "", kUnmounted},
                      UnmountCase{"the_resolved_place_is_tried_next",
                                  "/media/pi/stick",
                                  kBusy,
                                  {"", 0},
                                  {kUnmount, "sudo -n umount '/media/pi/stick'"},
                                  "",
                                  kUnmounted},
                      UnmountCase{"busy_both_ways",
                                  "/home/pi/usb",
                                  kBusy,
                                  kBusy,
                                  {kUnmount, "sudo -n umount '/home/pi/usb'"},
                                  "/home/pi/usb",
                                  kStillIn},
                      UnmountCase{"a_place_with_a_quote_is_not_typed",
                                  "/home/pi/it's",
                                  kBusy,
                                  {"", 0},
                                  {kUnmount},
                                  "/home/pi/it's",
                                  kStillIn}),
    [](const ::testing::TestParamInfo<UnmountCase>& param) {
      return std::string(param.param.name);
    });

// ---- Against the real bash ------------------------------------------------------------------

TEST(RealShellSource, TheStickIsFoundMountedAndReleased) {
  test::SimulatedServer server({"--unpaced", "--stick"});
  ASSERT_TRUE(server.Ready()) << "the simulated server did not start: " << server.Messages();
  SourceRig rig;
  server.UseAsCom1();
  std::string mounted_dir, point;
  bool linked = false;
  rig.Start([&](Program& p) {
    p.line.CloseLine();
    p.line.OpenLine(p.settings.PortSpec);
    p.line.SendLine("stty -echo");
    p.console.Pause(0.5);
    // Every command goes through the command reader, as after start-up.
    if (!SetUpGuard(p, true)) return;
    ChooseSource(p);
    mounted_dir = p.settings.RemoteDir;
    point = p.shell.usb_mount_point;
    linked = std::filesystem::is_symlink(server.Home() / "usb");
    UnmountUsb(p);
  });
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt, 10s));
  rig.backend.PushKey("U");
  ASSERT_TRUE(rig.Join());
  EXPECT_EQ(mounted_dir, "usb/PROGRAMS");
  // The simulated mount makes "usb" a link to the stick's directory: the server resolves
  // the mount point to the place it leads to.
  EXPECT_EQ(point, (server.StickPrograms().parent_path()).string());
  EXPECT_TRUE(linked);
  EXPECT_EQ(rig.program.last.notice, kUnmounted);
  EXPECT_FALSE(std::filesystem::exists(server.Home() / "usb"));
}

}  // namespace
}  // namespace vni
