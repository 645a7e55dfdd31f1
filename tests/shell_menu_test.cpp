// Start-up, the main menu and the orderly exit, on a whole program with a headless screen
// and a scripted pty line: the screens, the keys, and the exact bytes on the line.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "shell/menu.h"
#include "support/expected_screen.h"
#include "support/program_harness.h"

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

// The program has sent exactly `expected` (the peer's reader may lag behind the program).
void ExpectSent(const test::PtyPeer& peer, const std::string& expected) {
  EXPECT_TRUE(peer.WaitForSent(expected, 5s));
  EXPECT_EQ(peer.Transcript(), expected);
}

// The line as the menu finds it after start-up, with a server that answers lsblk.
void OpenAndAnswerLsblk(ProgramHarness& h, const std::string& lsblk_fixture) {
  h.peer().On("lsblk", Fixture(lsblk_fixture));
  h.line().OpenLine(h.program().settings.PortSpec);
  ASSERT_TRUE(h.line().IsOpen()) << h.line().OpenProblemText();
}

const char* kExitItem = "3. Exit file transfer program";

TEST(StartUpTest, ConnectsSwitchesEchoOffAndWaitsForThePrompt) {
  ProgramHarness h;
  h.peer().On("stty -echo", test::BashReply(""));
  h.errors().SetPolicy(ErrorPolicy::NoHandler);
  const auto started = Clock::now();
  EXPECT_EQ(h.RunHere(StartUp), -1);
  const auto took = Clock::now() - started;
  ExpectSent(h.peer(), "stty -echo\r");
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::IgnoreAndContinue);
  EXPECT_EQ(h.screen().RowTrimmed(1), "Connecting to server.....");
  EXPECT_EQ(h.screen().RowTrimmed(2), "received command prompt: $");
  EXPECT_EQ(h.screen().RowTrimmed(3), "Login success");
  EXPECT_EQ(h.screen().Cells()[0].attr, MakeAttr(7, 0));
  // 0.5 s after "stty -echo" (at least 8 whole ticks) and 0.1 s after the prompt.
  EXPECT_GE(took, 480ms);
  EXPECT_TRUE(h.line().IsOpen());
}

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
  ExpectSent(h.peer(), "lsblk\r");

  h.screen().PushKey("3");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.status(), 0);
  ExpectSent(h.peer(), "lsblk\rstty echo\r");
  EXPECT_FALSE(h.line().IsOpen());
  EXPECT_TRUE(h.screen().Cells() == menu) << "the exit does not clear the screen";
}

struct ExitCase {
  const char* name;
  bool mounted;
  const char* sent;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitTest, KeyThreeUnmountsOnlyAMountedStick) {
  const ExitCase& c = GetParam();
  ProgramHarness h;
  OpenAndAnswerLsblk(h, "source_lsblk_none.bin");
  h.program().UsbMounted = c.mounted;
  h.Start(MenuLoop);
  ASSERT_TRUE(h.screen().WaitForText(kExitItem));
  h.screen().PushKey("3");
  Clock::time_point unmount_seen{};
  if (c.mounted) {
    ASSERT_TRUE(h.peer().WaitForSent("sudo umount /media/usb\r"));
    unmount_seen = Clock::now();
  }
  ASSERT_TRUE(h.peer().WaitForSent("stty echo\r"));
  if (c.mounted) {
    EXPECT_GE(Clock::now() - unmount_seen, 400ms);
  }
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.status(), 0);
  ExpectSent(h.peer(), c.sent);
  EXPECT_FALSE(h.program().UsbMounted);
}

INSTANTIATE_TEST_SUITE_P(
    Stick, ExitTest,
    ::testing::Values(ExitCase{"not_mounted", false, "lsblk\rstty echo\r"},
                      ExitCase{"mounted", true, "lsblk\rsudo umount /media/usb\rstty echo\r"}),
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

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class TransferKeyTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferKeyTest, TransferThenSourceProbeAgainThenMenu) {
  const TransferCase& c = GetParam();
  ProgramHarness h;
  OpenAndAnswerLsblk(h, "source_lsblk_none.bin");
  h.peer().OnAny([](const std::string&) { return test::BashReply(""); });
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
    const std::string sent = h.peer().Transcript();
    EXPECT_NE(sent.find("lsblk\r", sent.find("lsblk\r") + 1), std::string::npos) << sent;
    EXPECT_EQ(sent.find("stty echo\r"), std::string::npos);
    h.screen().PushKey("3");
  }
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.status(), 0);
  ASSERT_TRUE(h.peer().WaitForSent("lsblk\rstty echo\r", 5s));
  const std::string sent = h.peer().Transcript();
  // lsblk before the first menu and again before the menu that took the last "3".
  const size_t first = sent.find("lsblk\r");
  const size_t second = sent.find("lsblk\r", first + 1);
  ASSERT_NE(second, std::string::npos) << sent;
  EXPECT_EQ(sent.substr(sent.size() - 16), "lsblk\rstty echo\r");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TransferKeyTest,
    ::testing::Values(
        TransferCase{"receive_keeps_typed_ahead_key", "1", "File to receive: ", false},
        TransferCase{"send_discards_typed_ahead_key", "2", "File to send: ", true}),
    [](const ::testing::TestParamInfo<TransferCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vni
