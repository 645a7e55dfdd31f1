// The storage source: the lsblk probe on a scripted pty line, the USB prompt and its keys,
// the mount and unmount commands byte for byte, and the reading of the whole reply.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/headless.h"
#include "link/serial_line.h"
#include "platform/wait.h"
#include "link/program.h"
#include "source/source.h"
#include "support/pty_peer.h"

namespace vni {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The policy in force before any transfer: failures are skipped. Only recorded here.
class SkippingErrors : public ErrorSink {
 public:
  void Raise(int number, Place) override { last_error_ = number; }
  void SetPolicy(ErrorPolicy) override {}
  ErrorPolicy Policy() const override { return ErrorPolicy::IgnoreAndContinue; }
  void ClearError() override { last_error_ = 0; }
  void SetReceiveFileStage(int) override {}
  void SetHandlerPath(const std::string&) override {}
  int last_error() const { return last_error_; }

 private:
  int last_error_ = 0;
};

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VNI_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program has sent exactly `expected` (the peer's reader may lag behind the program).
void ExpectSent(const test::PtyPeer& peer, const std::string& expected) {
  EXPECT_TRUE(peer.WaitForSent(expected, 5s));
  EXPECT_EQ(peer.Transcript(), expected);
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

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, FindsTheFirstUsbPartitionAndMountsItOnU) {
  const ProbeCase& c = GetParam();
  SourceRig rig;
  const std::string reply = Fixture(c.fixture);
  rig.peer.SetBaud(c.baud);
  rig.peer.On("lsblk", reply);
  rig.program.settings.RemoteDir = "/share";
  rig.program.UsbMounted = true;  // left from a cancelled transfer
  rig.Start();

  if (std::string(c.device).empty()) {
    ASSERT_TRUE(rig.Join());
    EXPECT_EQ(rig.status(), -1);
    ExpectSent(rig.peer, "lsblk\r");
    EXPECT_EQ(rig.program.settings.RemoteDir, "/share");
    EXPECT_TRUE(rig.program.UsbMounted) << "no stick: nothing changes";
    // The reply stands on the screen from row 10, column 2, byte for byte as glyphs (the
    // escape, CR and LF included), wrapping at the end of each row.
    EXPECT_EQ(rig.StreamFrom(10, 2).substr(0, reply.size()), reply);
    EXPECT_EQ(rig.backend.RowTrimmed(9), "");
  } else {
    ASSERT_TRUE(rig.backend.WaitForText(kPrompt));
    rig.backend.PushKey("U");
    ASSERT_TRUE(rig.Join());
    EXPECT_EQ(rig.status(), -1);
    ExpectSent(rig.peer, std::string("lsblk\rsudo mount /dev/") + c.device + " usb -o umask=000\r");
    EXPECT_EQ(rig.program.settings.RemoteDir, "usb/PROGRAMS");
    EXPECT_TRUE(rig.program.UsbMounted);
    EXPECT_EQ(rig.backend.RowTrimmed(2), kPrompt);
  }
  // The whole reply was read, its prompt included; nothing of it waits for the next reader.
  EXPECT_EQ(rig.line.WaitingCount(), 0);
  EXPECT_EQ(rig.errors.last_error(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ProbeTest,
    ::testing::Values(
        ProbeCase{"no_sd_partition", "source_lsblk_none.bin", 0, ""},
        ProbeCase{"one_stick", "source_lsblk_one_stick.bin", 0, "sda1"},
        ProbeCase{"two_partitions_first_used", "source_lsblk_two_partitions.bin", 0, "sda1"},
        ProbeCase{"disk_without_partition_table", "source_lsblk_no_table.bin", 0, ""},
        ProbeCase{"long_partition_name_cut_to_four", "source_lsblk_long_name.bin", 0, "sdaa"},
        // A name that is no partition's (a damaged reply) never reaches a command line.
        ProbeCase{"garbled_name_is_not_mounted", "source_lsblk_garbled_name.bin", 0, ""},
        // 854 bytes at 9600 bit/s take 0.9 s, longer than the fixed wait; the stick is on
        // the last lines.
        ProbeCase{"paced_reply_stick_last", "source_lsblk_stick_last.bin", 9600, "sdb1"},
        ProbeCase{"paced_reply_no_stick", "source_lsblk_none.bin", 9600, ""}),
    [](const ::testing::TestParamInfo<ProbeCase>& param) { return std::string(param.param.name); });

TEST(ProbeTest, StalePromptQueuedBeforeLsblkDoesNotEndTheReading) {
  // The unmount's reply still waits on the line, prompt and all, and the server is slow
  // to answer lsblk: the reading goes on until the lsblk reply and its own prompt.
  SourceRig rig;
  const std::string stale = test::BashReply("");
  rig.peer.Send(stale);
  for (auto until = Clock::now() + 5s; rig.line.WaitingCount() != static_cast<int>(stale.size());) {
    ASSERT_LT(Clock::now(), until) << "the stale reply did not arrive";
    rig.waiter.Wait();
  }
  rig.Start();
  ASSERT_TRUE(rig.peer.WaitForSent("lsblk\r"));
  std::this_thread::sleep_for(800ms);  // the server's own delay, not a synchronisation
  rig.peer.Send(Fixture("source_lsblk_one_stick.bin"));
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt));
  rig.backend.PushKey("n");
  ASSERT_TRUE(rig.Join());
  ExpectSent(rig.peer, "lsblk\r");
  EXPECT_EQ(rig.line.WaitingCount(), 0);
}

TEST(ProbeTest, ReplyWithoutTheExpectedPromptEndsAfterTheLineGoesQuiet) {
  SourceRig rig;
  std::string reply = Fixture("source_lsblk_one_stick.bin");
  reply = reply.substr(0, reply.find("\x1b[?2004h")) + "control> ";
  rig.peer.On("lsblk", reply);
  rig.Start();
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt, 5s));
  rig.backend.PushKey("N");
  ASSERT_TRUE(rig.Join());
  EXPECT_EQ(rig.status(), -1);
  EXPECT_EQ(rig.program.settings.RemoteDir, "/share");
}

TEST(ProbeTest, SilentServerLetsTheMenuComeWithinSeconds) {
  SourceRig rig;
  rig.program.settings.RemoteDir = "usb/PROGRAMS";
  rig.Start();
  ASSERT_TRUE(rig.Join(10s));
  EXPECT_EQ(rig.status(), -1);
  EXPECT_GE(rig.elapsed(), 2900ms);  // a late reply still had its chance
  EXPECT_EQ(rig.program.settings.RemoteDir, "usb/PROGRAMS");
  ExpectSent(rig.peer, "lsblk\r");
}

// ---- The prompt ----------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  std::vector<std::string> typed_ahead;  // before the prompt shows: the first is discarded
  std::vector<std::string> ignored;      // at the prompt, leave it waiting
  std::string choice;
  const char* remote_dir;
  bool mounted;
  const char* sent_after_lsblk;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class PromptKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PromptKeyTest, KeysAtTheSourcePrompt) {
  const KeyCase& c = GetParam();
  SourceRig rig;
  rig.peer.On("lsblk", Fixture("source_lsblk_one_stick.bin"));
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
  ExpectSent(rig.peer, std::string("lsblk\r") + c.sent_after_lsblk);
  // The prompt is the only thing on the cleared screen.
  EXPECT_EQ(rig.backend.Text(), "\n" + kPrompt + std::string(kRows - 2, '\n'));
}

const char* kMountSda1 = "sudo mount /dev/sda1 usb -o umask=000\r";

INSTANTIATE_TEST_SUITE_P(
    Keys, PromptKeyTest,
    ::testing::Values(
        KeyCase{"upper_u", {}, {}, "U", "usb/PROGRAMS", true, kMountSda1},
        KeyCase{"lower_u", {}, {}, "u", "usb/PROGRAMS", true, kMountSda1},
        KeyCase{"upper_n", {}, {}, "N", "/share", false, ""},
        KeyCase{"lower_n", {}, {}, "n", "/share", false, ""},
        KeyCase{"other_keys_wait",
                {},
                {"\r", key::Extended(key::kUp), key::Extended(key::kF1), "x", " ", "Y",
                 key::Extended(22)},  // Alt+U gives 0 and 22: not "U"
                "u",
                "usb/PROGRAMS",
                true,
                kMountSda1},
        KeyCase{"one_key_typed_ahead_is_discarded", {"u"}, {}, "n", "/share", false, ""},
        KeyCase{"second_key_typed_ahead_counts", {"n", "u"}, {}, "n", "usb/PROGRAMS", true,
                kMountSda1}),
    [](const ::testing::TestParamInfo<KeyCase>& param) { return std::string(param.param.name); });

TEST(PromptKeyTest, EscUnmountsWaitsSendsSttyEchoAndEndsWithThePromptShown) {
  SourceRig rig;
  rig.peer.On("lsblk", Fixture("source_lsblk_one_stick.bin"));
  rig.Start();
  ASSERT_TRUE(rig.backend.WaitForText(kPrompt));
  rig.backend.PushKeys({"x", "\x1b"});
  ASSERT_TRUE(rig.peer.WaitForSent("sudo umount /media/usb\r"));
  const auto unmount_seen = Clock::now();
  ASSERT_TRUE(rig.peer.WaitForSent("stty echo\r"));
  const auto echo_seen = Clock::now();
  ASSERT_TRUE(rig.Join());
  EXPECT_EQ(rig.status(), 0);
  // Sent even though nothing was mounted, then 0.5 s (9 ticks, at least 8 of them whole).
  EXPECT_EQ(rig.peer.Transcript(), "lsblk\rsudo umount /media/usb\rstty echo\r");
  EXPECT_GE(echo_seen - unmount_seen, 400ms);
  EXPECT_FALSE(rig.program.UsbMounted);
  EXPECT_FALSE(rig.line.IsOpen());
  EXPECT_EQ(rig.backend.RowTrimmed(2), kPrompt);
}

TEST(UnmountTest, SendsTheAbsolutePathWaitsAndClearsTheFlag) {
  SourceRig rig;
  rig.program.UsbMounted = true;
  rig.Start(UnmountUsb);
  ASSERT_TRUE(rig.Join());
  ExpectSent(rig.peer, "sudo umount /media/usb\r");
  EXPECT_FALSE(rig.program.UsbMounted);
  EXPECT_GE(rig.elapsed(), 400ms);
}

}  // namespace
}  // namespace vni
