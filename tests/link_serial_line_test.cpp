// SerialLine on a real pseudo-terminal pair: the program's end is the slave (as COM1), the
// test plays the server on the master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/serial_line.h"
#include "platform/errors.h"
#include "platform/serial_device.h"
#include "platform/wait.h"
#include "support/recording_sink.h"

namespace vni {
namespace {

using test::RecordingSink;

using namespace std::chrono_literals;

constexpr char kSpec[] = "com1:9600,n,8,1,rs,cs,ds,cd";

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Runs `body` on this thread without CAP_SYS_ADMIN (capabilities are per thread), as an
// ordinary user would: exclusive use then keeps other openers out.
void WithoutSysAdmin(const std::function<void()>& body) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
  __user_cap_data_struct reduced[2] = {data[0], data[1]};
  reduced[0].effective &= ~(1u << CAP_SYS_ADMIN);
  ASSERT_EQ(syscall(SYS_capset, &header, reduced), 0);
  body();
  ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

class PtyLine : public testing::Test {
 protected:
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
    // The port's lock files go to a directory of this test's own.
    std::string dir = (std::filesystem::temp_directory_path() / "vni-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    lock_dir_ = dir;
    setenv("VNI_LOCK_DIR", lock_dir_.c_str(), 1);
  }
  void TearDown() override {
    line_.CloseLine();
    CloseMaster();
    if (slave_ >= 0) close(slave_);
    unsetenv("VNI_COM1");
    unsetenv("VNI_LOCK_DIR");
    std::error_code ec;
    std::filesystem::remove_all(lock_dir_, ec);
  }

  // The lock file of the pty, as serial tools name it: LCK..pts_N for /dev/pts/N.
  std::filesystem::path LockFile() const {
    std::string name = slave_path_.substr(std::string("/dev/").size());
    std::replace(name.begin(), name.end(), '/', '_');
    return lock_dir_ / ("LCK.." + name);
  }

  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  void Open(const char* port_spec = kSpec) {
    line_.OpenLine(port_spec);
    ASSERT_TRUE(line_.IsOpen()) << line_.OpenProblemText();
    ASSERT_TRUE(sink_.Raised().empty());
  }

  // What the program puts on the line, read on the server's side.
  std::string ReadFromProgram(size_t n, std::chrono::milliseconds limit = 3s) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      poll(&p, 1, 10);
      char buf[4096];
      const ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  void SendToProgram(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else {
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
  }

  // Bytes held by the device that nobody has read yet.
  int DeviceHolds() {
    int n = 0;
    ioctl(slave_, FIONREAD, &n);
    return n;
  }

  bool WaitForCount(int n) {
    return WaitUntil([&] { return line_.WaitingCount().value_or(-1) >= n; });
  }

  int master_ = -1, slave_ = -1;  // the test keeps a slave fd, as the simulator's relay does
  std::string slave_path_;
  std::filesystem::path lock_dir_;
  RecordingSink sink_;
  Waiter waiter_;
  SerialLine line_{sink_, waiter_};
};

// ---- sending ----

struct SendCase {
  const char* what;
  const char* port_spec;
  std::function<void(SerialLine&)> send;
  std::string expected;
};

class SendBytes : public PtyLine, public testing::WithParamInterface<SendCase> {};

TEST_P(SendBytes, PutsExactlyTheseBytesOnTheLine) {
  const SendCase& c = GetParam();
  Open(c.port_spec);
  // The server reads while the program sends: a long text does not fit the device's buffers.
  auto received =
      std::async(std::launch::async, [&] { return ReadFromProgram(c.expected.size() + 1); });
  c.send(line_);
  // A marker after the case shows that nothing more, and nothing less, went out.
  line_.SendText("~");
  EXPECT_EQ(received.get(), c.expected + "~");
  EXPECT_TRUE(sink_.Raised().empty());
}

std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Line, SendBytes,
    testing::Values(SendCase{"stty", kSpec, [](SerialLine& l) { l.SendLine("stty -echo"); },
                             "stty -echo\r"},
                    SendCase{"eot", kSpec, [](SerialLine& l) { l.SendText("\x04"); }, "\x04"},
                    SendCase{"empty_line", kSpec, [](SerialLine& l) { l.SendLine(""); }, "\r"},
                    SendCase{"empty_text", kSpec, [](SerialLine& l) { l.SendText(""); }, ""},
                    SendCase{"every_byte", kSpec, [](SerialLine& l) { l.SendLine(AllBytes()); },
                             AllBytes() + "\r"},
                    SendCase{"lf_option", "com1:9600,n,8,1,rs,lf",
                             [](SerialLine& l) { l.SendLine("ls -1"); }, "ls -1\r\n"},
                    SendCase{"lf_not_after_text", "com1:9600,n,8,1,lf",
                             [](SerialLine& l) { l.SendText("a\r"); }, "a\r"},
                    // More than a pty's buffers hold, at a rate that lets it pass quickly.
                    SendCase{"big", "com1:4000000,n,8,1,rs",
                             [](SerialLine& l) { l.SendText(Pattern(100000)); }, Pattern(100000)}),
    [](const testing::TestParamInfo<SendCase>& p) { return std::string(p.param.what); });

// What the line has not carried yet, where the device cannot say: the bytes leave at the
// line's pace from when they were written or the line became free; an idle line earns no
// credit for a later burst.
struct PaceCase {
  const char* what;
  std::vector<std::pair<size_t, int64_t>> writes;  // bytes, at nanoseconds
  int64_t at;
  size_t backlog;
};

class PaceBacklog : public testing::TestWithParam<PaceCase> {};

TEST_P(PaceBacklog, CountsWhatTheLineHasNotCarried) {
  WirePace pace;
  pace.SetByteNanos(1'000'000);  // a byte a millisecond
  for (const auto& [bytes, at] : GetParam().writes) pace.Wrote(bytes, at);
  EXPECT_EQ(pace.Backlog(GetParam().at), GetParam().backlog);
}

constexpr int64_t kMs = 1'000'000;
INSTANTIATE_TEST_SUITE_P(
    Line, PaceBacklog,
    testing::Values(PaceCase{"just_written", {{10, 0}}, 0, 10},
                    PaceCase{"half_gone", {{10, 0}}, 5 * kMs, 5},
                    PaceCase{"a_byte_on_its_way_counts", {{10, 0}}, 5 * kMs + 1, 5},
                    PaceCase{"all_gone", {{10, 0}}, 10 * kMs, 0},
                    PaceCase{"long_gone", {{10, 0}}, 1000 * kMs, 0},
                    PaceCase{"behind_a_busy_line", {{10, 0}, {10, 5 * kMs}}, 5 * kMs, 15},
                    PaceCase{"no_credit_after_idle", {{10, 0}, {5, 30 * kMs}}, 30 * kMs, 5}),
    [](const testing::TestParamInfo<PaceCase>& p) { return std::string(p.param.what); });

// A pty says nothing of what it holds: the line's pace tells what is not yet carried, and a
// discard throws away what the device holds, so that what follows need not wait behind it.
TEST_F(PtyLine, UnsentFollowsThePaceAndASendWaitsUntilLittleIsLeft) {
  Open();
  EXPECT_EQ(line_.Unsent(), 0u);
  // The server reads as fast as it can; the line's own pace (960 bytes a second) is what
  // the program reckons with on a pty, which tells nothing of what it holds.
  auto received = std::async(std::launch::async, [&] { return ReadFromProgram(1201, 5s); });
  const std::string text = Pattern(1200);
  const auto start = std::chrono::steady_clock::now();
  line_.SendText(text);
  // The send returned once no more than half a second of the line was left to go.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(line_.BytesWritten(), text.size());
  const size_t unsent = line_.Unsent();
  EXPECT_GT(unsent, 0u);
  EXPECT_LE(unsent, 480u);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(line_.Unsent(), unsent);
  line_.DiscardOutput();
  line_.SendText("~");
  EXPECT_EQ(received.get(), text + "~");
  EXPECT_TRUE(sink_.Raised().empty());
}

// ---- receiving ----

TEST_F(PtyLine, EveryByteValueArrivesUnchanged) {
  Open();
  EXPECT_EQ(line_.WaitingCount(), 0);
  // NUL, Ctrl-Z, CR, LF, XON/XOFF, DEL and the upper half: none is special to the channel.
  const std::string all = AllBytes() + AllBytes();
  SendToProgram(all);
  ASSERT_TRUE(WaitForCount(static_cast<int>(all.size())));
  EXPECT_EQ(line_.WaitingCount(), static_cast<int>(all.size()));
  EXPECT_EQ(line_.ReadBytes(3), all.substr(0, 3));
  EXPECT_EQ(line_.ReadByte(), static_cast<uint8_t>(3));
  EXPECT_EQ(line_.ReadBytes(static_cast<int>(all.size()) - 4), all.substr(4));
  EXPECT_EQ(line_.WaitingCount(), 0);
  EXPECT_TRUE(sink_.Raised().empty());
}

TEST_F(PtyLine, ArrivingBytesWakeTheWaiter) {
  Open();
  std::thread server([this] {
    std::this_thread::sleep_for(50ms);
    SendToProgram("x");
  });
  const auto start = std::chrono::steady_clock::now();
  while (line_.WaitingCount() == 0 && std::chrono::steady_clock::now() - start < 60s) {
    waiter_.Wait(20000ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  server.join();
  EXPECT_EQ(line_.WaitingCount(), 1);
  // One long wait ended by the byte, not by its timeout (half of it, whatever the load).
  EXPECT_LT(took, 10000ms);
}

TEST_F(PtyLine, AFullQueueLeavesTheBytesInTheDeviceAndNoneIsLost) {
  Open();
  // The server writes far more than the queue holds, as fast as the device takes it.
  const std::string sent = Pattern(40 * ReceiveQueue::kCapacity);
  std::thread server([&] { SendToProgram(sent); });
  // A slow reader: each time it waits until the queue is full again, then takes a little.
  ASSERT_TRUE(WaitForCount(static_cast<int>(ReceiveQueue::kCapacity)));
  // Full, the queue takes no more: the device holds what came after.
  EXPECT_TRUE(WaitUntil([&] { return DeviceHolds() > 0; }));
  EXPECT_EQ(line_.WaitingCount(), static_cast<int>(ReceiveQueue::kCapacity));
  std::string got;
  while (got.size() < sent.size()) {
    const size_t left = sent.size() - got.size();
    const int full = static_cast<int>(std::min(left, ReceiveQueue::kCapacity));
    ASSERT_TRUE(WaitForCount(full)) << "after " << got.size() << " bytes";
    got += line_.ReadBytes(std::min(full, 777)).value_or("?");
  }
  server.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(line_.PendingReceiveError(), 0);
  EXPECT_EQ(line_.WaitingCount(), 0);
  EXPECT_EQ(line_.BytesReceived(), sent.size());
  EXPECT_TRUE(sink_.Raised().empty());
}

TEST_F(PtyLine, TakingFromAFullQueueByDiscardOrDrainLetsTheRestIn) {
  Open();
  const std::string sent = Pattern(3 * ReceiveQueue::kCapacity);
  std::thread server([&] { SendToProgram(sent); });
  ASSERT_TRUE(WaitForCount(static_cast<int>(ReceiveQueue::kCapacity)));
  line_.DiscardInput();
  ASSERT_TRUE(WaitForCount(static_cast<int>(ReceiveQueue::kCapacity)));
  line_.DrainInput();
  // What is left arrives after what was thrown away, nothing of it lost.
  ASSERT_TRUE(WaitForCount(static_cast<int>(ReceiveQueue::kCapacity)));
  server.join();
  EXPECT_EQ(line_.ReadBytes(static_cast<int>(ReceiveQueue::kCapacity)),
            sent.substr(2 * ReceiveQueue::kCapacity));
  EXPECT_TRUE(sink_.Raised().empty());
}

// Reads are batched while bytes keep coming, but a byte with nothing after it is never
// held back for company: each case's last byte reaches a reader that waits for it, and
// the wait ends by the byte, not by its timeout.
struct LoneByteCase {
  const char* what;
  size_t before;  // bytes of a burst just before the lone byte
};

class LoneByte : public PtyLine, public testing::WithParamInterface<LoneByteCase> {};

TEST_P(LoneByte, ReachesTheWaitingReader) {
  Open();
  const std::string burst = Pattern(GetParam().before);
  SendToProgram(burst);
  std::string got;
  while (got.size() < burst.size()) {
    ASSERT_TRUE(WaitUntil([&] { return line_.WaitingCount().value_or(0) > 0; }));
    got += line_.ReadBytes(line_.WaitingCount().value_or(0)).value_or("?");
  }
  ASSERT_EQ(got, burst);
  // The reader has seen the queue empty and waits; the server sends one byte more.
  ASSERT_EQ(line_.WaitingCount(), 0);
  std::thread server([this] { SendToProgram("!"); });
  const auto start = std::chrono::steady_clock::now();
  while (line_.WaitingCount() == 0 && std::chrono::steady_clock::now() - start < 60s) {
    waiter_.Wait(20000ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  server.join();
  EXPECT_EQ(line_.ReadBytes(5), "!");
  EXPECT_LT(took, 10000ms) << "the wait ended by its timeout";
  EXPECT_TRUE(sink_.Raised().empty());
}

INSTANTIATE_TEST_SUITE_P(Line, LoneByte,
                         testing::Values(LoneByteCase{"on_a_quiet_line", 0},
                                         LoneByteCase{"after_a_reply", 40},
                                         LoneByteCase{"after_more_than_a_read", 3 * 4096 + 5}),
                         [](const testing::TestParamInfo<LoneByteCase>& p) {
                           return std::string(p.param.what);
                         });

TEST_F(PtyLine, BytesDuringARestDoNotEndItButEndTheWaitAfter) {
  Open();
  ASSERT_EQ(line_.WaitingCount(), 0);
  SendToProgram("x");
  ASSERT_TRUE(WaitForCount(1));
  // The byte came while nobody waited; a rest is not cut short by it (a break still
  // would be), and the wait after the rest returns at once, the byte being there.
  const auto start = std::chrono::steady_clock::now();
  waiter_.Rest(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(line_.ReadBytes(1), "x");
  ASSERT_EQ(line_.WaitingCount(), 0);
  std::thread server([this] { SendToProgram("y"); });
  const auto rest_start = std::chrono::steady_clock::now();
  waiter_.Rest(300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - rest_start, 300ms);
  server.join();
  const auto wait_start = std::chrono::steady_clock::now();
  waiter_.Wait(20000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - wait_start, 10000ms)
      << "the wait ended by its timeout";
  EXPECT_EQ(line_.ReadBytes(1), "y");
}

struct PendingErrorCase {
  const char* what;
  std::function<void(SerialLine&)> read;
  Place place;
};

class PendingErrorFirst : public PtyLine, public testing::WithParamInterface<PendingErrorCase> {};

// A failure of the line is reported by the next read of any kind before the bytes that
// came before it, which stay for the reads after.
TEST_P(PendingErrorFirst, ThenTheStoredBytesInOrder) {
  Open();
  SendToProgram("last words");
  ASSERT_TRUE(WaitForCount(10));
  CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return line_.PendingReceiveError() == err::kDeviceIo; }));
  GetParam().read(line_);
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(57, GetParam().place));
  EXPECT_EQ(line_.ReadBytes(100), "last words");
  EXPECT_EQ(sink_.Raised().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Line, PendingErrorFirst,
    testing::Values(
        PendingErrorCase{"ReadBytes", [](SerialLine& l) { EXPECT_FALSE(l.ReadBytes(1)); },
                         Place::kReadBytes},
        PendingErrorCase{"DrainInput", [](SerialLine& l) { l.DrainInput(); }, Place::kDrainInput}),
    [](const testing::TestParamInfo<PendingErrorCase>& p) { return std::string(p.param.what); });

TEST_F(PtyLine, DiscardInputThrowsTheBytesAwayButNotAFailure) {
  Open();
  SendToProgram("noise");
  ASSERT_TRUE(WaitForCount(5));
  CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return line_.PendingReceiveError() == err::kDeviceIo; }));
  line_.DiscardInput();
  EXPECT_TRUE(sink_.Raised().empty());
  // The hang-up is still to be told, and then nothing is left.
  EXPECT_EQ(line_.WaitingCount(), 1);
  EXPECT_FALSE(line_.ReadBytes(1).has_value());
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(57, Place::kReadBytes));
  EXPECT_EQ(line_.WaitingCount(), 0);
  EXPECT_EQ(line_.BytesReceived(), 5u);
}

TEST_F(PtyLine, DrainInputThrowsAwayWhatIsWaiting) {
  Open();
  line_.DrainInput();  // nothing waiting: nothing happens
  SendToProgram("old reply\r\n$ ");
  ASSERT_TRUE(WaitForCount(13));
  line_.DrainInput();
  EXPECT_EQ(line_.WaitingCount(), 0);
  SendToProgram("new");
  ASSERT_TRUE(WaitForCount(3));
  EXPECT_EQ(line_.ReadBytes(3), "new");
  EXPECT_TRUE(sink_.Raised().empty());
}

TEST_F(PtyLine, ReadCounts) {
  Open();
  EXPECT_EQ(line_.ReadBytes(0), "");
  EXPECT_FALSE(line_.ReadBytes(-1).has_value());
  SendToProgram("ab");
  ASSERT_TRUE(WaitForCount(2));
  // A read of more than is waiting takes what is waiting.
  EXPECT_EQ(line_.ReadBytes(5), "ab");
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(5, Place::kReadBytes));
}

// ---- closing and opening ----

TEST_F(PtyLine, NothingOldIsDeliveredAfterAReopen) {
  Open();
  SendToProgram("before close");
  ASSERT_TRUE(WaitForCount(12));
  line_.CloseLine();
  EXPECT_FALSE(line_.IsOpen());
  // Bytes that reach the device while the line is closed.
  SendToProgram("while closed");
  ASSERT_TRUE(WaitUntil([&] { return DeviceHolds() == 12; }));
  Open();
  EXPECT_EQ(line_.WaitingCount(), 0);
  SendToProgram("fresh");
  ASSERT_TRUE(WaitForCount(5));
  EXPECT_EQ(line_.ReadBytes(5), "fresh");
  EXPECT_EQ(line_.WaitingCount(), 0);
}

TEST_F(PtyLine, APendingErrorDoesNotOutliveAClose) {
  Open();
  CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return line_.PendingReceiveError() != 0; }));
  EXPECT_TRUE(line_.LineLost());
  line_.CloseLine();
  // The port comes back (another adapter at the same name).
  close(slave_);
  char name[256] = {};
  ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
  setenv("VNI_COM1", name, 1);
  Open();
  EXPECT_FALSE(line_.LineLost());
  EXPECT_EQ(line_.WaitingCount(), 0);
  EXPECT_EQ(line_.ReadBytes(1), "");
  EXPECT_TRUE(sink_.Raised().empty());
}

struct ClosedCase {
  const char* what;
  std::function<void(SerialLine&)> call;
  Place place;
};

class ClosedLine : public PtyLine, public testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedLine, FailsWith52) {
  const ClosedCase& c = GetParam();
  c.call(line_);
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(52, c.place));
  // The same after the line was open once and closed again.
  sink_.Clear();
  Open();
  line_.CloseLine();
  c.call(line_);
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(52, c.place));
}

INSTANTIATE_TEST_SUITE_P(
    Line, ClosedLine,
    testing::Values(
        ClosedCase{"WaitingCount",
                   [](SerialLine& l) { EXPECT_FALSE(l.WaitingCount().has_value()); },
                   Place::kWaitingCount},
        ClosedCase{"ReadBytes", [](SerialLine& l) { EXPECT_FALSE(l.ReadBytes(1).has_value()); },
                   Place::kReadBytes},
        ClosedCase{"ReadBytes0", [](SerialLine& l) { EXPECT_FALSE(l.ReadBytes(0).has_value()); },
                   Place::kReadBytes},
        ClosedCase{"SendText", [](SerialLine& l) { l.SendText("\x04"); }, Place::kSendText},
        ClosedCase{"DrainInput", [](SerialLine& l) { l.DrainInput(); }, Place::kDrainInput}),
    [](const testing::TestParamInfo<ClosedCase>& p) { return std::string(p.param.what); });

TEST_F(PtyLine, SendLineOnAClosedLineFailsForTextAndLineEnd) {
  line_.SendLine("ls -1");
  EXPECT_EQ(sink_.Raised(),
            (std::vector<std::pair<int, Place>>{{52, Place::kSendText}, {52, Place::kSendText}}));
}

TEST_F(PtyLine, CloseOfAClosedLineDoesNothing) {
  line_.CloseLine();
  Open();
  line_.CloseLine();
  line_.CloseLine();
  EXPECT_TRUE(sink_.Raised().empty());
}

TEST_F(PtyLine, SecondOpenFailsWith55AndLeavesTheLineAsItWas) {
  Open();
  SendToProgram("kept");
  ASSERT_TRUE(WaitForCount(4));
  line_.OpenLine(kSpec);
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(55, Place::kOpenLine));
  EXPECT_TRUE(line_.IsOpen());
  EXPECT_EQ(line_.ReadBytes(4), "kept");
  line_.SendLine("still");
  EXPECT_EQ(ReadFromProgram(6), "still\r");
}

// ---- the device as set up ----

struct TermiosCase {
  const char* port_spec;
  speed_t speed;
  tcflag_t parity_bits, stop;
};

class DeviceSetUp : public PtyLine, public testing::WithParamInterface<TermiosCase> {};

TEST_P(DeviceSetUp, RawWithTheFieldsOfTheSpecAndNoFlowControl) {
  const TermiosCase& c = GetParam();
  // Start from a cooked, flow-controlled terminal, as a device may be left.
  termios t{};
  tcgetattr(slave_, &t);
  t.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP | INLCR;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  t.c_cflag |= CRTSCTS;
  tcsetattr(slave_, TCSANOW, &t);
  Open(c.port_spec);
  termios now{};
  ASSERT_EQ(tcgetattr(slave_, &now), 0);
  EXPECT_EQ(cfgetospeed(&now), c.speed);
  EXPECT_EQ(cfgetispeed(&now), c.speed);
  // A pty forces CS8 and clears PARENB whatever is asked; the parity's other bits and the
  // stop bits it keeps.
  EXPECT_EQ(now.c_cflag & (PARODD | CMSPAR), c.parity_bits & (PARODD | CMSPAR));
  EXPECT_EQ(now.c_cflag & CSTOPB, c.stop);
  EXPECT_EQ(now.c_cflag & (CLOCAL | CREAD | HUPCL), CLOCAL | CREAD | HUPCL);
  EXPECT_EQ(now.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(now.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), 0u);
  EXPECT_EQ(now.c_oflag & OPOST, 0u);
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DeviceSetUp,
    testing::Values(TermiosCase{kSpec, B9600, 0, 0},
                    TermiosCase{"com1:1200,e,7,2", B1200, PARENB, CSTOPB},
                    TermiosCase{"com1:115200,o,5,1", B115200, PARENB | PARODD, 0},
                    TermiosCase{"com1:300,m,6,1", B300, PARENB | PARODD | CMSPAR, 0},
                    TermiosCase{"com1:19200,s,8,2", B19200, PARENB | CMSPAR, CSTOPB}));

// ---- failures to open ----

TEST_F(PtyLine, MalformedSpecFailsWith64AndStaysClosed) {
  line_.OpenLine("com1:9600,n,8,1,rs,");
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(64, Place::kOpenLine));
  EXPECT_FALSE(line_.IsOpen());
  line_.OpenLine("com7:");
  EXPECT_EQ(sink_.Raised().back(), std::make_pair(64, Place::kOpenLine));
  // A failed open leaves nothing behind: the next good one works.
  sink_.Clear();
  Open();
}

TEST_F(PtyLine, AMissingPortIsFoundBeforeTheOtherFields) {
  setenv("VNI_COM2", "/nonexistent/vni-tty", 1);
  line_.OpenLine("com2:9601,x");  // fields that are wrong too
  unsetenv("VNI_COM2");
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(68, Place::kOpenLine));
  EXPECT_EQ(line_.LastOpenProblem(), OpenProblem::kMissing);
  EXPECT_EQ(line_.HostDevice(), "/nonexistent/vni-tty");
}

TEST_F(PtyLine, HostDeviceDefaultsToTheTtySPort) {
  unsetenv("VNI_COM3");
  EXPECT_EQ(HostDeviceForPort(3), "/dev/ttyS2");
  setenv("VNI_COM3", "", 1);
  EXPECT_EQ(HostDeviceForPort(3), "/dev/ttyS2");
  setenv("VNI_COM3", "/dev/serial/by-id/usb-adapter", 1);
  EXPECT_EQ(HostDeviceForPort(3), "/dev/serial/by-id/usb-adapter");
  unsetenv("VNI_COM3");
}

// The device goes while the line is closed (an adapter unplugged between two transfers, or
// before the receive thread saw its hang-up): the reopen finds it missing, 68, and the line
// counts as lost, so that what follows waits for it. A device that never worked is no lost
// line, and one that is back is a line as good as new.
TEST_F(PtyLine, AReopenThatFindsTheDeviceGoneIsALostLine) {
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / ("vni-link-by-id-" + std::to_string(getpid()));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(slave_path_, link);
  setenv("VNI_COM1", link.c_str(), 1);
  Open();
  line_.CloseLine();
  EXPECT_FALSE(line_.LineLost());
  std::filesystem::remove(link);
  line_.OpenLine(kSpec);
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(68, Place::kOpenLine));
  EXPECT_TRUE(line_.LineLost());
  std::filesystem::create_symlink(slave_path_, link);
  sink_.Clear();
  Open();
  EXPECT_FALSE(line_.LineLost());
  // Another device that was never opened is missing: not a lost line.
  line_.CloseLine();
  setenv("VNI_COM1", "/dev/vni-no-such-tty", 1);
  line_.OpenLine(kSpec);
  EXPECT_EQ(sink_.Raised().size(), 1u);
  EXPECT_FALSE(line_.LineLost());
  std::filesystem::remove(link);
}

struct OpenFailureCase {
  const char* what;
  std::function<std::string()> make_device;  // gives the path for VNI_COM1
  OpenProblem problem;
  const char* reason_word;
};

// A plain file in place of a device, one per test process: the cases run as processes of
// their own, side by side, and each removes its file when it ends.
std::string NotATtyPath() {
  return (std::filesystem::temp_directory_path() /
          ("vni-link-not-a-tty-" + std::to_string(getpid())))
      .string();
}

class OpenFailure : public PtyLine, public testing::WithParamInterface<OpenFailureCase> {
 protected:
  void TearDown() override {
    PtyLine::TearDown();
    std::error_code ec;
    std::filesystem::remove(regular_file_, ec);
  }
  static inline std::string regular_file_ = NotATtyPath();
};

TEST_P(OpenFailure, Gives68AndKeepsTheReason) {
  const OpenFailureCase& c = GetParam();
  const std::string path = c.make_device();
  setenv("VNI_COM1", path.c_str(), 1);
  line_.OpenLine(kSpec);
  EXPECT_FALSE(line_.IsOpen());
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(68, Place::kOpenLine));
  EXPECT_EQ(line_.LastOpenProblem(), c.problem);
  EXPECT_NE(line_.OpenProblemText().find(c.reason_word), std::string::npos)
      << line_.OpenProblemText();
  EXPECT_EQ(line_.HostDevice(), path);
  EXPECT_FALSE(line_.LineLost()) << "a device that never worked is no lost line";
  // Once the device is good again the reason is gone.
  setenv("VNI_COM1", slave_path_.c_str(), 1);
  sink_.Clear();
  Open();
  EXPECT_EQ(line_.LastOpenProblem(), OpenProblem::kNone);
  EXPECT_EQ(line_.OpenProblemText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Devices, OpenFailure,
    testing::Values(OpenFailureCase{"missing", [] { return std::string("/dev/vni-no-such-tty"); },
                                    OpenProblem::kMissing, "does not exist"},
                    OpenFailureCase{"not_a_tty",
                                    [] {
                                      const std::string p = NotATtyPath();
                                      std::ofstream(p) << "plain file";
                                      return p;
                                    },
                                    OpenProblem::kNotSerial, "not a serial device"}),
    [](const testing::TestParamInfo<OpenFailureCase>& p) { return std::string(p.param.what); });

TEST_F(PtyLine, PermissionDeniedSaysWhoMayOpenTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // An ordinary user's view of the files (fsuid is per thread; its change drops the file
  // capabilities of this thread until it is set back).
  ASSERT_EQ(chmod(slave_path_.c_str(), 0600), 0);
  setfsuid(65534);
  line_.OpenLine(kSpec);
  setfsuid(0);
  EXPECT_FALSE(line_.IsOpen());
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(68, Place::kOpenLine));
  EXPECT_EQ(line_.LastOpenProblem(), OpenProblem::kPermission);
  // The pty is root's, mode 0600: no group to join would help.
  EXPECT_NE(line_.OpenProblemText().find(", mode 0600: only root may open it)"), std::string::npos)
      << line_.OpenProblemText();
  EXPECT_EQ(line_.OpenProblemText().find("join"), std::string::npos) << line_.OpenProblemText();
}

TEST_F(PtyLine, ExclusiveUseKeepsAnotherProgramOutAndEndsWithTheClose) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop CAP_SYS_ADMIN";
  Open();
  RecordingSink other_sink;
  SerialLine other(other_sink, waiter_);
  WithoutSysAdmin([&] { other.OpenLine(kSpec); });
  EXPECT_FALSE(other.IsOpen());
  ASSERT_EQ(other_sink.Raised().size(), 1u);
  EXPECT_EQ(other_sink.Raised()[0], std::make_pair(68, Place::kOpenLine));
  EXPECT_EQ(other.LastOpenProblem(), OpenProblem::kBusy);
  // After the close the device is free again, though the test still holds a descriptor.
  line_.CloseLine();
  other_sink.Clear();
  WithoutSysAdmin([&] { other.OpenLine(kSpec); });
  EXPECT_TRUE(other.IsOpen()) << other.OpenProblemText();
  EXPECT_TRUE(other_sink.Raised().empty());
  other.CloseLine();
}

// ---- the port's lock, which binds root too ----

// The pid in the ten characters and line end of a UUCP lock file.
std::string LockText(pid_t pid) {
  char text[32];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Another program on the test's pty, in a process of its own under a name of its own:
// another vni (vni's own open, at 19200 bit/s), a serial tool that opens the device plainly
// and writes its lock file, or a process that has nothing open at all. It waits until it
// is killed, as a crash ends a program.
class OtherProgram {
 public:
  enum class Opens { kAsVni, kPlainly, kNothing };

  OtherProgram(const std::string& device, Opens opens, const char* name,
               const std::filesystem::path& lock_file = {}) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only what it opens itself: not the descriptors of the test's pty.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ready[1]) close(fd);
      }
      prctl(PR_SET_NAME, name);
      std::unique_ptr<SerialDevice> device_held;
      bool ok = true;
      if (opens == Opens::kAsVni) {
        LineParams params;
        params.baud = 19200;
        device_held = SerialDevice::Open(device, params, nullptr);
        ok = device_held != nullptr;
      } else if (opens == Opens::kPlainly) {
        ok = open(device.c_str(), O_RDWR | O_NOCTTY) >= 0;
      }
      if (!lock_file.empty()) std::ofstream(lock_file) << LockText(getpid());
      const char answer = ok ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char answer = 0;
    if (pid_ > 0 && read(ready[0], &answer, 1) == 1) ready_ = answer == 'y';
    close(ready[0]);
  }
  ~OtherProgram() { Kill(); }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A pid that no process has: a child that has ended and been reaped.
pid_t GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(PtyLine, AnotherVniKeepsTheLineAsItIsNamesItselfAndItsCrashFreesThePort) {
  // Root passes TIOCEXCL: only the lock keeps this open out of the other's session.
  OtherProgram other(slave_path_, OtherProgram::Opens::kAsVni, "vni-other");
  ASSERT_TRUE(other.ready());
  ASSERT_EQ(ReadFile(LockFile()), LockText(other.pid()));
  SendToProgram("typed for the other");
  ASSERT_TRUE(WaitUntil([&] { return DeviceHolds() == 19; }));

  line_.OpenLine(kSpec);
  EXPECT_FALSE(line_.IsOpen());
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(68, Place::kOpenLine));
  EXPECT_EQ(line_.LastOpenProblem(), OpenProblem::kBusy);
  EXPECT_EQ(line_.OpenProblemText(),
            "busy (in use by vni-other, process " + std::to_string(other.pid()) + ")");
  // The other's line as it left it: its bytes not thrown away, its rate not changed, its
  // lock file its own, and nothing written to the server.
  EXPECT_EQ(DeviceHolds(), 19);
  termios t{};
  ASSERT_EQ(tcgetattr(slave_, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(ReadFile(LockFile()), LockText(other.pid()));
  EXPECT_EQ(ReadFromProgram(1, 100ms), "");

  // Killed, the other leaves its lock file behind; the kernel ends its flock.
  other.Kill();
  sink_.Clear();
  Open();
  EXPECT_EQ(ReadFile(LockFile()), LockText(getpid()));
  line_.CloseLine();
  EXPECT_FALSE(std::filesystem::exists(LockFile()));
}

struct LockFileCase {
  const char* what;
  OtherProgram::Opens opens;  // what the lock file's process has open; kNothing: no process
  bool gone;                  // the lock file names a process that has ended
  const char* text;           // the lock file's text, when no process writes it
  bool port_held;
};

class LockFileLeftBehind : public PtyLine, public testing::WithParamInterface<LockFileCase> {};

TEST_P(LockFileLeftBehind, IsTakenOverUnlessItsProgramHasThePort) {
  const LockFileCase& c = GetParam();
  std::optional<OtherProgram> other;
  if (c.gone) {
    std::ofstream(LockFile()) << LockText(GonePid());
  } else if (c.text != nullptr) {
    std::ofstream(LockFile()) << c.text;
  } else {
    other.emplace(slave_path_, c.opens, "minicom", LockFile());
    ASSERT_TRUE(other->ready());
  }
  const std::string before = ReadFile(LockFile());
  // Through a link to the device, as /dev/serial/by-id/ names are: the lock file is the
  // device's own.
  const std::filesystem::path link = lock_dir_ / "by-id-port";
  std::filesystem::create_symlink(slave_path_, link);
  setenv("VNI_COM1", link.c_str(), 1);
  line_.OpenLine(kSpec);
  if (c.port_held) {
    EXPECT_FALSE(line_.IsOpen());
    EXPECT_EQ(line_.LastOpenProblem(), OpenProblem::kBusy);
    EXPECT_EQ(line_.OpenProblemText(),
              "busy (in use by minicom, process " + std::to_string(other->pid()) + ")");
    EXPECT_EQ(ReadFile(LockFile()), before);
  } else {
    ASSERT_TRUE(line_.IsOpen()) << line_.OpenProblemText();
    EXPECT_EQ(ReadFile(LockFile()), LockText(getpid()));
    line_.CloseLine();
    EXPECT_FALSE(std::filesystem::exists(LockFile()));
  }
  // The lock is written whole under a temporary name and linked: no temporary file stays.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(lock_dir_)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {"by-id-port"};
  if (c.port_held) expected.insert(expected.begin(), LockFile().filename().string());
  EXPECT_EQ(left, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, LockFileLeftBehind,
    testing::Values(
        LockFileCase{"its_process_is_gone", OtherProgram::Opens::kNothing, true, nullptr, false},
        LockFileCase{"it_holds_no_pid", OtherProgram::Opens::kNothing, false, "vni\n", false},
        // A crashed program's pid, given since to a program that has no serial port open.
        LockFileCase{"its_pid_names_a_program_without_the_port", OtherProgram::Opens::kNothing,
                     false, nullptr, false},
        // A serial tool that keeps a lock file but takes no flock.
        LockFileCase{"its_program_has_the_port", OtherProgram::Opens::kPlainly, false, nullptr,
                     true}),
    [](const testing::TestParamInfo<LockFileCase>& p) { return std::string(p.param.what); });

TEST_F(PtyLine, WithoutALockDirectoryTheFlockAloneKeepsAnotherVniOut) {
  setenv("VNI_LOCK_DIR", (lock_dir_ / "missing").c_str(), 1);
  OtherProgram other(slave_path_, OtherProgram::Opens::kAsVni, "vni-other");
  ASSERT_TRUE(other.ready());
  line_.OpenLine(kSpec);
  EXPECT_FALSE(line_.IsOpen());
  EXPECT_EQ(line_.LastOpenProblem(), OpenProblem::kBusy);
  // Who holds it is told by the kernel's table of locks.
  EXPECT_EQ(line_.OpenProblemText(),
            "busy (in use by vni-other, process " + std::to_string(other.pid()) + ")");
  other.Kill();
  sink_.Clear();
  Open();
  EXPECT_TRUE(std::filesystem::is_empty(lock_dir_));
}

// ---- the device going away ----

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(PtyLine, HangUpIsReportedOnceAndThenTheLineIsQuiet) {
  Open();
  SendToProgram("last words");
  ASSERT_TRUE(WaitForCount(10));
  CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return line_.PendingReceiveError() == err::kDeviceIo; }));
  // A polling reader reaches the read that reports it, before the bytes.
  EXPECT_GE(line_.WaitingCount(), 1);
  EXPECT_FALSE(line_.ReadBytes(1).has_value());
  ASSERT_EQ(sink_.Raised().size(), 1u);
  EXPECT_EQ(sink_.Raised()[0], std::make_pair(57, Place::kReadBytes));

  // A reader that keeps polling, as the program's loops do, for about a second: no second
  // report, and neither the receive thread nor anything else spins.
  const double cpu_before = ProcessCpuSeconds();
  const auto end = std::chrono::steady_clock::now() + 1s;
  std::string rest;
  while (std::chrono::steady_clock::now() < end) {
    const int n = line_.WaitingCount().value_or(0);
    if (n > 0) {
      rest += line_.ReadBytes(n).value_or("");
    } else {
      waiter_.Wait();
    }
  }
  const double cpu = ProcessCpuSeconds() - cpu_before;
  EXPECT_EQ(rest, "last words");
  EXPECT_EQ(sink_.Raised().size(), 1u);
  EXPECT_LT(cpu, 0.1) << "CPU seconds used in one second after the hang-up";

  // Sending to a device that is gone loses the bytes, as a port does; the next read reports
  // the failure, once, however often the program goes on sending.
  line_.SendLine("anyone?");
  line_.SendText("\x04");
  EXPECT_EQ(sink_.Raised().size(), 1u);
  EXPECT_GE(line_.WaitingCount(), 1);
  EXPECT_FALSE(line_.ReadBytes(1).has_value());
  ASSERT_EQ(sink_.Raised().size(), 2u);
  EXPECT_EQ(sink_.Raised()[1], std::make_pair(57, Place::kReadBytes));
  line_.SendLine("still there?");
  EXPECT_EQ(line_.WaitingCount(), 0);
  line_.CloseLine();
  EXPECT_FALSE(line_.IsOpen());
}

TEST_F(PtyLine, ASendBlockedOnAFullDeviceGivesWayToABreak) {
  Open();
  // The server never reads: the device's buffers fill and the write waits, until the
  // break ends the program from within the send.
  std::atomic<bool> returned{false};
  std::atomic<int> status{-1};
  std::thread sender([&] {
    try {
      line_.SendText(std::string(1 << 20, 'x'));
    } catch (const ProgramEnd& end) {
      status = end.exit_status;
    }
    returned = true;
  });
  EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, 300ms));
  RequestBreak();
  const bool ended = WaitUntil([&] { return returned.load(); }, 2s);
  ClearBreak();
  if (!ended) CloseMaster();  // unblock the sender so that the test can end
  sender.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(status.load(), kExitBreak);
}

TEST_F(PtyLine, ASendRunsNoMoreThanHalfASecondAheadOfTheWire) {
  // A pty takes many kilobytes at once, and nothing there says how much of it is still to
  // go out: the line reckons with its rate instead (960 bytes a second at 9600 8N1), so
  // that an interrupt sent next waits behind half a second of text at most.
  Open();
  const std::string text = Pattern(2400);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<double, size_t>> seen;  // seconds since the start, bytes read
  auto received = std::async(std::launch::async, [&] {
    std::string got;
    int quiet = 0;
    while (got.size() < text.size() && quiet < 100) {
      const std::string more = ReadFromProgram(text.size() - got.size(), 50ms);
      quiet = more.empty() ? quiet + 1 : 0;
      got += more;
      seen.emplace_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          got.size());
    }
    return got;
  });
  line_.SendText(text);
  EXPECT_EQ(received.get(), text);
  for (const auto& [seconds, bytes] : seen) {
    // Half a second of the line ahead, a little for the steps of this reading.
    EXPECT_LE(static_cast<double>(bytes), 480 + 960 * seconds + 64) << "at " << seconds << " s";
  }
}

TEST_F(PtyLine, InTheGracePeriodOfABreakASendGoesOutAndAfterItIsCutShort) {
  Open();
  RequestBreak();
  BeginBreakGrace(0.3);
  // Within the grace period the line is used as ever: what the program leaves the
  // server with goes out.
  EXPECT_NO_THROW(line_.SendText("exit\r"));
  EXPECT_EQ(ReadFromProgram(5, 2s), "exit\r");
  // Past it, a send that cannot go out at once is cut short.
  std::this_thread::sleep_for(350ms);
  EXPECT_THROW(line_.SendText(std::string(1 << 20, 'x')), ProgramEnd);
  ClearBreak();
}

// ---- the queue itself ----

TEST(ReceiveQueue, KeepsOrderAcrossTheWrapAndCountsExactly) {
  ReceiveQueue q;
  const std::string data = Pattern(3 * ReceiveQueue::kCapacity);
  size_t pushed = 0;
  std::string taken;
  // Uneven pushes and takes walk the ring round several times.
  while (taken.size() < data.size()) {
    const size_t room = ReceiveQueue::kCapacity - q.Count();
    const size_t n = std::min({room, size_t{5000}, data.size() - pushed});
    q.Push(reinterpret_cast<const uint8_t*>(data.data() + pushed), n);
    pushed += n;
    EXPECT_EQ(q.Count(), pushed - taken.size());
    taken += q.Take(3001);
  }
  EXPECT_EQ(taken, data);
  EXPECT_EQ(q.PendingError(), 0);
}

// The receive thread offers no more than the room; a push beyond it is a fault that must
// not lose bytes silently.
TEST(ReceiveQueue, APushBeyondTheRoomDropsAndMarks69NewerErrorReplacesOlder) {
  ReceiveQueue q;
  const std::string data = Pattern(ReceiveQueue::kCapacity + 10);
  EXPECT_EQ(q.Room(), ReceiveQueue::kCapacity);
  q.SetPendingError(57);
  q.Push(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_EQ(q.Count(), ReceiveQueue::kCapacity);
  EXPECT_EQ(q.Room(), 0u);
  EXPECT_EQ(q.TakePendingError(), 69);
  EXPECT_EQ(q.TakePendingError(), 0);
  q.SetPendingError(57);
  EXPECT_EQ(q.PendingError(), 57);
  EXPECT_EQ(q.Take(ReceiveQueue::kCapacity), data.substr(0, ReceiveQueue::kCapacity));
  EXPECT_EQ(q.Take(1), "");
  EXPECT_EQ(q.Room(), ReceiveQueue::kCapacity);
  q.Clear();
  EXPECT_EQ(q.PendingError(), 0);
  // A discard forgets an overflow with the bytes it lost, but no other failure.
  q.Push(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  q.Discard();
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(q.PendingError(), 0);
  q.Push(reinterpret_cast<const uint8_t*>(data.data()), 5);
  q.SetPendingError(57);
  q.Discard();
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(q.PendingError(), 57);
}

TEST(ReceiveQueue, ReaderAndReceiverRunTogether) {
  ReceiveQueue q;
  const std::string data = Pattern(400000);
  std::thread receiver([&] {
    size_t pushed = 0;
    while (pushed < data.size()) {
      // Only one side adds, so the room seen here can only grow before the push.
      const size_t n =
          std::min({ReceiveQueue::kCapacity - q.Count(), size_t{700}, data.size() - pushed});
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      q.Push(reinterpret_cast<const uint8_t*>(data.data() + pushed), n);
      pushed += n;
    }
  });
  std::string taken;
  while (taken.size() < data.size()) {
    const std::string got = q.Take(1 + taken.size() % 97);
    if (got.empty()) std::this_thread::yield();
    taken += got;
  }
  receiver.join();
  EXPECT_EQ(taken, data);
  EXPECT_EQ(q.PendingError(), 0);
}

}  // namespace
}  // namespace vni
