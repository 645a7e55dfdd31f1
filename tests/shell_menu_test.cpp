// Start-up, the main menu and the orderly exit, on a whole program with a headless screen
// and a scripted pty line answered as the server's command reader answers: the screens,
// the keys, and the commands on the line; and the start-up against the real bash of the
// simulated server set up as different servers are.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/guard.h"
#include "shell/menu.h"
#include "support/expected_screen.h"
#include "support/framed_shell.h"
#include "support/program_harness.h"
#include "support/simulated_server.h"

namespace vni {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ExpectScreen;
using test::ProgramHarness;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VNI_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bodies the program has sent are exactly `expected` (the peer's reader may lag).
void ExpectBodies(const test::PtyPeer& peer, const std::vector<std::string>& expected) {
  const auto end = Clock::now() + 5s;
  while (test::SentBodies(peer.Transcript()) != expected && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(test::SentBodies(peer.Transcript()), expected) << peer.Transcript();
}

const std::string& kLsblk = test::kStickProbeBody;
const std::string kUnmount = "(cd && sudo -n umount usb)";
const std::string& kProbe = test::kProbeBody;

// The output of lsblk in a recorded reply of the real bash, as it crosses the line.
std::string LsblkOutput(const std::string& fixture) {
  std::string reply = Fixture(fixture);
  const std::string paste_off = "\x1b[?2004l\r";
  if (reply.rfind(paste_off, 0) == 0) reply.erase(0, paste_off.size());
  const size_t prompt = reply.find("\x1b[?2004h");
  if (prompt != std::string::npos) reply.erase(prompt);
  return reply;
}

// The line as the menu finds it after start-up, with a server that answers lsblk with the
// fixture's output and every other framed command with success and no output.
void OpenAndAnswerLsblk(ProgramHarness& h, const std::string& lsblk_fixture) {
  const std::string output = LsblkOutput(lsblk_fixture);
  test::ServeFramed(h.peer(), [output](const std::string& body) -> std::optional<test::BodyReply> {
    if (auto probe = test::AnswerStickProbe(body, output)) return probe;
    if (body.rfind("vl ", 0) == 0) return test::BodyReply{"\x1eL\n"};
    return test::BodyReply{};
  });
  h.line().OpenLine(h.program().settings.PortSpec);
  ASSERT_TRUE(h.line().IsOpen()) << h.line().OpenProblemText();
}

// The transcript ends with the plain command that turns the echo back on.
void ExpectEchoOnLast(const test::PtyPeer& peer) {
  ASSERT_TRUE(peer.WaitForSent("stty echo\r", 5s));
  const std::string sent = peer.Transcript();
  EXPECT_EQ(sent.substr(sent.size() - 10), "stty echo\r") << sent;
}

const char* kExitItem = "3. Exit file transfer program";

TEST(StartUpTest, InterruptsEndsAnOldReaderStartsTheReaderAndAsksForTheTools) {
  ProgramHarness h;
  test::ServeFramed(h.peer(), [](const std::string& body) { return test::ToolsFound(body); });
  h.errors().SetPolicy(ErrorPolicy::NoHandler);
  const auto started = Clock::now();
  EXPECT_EQ(h.RunHere(StartUp), -1);
  const auto took = Clock::now() - started;
  // Ctrl-C first, so that a command left running on the server ends; then the end of a
  // reader that an earlier run left (either kind of check), the echo off, the reader (the
  // copy kept on the server, which this scripted shell runs).
  ASSERT_TRUE(h.peer().WaitForSent(EightBitStep(256)));
  const std::string sent = h.peer().Transcript();
  const std::string opening = "\x03" + QuitLine(SumKind::kCksum) + "\r" + QuitLine(SumKind::kGzip) +
                              "\rstty -echo\r" + KeptReaderCommand() + "\r";
  EXPECT_EQ(sent.rfind(opening, 0), 0u) << sent;
  // The self-test: the first command's line with a wrong check, refused, then the right one.
  const std::string right = GuardedLine(1, ":", SumKind::kCksum);
  const size_t test_at = sent.find(right + "\r");
  ASSERT_NE(test_at, std::string::npos) << sent;
  const std::string before_right = sent.substr(opening.size(), test_at - opening.size());
  ASSERT_EQ(before_right.size(), right.size() + 1) << sent;
  EXPECT_NE(before_right.substr(0, right.size()), right);
  EXPECT_EQ(before_right.substr(1 + before_right.find(' ')),
            right.substr(1 + right.find(' ')) + "\r");
  // The eight-bit probe follows the tools (this scripted line fails it at once).
  ExpectBodies(h.peer(), {":", kProbe, EightBitStep(256)});
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::IgnoreAndContinue);
  EXPECT_EQ(h.screen().RowTrimmed(1), "Connecting to server.....");
  EXPECT_EQ(h.screen().RowTrimmed(2), "received command prompt: $");
  EXPECT_EQ(h.screen().RowTrimmed(3), "Login success");
  EXPECT_EQ(h.screen().Cells()[0].attr, MakeAttr(7, 0));
  EXPECT_EQ(h.program().shell.prompt, "pi@raspberrypi:~ $ ");
  EXPECT_TRUE(h.program().shell.guarded);
  EXPECT_EQ(h.program().shell.sum_kind, SumKind::kCksum);
  EXPECT_TRUE(h.program().shell.probed);
  EXPECT_TRUE(h.program().shell.has_pack);
  // 0.2 s after the interrupt, 0.2 s and the lines' time after "stty -echo" and 0.1 s
  // after the prompt.
  EXPECT_GE(took, 500ms);
  EXPECT_TRUE(h.line().IsOpen());
}

// The start-up against shells set up as real servers are: other users, root, colours,
// window titles, no bracketed paste, a message of the day.
struct ShellCase {
  const char* name;
  std::vector<std::string> options;
  const char* shown;
  const char* prompt;
  SumKind kind = SumKind::kCksum;
  bool eight_bit = true;  // the line carries every byte value both ways
};

void PrintTo(const ShellCase& c, std::ostream* os) {
  *os << c.name;
}

class RealShellStartUp : public ::testing::TestWithParam<ShellCase> {};

TEST_P(RealShellStartUp, FindsThePromptAndTheTools) {
  const ShellCase& c = GetParam();
  ProgramHarness h;
  test::SimulatedServer server(c.options);
  ASSERT_TRUE(server.Ready()) << "the simulated server did not start: " << server.Messages();
  server.UseAsCom1();
  EXPECT_EQ(h.RunHere(StartUp), -1);
  EXPECT_EQ(h.screen().RowTrimmed(2), c.shown);
  EXPECT_EQ(h.screen().RowTrimmed(3), "Login success");
  EXPECT_EQ(h.program().shell.prompt, c.prompt);
  EXPECT_TRUE(h.program().shell.guarded);
  EXPECT_EQ(h.program().shell.sum_kind, c.kind);
  EXPECT_TRUE(h.program().shell.probed);
  EXPECT_EQ(h.program().shell.eight_bit, c.eight_bit);
  // Nothing of the escape sequences reaches the screen.
  EXPECT_EQ(h.screen().Text().find('\x1b'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Shells, RealShellStartUp,
    ::testing::Values(
        ShellCase{"plain", {"--unpaced"}, "received command prompt: $", "pi@raspberrypi:~ $ "},
        ShellCase{
            "root", {"--unpaced", "--root"}, "received command prompt: #", "root@raspberrypi:~# "},
        ShellCase{"pi_colour",
                  {"--unpaced", "--prompt-style", "pi-colour"},
                  "received command prompt: $",
                  "pi@raspberrypi:~ $ "},
        ShellCase{"title_and_colours_of_another_user",
                  {"--unpaced", "--user", "op", "--host", "mill7", "--prompt-style", "title"},
                  "received command prompt: $",
                  "op@mill7:~$ "},
        ShellCase{"no_bracketed_paste_and_a_banner",
                  {"--unpaced", "--no-paste", "--banner"},
                  "received command prompt: $",
                  "pi@raspberrypi:~ $ "},
        ShellCase{"no_cksum_checks_with_gzip",
                  {"--unpaced", "--hide", "cksum"},
                  "received command prompt: $",
                  "pi@raspberrypi:~ $ ",
                  SumKind::kGzip},
        ShellCase{"paced_at_9600",
                  {"--baud", "9600"},
                  "received command prompt: $",
                  "pi@raspberrypi:~ $ "},
        // A line that clears bit 7, either way: the eight-bit form stays off.
        ShellCase{"seven_bit_to_vni",
                  {"--unpaced", "--seven-bit", "to-vni"},
                  "received command prompt: $",
                  "pi@raspberrypi:~ $ ",
                  SumKind::kCksum,
                  false},
        ShellCase{"seven_bit_from_vni",
                  {"--unpaced", "--seven-bit", "from-vni"},
                  "received command prompt: $",
                  "pi@raspberrypi:~ $ ",
                  SumKind::kCksum,
                  false}),
    [](const ::testing::TestParamInfo<ShellCase>& param) { return std::string(param.param.name); });

TEST(MenuTest, MenuRowsColoursAndKeysThatChangeNothing) {
  ProgramHarness h;
  OpenAndAnswerLsblk(h, "source_lsblk_none.bin");
  h.Start(MenuLoop);
  ASSERT_TRUE(h.screen().WaitForText(kExitItem));
  ASSERT_TRUE(h.peer().WaitUntilIdle());
  ExpectScreen(h.screen(), "shell_menu.txt");
  const CellGrid menu = h.screen().Cells();

  // Enter, Esc, cursor and function keys, Alt+1 (0 and 120), other digits: nothing happens.
  h.screen().PushKeys({"\r", "\x1b", key::Extended(key::kUp), key::Extended(key::kF1),
                       key::Extended(120), "4", "0", " ", "q", std::string(1, '\0')});
  ASSERT_TRUE(h.screen().WaitForKeysTaken());
  EXPECT_FALSE(h.Join(100ms));
  EXPECT_TRUE(h.screen().Cells() == menu) << h.screen().Text();
  ExpectBodies(h.peer(), {kLsblk});

  h.screen().PushKey("3");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.status(), 0);
  ExpectBodies(h.peer(), {kLsblk});
  ExpectEchoOnLast(h.peer());
  EXPECT_FALSE(h.line().IsOpen());
  EXPECT_TRUE(h.screen().Cells() == menu) << "the exit does not clear the screen";
}

// What the menu says of the last action and of the source in use, from row 11 on.
struct InfoCase {
  const char* name;
  std::string text, notice, remote_dir;
  std::vector<std::string> rows;
};

void PrintTo(const InfoCase& c, std::ostream* os) {
  *os << c.name;
}

class MenuInfoTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(MenuInfoTest, TheLastResultAndTheSourceStandUnderTheItems) {
  const InfoCase& c = GetParam();
  ProgramHarness h;
  OpenAndAnswerLsblk(h, "source_lsblk_none.bin");
  h.program().last = {c.text, c.notice};
  h.program().settings.RemoteDir = c.remote_dir;
  h.Start(MenuLoop);
  ASSERT_TRUE(h.screen().WaitForText(kExitItem));
  std::vector<std::string> rows;
  for (int row = 11; row <= kRows; ++row) rows.push_back(h.screen().RowTrimmed(row));
  std::vector<std::string> expected = c.rows;
  expected.resize(rows.size());
  EXPECT_EQ(rows, expected);
  h.screen().PushKey("3");
  ASSERT_TRUE(h.Join());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MenuInfoTest,
    ::testing::Values(
        InfoCase{"nothing_yet",
                 "",
                 "",
                 "/share",
                 {"", "", "Programs on the server: /share (network share)"}},
        InfoCase{"a_receive_and_the_stick",
                 "O1.NC copied to C:\\PROGRAMS\\O1.NC (12 lines, checked)",
                 "USB stick unmounted: it can be removed",
                 "usb/PROGRAMS",
                 {"Last: O1.NC copied to C:\\PROGRAMS\\O1.NC (12 lines, checked)",
                  "USB stick unmounted: it can be removed",
                  "Programs on the server: usb/PROGRAMS (USB stick)"}},
        // A text longer than a row goes on in the next one (at a blank where
        // it has one), and what follows it moves down.
        InfoCase{"long_texts_wrap_onto_the_next_rows",
                 std::string(100, 'a'),
                 std::string(40, 'b') + " " + std::string(59, 'c'),
                 "/share",
                 {"Last: " + std::string(73, 'a'), std::string(27, 'a'), std::string(40, 'b'),
                  std::string(59, 'c'), "Programs on the server: /share (network share)"}},
        // The server's names and words in UTF-8 show as their glyphs.
        InfoCase{"utf8_text_in_its_glyphs",
                 "\xC2\xB5srv.nc copied to C:\\PROGRAMS\\\xC2\xB5srv.nc (2 lines, checked)",
                 "",
                 "/share",
                 {"Last: \xE6srv.nc copied to C:\\PROGRAMS\\\xE6srv.nc (2 lines, checked)", "",
                  "Programs on the server: /share (network share)"}}),
    [](const ::testing::TestParamInfo<InfoCase>& param) { return std::string(param.param.name); });

struct ExitCase {
  const char* name;
  bool mounted;
  std::string mount_point;
  std::vector<std::string> bodies;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

class ExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitTest, KeyThreeUnmountsOnlyAStickVniMounted) {
  const ExitCase& c = GetParam();
  ProgramHarness h;
  OpenAndAnswerLsblk(h, "source_lsblk_none.bin");
  h.program().UsbMounted = c.mounted;
  h.program().shell.usb_mount_point = c.mount_point;
  h.program().shell.guarded = true;  // as start-up leaves it
  h.Start(MenuLoop);
  ASSERT_TRUE(h.screen().WaitForText(kExitItem));
  h.screen().PushKey("3");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.status(), 0);
  ExpectBodies(h.peer(), c.bodies);
  ExpectEchoOnLast(h.peer());
  EXPECT_FALSE(h.program().UsbMounted);
  EXPECT_FALSE(h.program().shell.guarded);
}

INSTANTIATE_TEST_SUITE_P(
    Stick, ExitTest,
    ::testing::Values(ExitCase{"not_mounted", false, "", {kLsblk, "exit"}},
                      ExitCase{"mounted", true, "/home/pi/usb", {kLsblk, kUnmount, "exit"}},
                      // A stick that someone else mounted is not vni's to release.
                      ExitCase{"mounted_by_someone_else", true, "", {kLsblk, "exit"}}),
    [](const ::testing::TestParamInfo<ExitCase>& param) { return std::string(param.param.name); });

// Key 1 or 2, a transfer cancelled at its name field with Esc, and one more key typed
// ahead during the transfer. After a receive that key is the next menu key; after a send
// it is thrown away.
struct TransferCase {
  const char* name;
  const char* key;
  const char* field_prompt;
  bool typed_ahead_discarded;
};

void PrintTo(const TransferCase& c, std::ostream* os) {
  *os << c.name;
}

class TransferKeyTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferKeyTest, TransferThenSourceProbeAgainThenMenu) {
  const TransferCase& c = GetParam();
  ProgramHarness h;
  OpenAndAnswerLsblk(h, "source_lsblk_none.bin");
  h.Start(MenuLoop);
  ASSERT_TRUE(h.screen().WaitForText(kExitItem));
  h.screen().PushKey(c.key);
  ASSERT_TRUE(h.screen().WaitForText(c.field_prompt));
  // The menu left HighlightColour in force for what the transfer prints first.
  int prompt_row = 0;
  size_t at = std::string::npos;
  for (int row = 1; row <= kRows && at == std::string::npos; ++row) {
    at = h.screen().Row(row).find(c.field_prompt);
    prompt_row = row;
  }
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(h.screen().Cells()[(prompt_row - 1) * kColumns + at].attr,
            MakeAttr(HighlightColour, 0));

  h.screen().PushKeys({"\x1b", "3"});
  ASSERT_TRUE(h.screen().WaitForKeysTaken());
  if (c.typed_ahead_discarded) {
    // The source is probed again and the menu comes back, waiting.
    ASSERT_TRUE(h.screen().WaitForText(kExitItem));
    EXPECT_FALSE(h.Join(200ms)) << "the key typed ahead reached the menu";
    EXPECT_EQ(h.peer().Transcript().find("stty echo\r"), std::string::npos);
    h.screen().PushKey("3");
  }
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.status(), 0);
  ExpectEchoOnLast(h.peer());
  // lsblk before the first menu, again at the menu's choice (no stick was there: one
  // plugged in since is looked for), and before the menu that took the last "3"; the
  // receive's listing between them.
  std::vector<std::string> bodies = test::SentBodies(h.peer().Transcript());
  ASSERT_GE(bodies.size(), 2u);
  // The first asks for the output; the later ones hold its sum, and the server answers
  // them with the sum alone.
  const std::string again =
      StickProbeStep(SumText(LsblkOutput("source_lsblk_none.bin"), SumKind::kCksum));
  EXPECT_EQ(bodies.front(), kLsblk);
  EXPECT_EQ(bodies.back(), again);
  EXPECT_EQ(bodies[1], again);
  EXPECT_EQ(bodies.size(), c.typed_ahead_discarded ? 3u : 4u) << h.peer().Transcript();
}

INSTANTIATE_TEST_SUITE_P(Keys, TransferKeyTest,
                         ::testing::Values(TransferCase{"receive_keeps_typed_ahead_key", "1",
                                                        "File to receive: ", false},
                                           TransferCase{"send_discards_typed_ahead_key", "2",
                                                        "File to send: ", true}),
                         [](const ::testing::TestParamInfo<TransferCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace vni
