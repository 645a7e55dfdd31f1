// Confirmed commands: the escape filter and the readable form of the server's words, the
// frame reader byte by byte, and RunCommand, Resync and the probe of the server's tools
// through the command reader on the real bash of the simulated server (and against a
// scripted line where the case needs a server that lies or stays silent).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/headless.h"
#include "link/conversation.h"
#include "link/guard.h"
#include "link/serial_line.h"
#include "link/session.h"
#include "link/shell_session.h"
#include "platform/errors.h"
#include "platform/wait.h"
#include "support/framed_shell.h"
#include "support/pty_peer.h"
#include "support/recording_sink.h"
#include "support/simulated_server.h"

namespace vni {
namespace {

using test::RecordingSink;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- ReadableText and the escape filter ----

struct TextCase {
  const char* what;
  std::string raw;
  std::string text;
};

class Readable : public testing::TestWithParam<TextCase> {};

TEST_P(Readable, TakesOutEscapeSequencesAndControlBytes) {
  EXPECT_EQ(ReadableText(GetParam().raw), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Readable,
    testing::Values(
        TextCase{"plain_words_trimmed", "  cat: x: No such file\r\n", "cat: x: No such file"},
        TextCase{"colours", "\x1b[01;31merror\x1b[0m: bad", "error: bad"},
        TextCase{"bracketed_paste", "\x1b[?2004lA\x1b[?2004h", "A"},
        TextCase{"title_ended_by_bel",
                 "\x1b]0;pi@raspberrypi: ~\x07"
                 "after",
                 "after"},
        TextCase{"title_ended_by_st", "\x1b]0;title\x1b\\after", "after"},
        TextCase{"an_esc_in_a_title_that_is_no_st_keeps_the_title",
                 "\x1b]0;a\x1b[b\x07"
                 "after",
                 "after"},
        TextCase{"other_strings", "\x1bPq#0\x1b\\x\x1b^pm\x1b\\y\x1b_apc\x1b\\z", "xyz"},
        TextCase{"short_forms",
                 "\x1b"
                 "7a\x1b"
                 "8b\x1b=c\x1b(Bd\x1b#8e",
                 "abcde"},
        TextCase{"a_csi_broken_by_a_control_byte_ends_there", "\x1b[31\rok", "ok"},
        TextCase{"an_esc_at_the_end", "done\x1b", "done"},
        TextCase{"line_ends_and_tabs_become_one_blank", "a\r\n\r\nb\tc", "a b c"},
        TextCase{"control_bytes_del_and_the_token_byte_dropped",
                 "a\x01\x7f\x1e"
                 "b\x07",
                 "ab"},
        TextCase{"eight_bit_text_kept", "caf\xc3\xa9 \x8e", "caf\xc3\xa9 \x8e"},
        TextCase{"nothing_readable", "\x1b[0m\r\n\x07", ""}),
    [](const testing::TestParamInfo<TextCase>& p) { return std::string(p.param.what); });

TEST(ReadableLength, IsCutToTheLengthAsked) {
  EXPECT_EQ(ReadableText(std::string(200, 'x')).size(), 160u);
  EXPECT_EQ(ReadableText("\x1b[1m" + std::string(20, 'y'), 10), std::string(10, 'y'));
}

// A terminal starts a new sequence at an ESC that comes inside one (the VT parsers'
// "anywhere" rule), so the text after the second sequence is shown and nothing of it.
TEST(ReadableBroken, AnEscInsideASequenceStartsANewOne) {
  EXPECT_EQ(ReadableText("\x1b\x1b[31mX"), "X");
  EXPECT_EQ(ReadableText("\x1b[31\x1b[0mX"), "X");
}

// ---- the frame reader ----

// The reader's end token of command `frame` with `status`, its check in place.
std::string End(int frame, int status) {
  return "\x1e"
         "E" +
         std::to_string(frame) + ":" + std::to_string(status) + ":" +
         std::to_string(EndCheck(frame, status)) + "\r\n";
}

struct FrameCase {
  const char* what;
  int frame;
  std::string bytes;
  std::string output;
  bool started, ended;
  int status;
};

class Frames : public testing::TestWithParam<FrameCase> {};

TEST_P(Frames, TakeTheOutputBetweenTheTokensOfTheirOwnNumber) {
  const FrameCase& c = GetParam();
  // However the bytes are cut into reads, the same output comes out.
  for (size_t piece = 1; piece <= c.bytes.size(); ++piece) {
    SCOPED_TRACE("reads of " + std::to_string(piece) + " bytes");
    FrameReader reader(c.frame);
    std::string out;
    for (size_t at = 0; at < c.bytes.size(); at += piece) {
      std::string part;
      for (const char ch : c.bytes.substr(at, piece)) reader.Feed(static_cast<uint8_t>(ch), part);
      out += part;
    }
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(reader.Started(), c.started);
    EXPECT_EQ(reader.Ended(), c.ended);
    if (c.ended) {
      EXPECT_EQ(reader.Status(), c.status);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Frames,
    testing::Values(
        FrameCase{"plain", 3, "\x1eS3.\r\nG0 X1\r\nM30\r\n" + End(3, 0), "G0 X1\r\nM30\r\n", true,
                  true, 0},
        FrameCase{"the_shells_text_before_the_start_is_ignored", 3,
                  "\x1b[?2004l\r\r\n$ junk\x1eS3.\r\nA\r\n" + End(3, 1), "A\r\n", true, true, 1},
        FrameCase{"an_earlier_frames_whole_reply_comes_first", 3,
                  "\x1eS2.\r\nold\r\n" + End(2, 0) + "\x1eS3.\r\nnew\r\n" + End(3, 0), "new\r\n",
                  true, true, 0},
        FrameCase{"a_longer_number_is_another_frame", 3,
                  "\x1eS33.\r\nX\r\n" + End(33, 0) + "\x1eS3.\r\nY\r\n" + End(3, 0), "Y\r\n", true,
                  true, 0},
        FrameCase{"an_earlier_frames_tokens_in_the_output_are_output", 3,
                  "\x1eS3.\r\nA" + End(2, 0) + "\x1eS2.B\r\n" + End(3, 5),
                  "A" + End(2, 0) + "\x1eS2.B\r\n", true, true, 5},
        FrameCase{"the_end_token_of_a_longer_number_is_output", 1,
                  "\x1eS1.\r\nA" + End(13, 0) + End(1, 0), "A" + End(13, 0), true, true, 0},
        FrameCase{"an_end_whose_check_does_not_match_is_output", 3,
                  "\x1eS3.\r\n\x1e"
                  "E3:0:1\r\nB\r\n" +
                      End(3, 0),
                  "\x1e"
                  "E3:0:1\r\nB\r\n",
                  true, true, 0},
        FrameCase{"the_token_byte_in_a_programs_text", 3,
                  "\x1eS3.\r\nN1 \x1e X\r\n\x1e" + End(3, 0), "N1 \x1e X\r\n\x1e", true, true, 0},
        FrameCase{"a_status_of_three_digits", 3, "\x1eS3.\r\n" + End(3, 127), "", true, true, 127},
        FrameCase{"no_status_digits_is_no_end", 3,
                  "\x1eS3.\r\n\x1e"
                  "E3::106\r\n",
                  "\x1e"
                  "E3::106\r\n",
                  true, false, 0},
        FrameCase{"lf_line_ends", 3,
                  "\x1eS3.\nA\n\x1e"
                  "E3:0:" +
                      std::to_string(EndCheck(3, 0)) + "\n",
                  "A\n", true, true, 0},
        FrameCase{"only_part_of_the_start_token", 3, "\x1eS3", "", false, false, 0},
        FrameCase{"the_start_tokens_line_not_ended", 3, "\x1eS3.", "", false, false, 0},
        FrameCase{"part_of_the_end_token_is_held_back", 3,
                  "\x1eS3.\r\nA\r\n\x1e"
                  "E3:0",
                  "A\r\n", true, false, 0},
        FrameCase{"what_follows_the_end_is_not_read", 3,
                  "\x1eS3.\r\nA\r\n" + End(3, 0) + "\x1eS4.\r\nB\r\n", "A\r\n", true, true, 0}),
    [](const testing::TestParamInfo<FrameCase>& p) { return std::string(p.param.what); });

// ---- commands on a line ----

// A program's console, line and state; the line opened on COM1 as VNI_COM1 names it.
struct Rig {
  Rig() { line.OpenLine(program.settings.PortSpec); }
  ~Rig() { line.CloseLine(); }
  // What the start-up does before the first command: a fresh line, echo off, the prompt,
  // then the command reader started and confirmed.
  bool StartReader() {
    line.SendText("\x03");
    console.Pause(0.2);
    line.SendLine("stty -echo");
    console.Pause(0.5);
    WaitForPrompt(console, line, std::vector<std::string>{"$ ", "# "}, "COM1", 10s);
    return line.IsOpen() && SetUpGuard(program, true);
  }
  RecordingSink sink;
  Waiter waiter;
  HeadlessBackend backend{&waiter};
  Console console{backend, sink, waiter};
  SerialLine line{sink, waiter};
  Session program{console, line, sink};
};

// A server that does not come up fails the test; else the server's line is COM1.
#define VNI_NEED_SERVER(server)                                                                   \
  ASSERT_TRUE((server).Ready()) << "the simulated server did not start: " << (server).Messages(); \
  (server).UseAsCom1()

struct RunCase {
  std::string body;
  std::string output;
  int status;
};

TEST(RealShellCommands, GiveTheOutputAndTheStatusOfEachBody) {
  test::SimulatedServer server;
  VNI_NEED_SERVER(server);
  Rig rig;
  ASSERT_TRUE(rig.StartReader());
  const int first = rig.program.shell.next_frame;
  // The tokens a command prints itself are output: one of an earlier command, and this
  // command's own end with a check that does not match, followed by more output.
  const std::string own = std::to_string(first + 6);
  const std::vector<RunCase> cases = {
      {"printf 'a\\nb\\n'", "a\r\nb\r\n", 0},
      {"(exit 7)", "", 7},
      {"echo out; echo err >&2", "out\r\nerr\r\n", 0},
      {"false", "", 1},
      {"printf 'x\\036y\\n'", "x\x1ey\r\n", 0},
      {"printf 'no line end'", "no line end", 0},
      {"printf '\\036E1:0:44\\n\\036S1.\\n\\036E" + own + ":0:1\\n'; echo after",
       "\x1e"
       "E1:0:44\r\n\x1eS1.\r\n\x1e"
       "E" +
           own + ":0:1\r\nafter\r\n",
       0},
      // A body that the reader's sh runs whole, quotes and all.
      {"x='a b'; echo \"$x\" \"it's\"", "a b it's\r\n", 0},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<CommandReply> reply = RunCommand(rig.program, c.body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->output, c.output);
    EXPECT_EQ(reply->status, c.status);
  }
  EXPECT_EQ(rig.program.shell.next_frame, first + static_cast<int>(cases.size()));
  EXPECT_TRUE(rig.sink.Raised().empty());
}

TEST(RealShellCommands, AStoppedCommandIsInterruptedAndTheShellTakesTheNext) {
  test::SimulatedServer server;
  VNI_NEED_SERVER(server);
  Rig rig;
  ASSERT_TRUE(rig.StartReader());
  CommandOptions options;
  const auto stop_at = Clock::now() + 300ms;
  options.stop = [&] { return Clock::now() >= stop_at; };
  const auto started = Clock::now();
  EXPECT_FALSE(RunCommand(rig.program, "sleep 30", options).has_value());
  const std::optional<CommandReply> next = RunCommand(rig.program, "echo again");
  EXPECT_LT(Clock::now() - started, 5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->output, "again\r\n");
  EXPECT_EQ(next->status, 0);
}

TEST(RealShellCommands, ResyncEndsAReaderLeftRunningAndTheReaderAnswersAgain) {
  // A cat that an earlier transfer left reading: what vni types goes into it, not to the
  // command reader, until the interrupt.
  test::SimulatedServer server;
  VNI_NEED_SERVER(server);
  Rig rig;
  ASSERT_TRUE(rig.StartReader());
  rig.line.SendLine(GuardedLine(rig.program.shell.next_frame++, "cat > /share/left.nc",
                                rig.program.shell.sum_kind));
  const auto file = server.Share() / "left.nc";
  for (const auto end = Clock::now() + 10s; !std::filesystem::exists(file);) {
    ASSERT_LT(Clock::now(), end) << "the cat did not start";
    std::this_thread::sleep_for(5ms);
  }
  rig.line.SendLine("G0 X1");
  for (const auto end = Clock::now() + 10s; test::SimulatedServer::Read(file) != "G0 X1\n";) {
    ASSERT_LT(Clock::now(), end) << "the cat did not take the line";
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(Resync(rig.program));
  EXPECT_TRUE(rig.program.shell.guarded);
  const std::optional<CommandReply> reply = RunCommand(rig.program, "command cat /share/left.nc");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->output, "G0 X1\r\n");
  EXPECT_EQ(reply->status, 0);
}

struct ProbeCase {
  const char* what;
  std::vector<std::string> options;
  SumKind kind;
  bool pack;
  bool xz;
};

class RealShellProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(RealShellProbe, FindsTheToolsTheServerHas) {
  const ProbeCase& c = GetParam();
  test::SimulatedServer server(c.options);
  VNI_NEED_SERVER(server);
  Rig rig;
  ASSERT_TRUE(rig.StartReader());
  ProbeServer(rig.program);
  EXPECT_TRUE(rig.program.shell.probed);
  EXPECT_EQ(rig.program.shell.sum_kind, c.kind);
  EXPECT_EQ(rig.program.shell.has_pack, c.pack);
  EXPECT_EQ(rig.program.shell.has_xz, c.xz);
  // Asked once per run.
  const int frames = rig.program.shell.next_frame;
  ProbeServer(rig.program);
  EXPECT_EQ(rig.program.shell.next_frame, frames);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealShellProbe,
    testing::Values(
        ProbeCase{"every_tool", {"--unpaced"}, SumKind::kCksum, true, true},
        // The reader checks with gzip's trailer where cksum is missing.
        ProbeCase{"no_cksum", {"--unpaced", "--hide", "cksum"}, SumKind::kGzip, true, true},
        ProbeCase{"no_xz", {"--unpaced", "--hide", "xz"}, SumKind::kCksum, true, false},
        ProbeCase{"no_xz_in_dash",
                  {"--unpaced", "--shell", "dash", "--hide", "xz"},
                  SumKind::kCksum,
                  true,
                  false},
        // xz alone is not used: gzip is the form of the small programs.
        ProbeCase{"no_gzip", {"--unpaced", "--hide", "gzip"}, SumKind::kCksum, false, false},
        ProbeCase{"no_base64_as_root",
                  {"--unpaced", "--root", "--hide", "base64"},
                  SumKind::kCksum,
                  false,
                  false}),
    [](const testing::TestParamInfo<ProbeCase>& p) { return std::string(p.param.what); });

// A scripted line: the reply of the far end is chosen by the test.
TEST(ScriptedCommands, TokensThatComeByteByByteAfterAnEarlierFramesReply) {
  test::PtyPeer peer;
  peer.SetBaud(2400);  // one byte in every read
  peer.OnAny([](const std::string& line) -> std::string {
    const auto framed = test::Unframe(line);
    if (!framed) return "";
    // The late reply of the command before, then this one's.
    return test::FramedReply(framed->frame - 1, "old\n") + test::FramedReply(framed->frame,
                                                                             "A\x1e"
                                                                             "B\n",
                                                                             3);
  });
  Rig rig;
  rig.program.shell.next_frame = 12;
  const std::optional<CommandReply> reply = RunCommand(rig.program, "anything");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->output,
            "A\x1e"
            "B\r\n");
  EXPECT_EQ(reply->status, 3);
  EXPECT_EQ(rig.program.shell.next_frame, 13);
}

TEST(ScriptedCommands, ASilentServerGivesNoReplyAfterThreeInterrupts) {
  test::PtyPeer peer;  // answers nothing
  Rig rig;
  CommandOptions options;
  options.quiet = std::chrono::milliseconds(300);
  const auto started = Clock::now();
  EXPECT_FALSE(RunCommand(rig.program, "echo hi", options).has_value());
  EXPECT_LT(Clock::now() - started, 10s);
  const std::string sent = peer.Transcript();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\x03'), 3) << sent;
  // Each interrupt is followed by a framed empty command, the check that the shell is back.
  EXPECT_EQ(test::SentBodies(sent), (std::vector<std::string>{"echo hi", ":", ":", ":"}));
}

}  // namespace
}  // namespace vni
