// The error dispatcher and its handlers, on a whole program with a headless screen and a
// pty line: what each policy does with a failure, the screens the handlers leave, and
// where each one leaves the program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "support/expected_screen.h"
#include "support/program_harness.h"

namespace vni {
namespace {

using namespace std::chrono_literals;
using test::ExpectScreen;
using test::ProgramHarness;

void OpenLine(ProgramHarness& h) {
  h.line().OpenLine(h.program().settings.PortSpec);
  ASSERT_TRUE(h.line().IsOpen()) << h.line().OpenProblemText();
}

// ---- The dispatcher ----------------------------------------------------------------------

enum class Outcome { kSkipped, kFatal, kSendRestart, kReceiveFileMissing, kHandlerEnd };

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kSkipped:
      return "skipped";
    case Outcome::kFatal:
      return "fatal";
    case Outcome::kSendRestart:
      return "send restart";
    case Outcome::kReceiveFileMissing:
      return "receive file missing";
    case Outcome::kHandlerEnd:
      return "handler ended the program";
  }
  return "?";
}

struct DispatchCase {
  const char* name;
  ErrorPolicy policy;
  bool handler_active;  // a handler is already running when the failure comes
  int number;
  int stage;  // ReceiveFileStage
  Outcome outcome;
  bool restart_armed = false;  // a send is at its file selection
};

void PrintTo(const DispatchCase& c, std::ostream* os) {
  *os << c.name;
}

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, PolicyDecidesWhatAFailureDoes) {
  const DispatchCase& c = GetParam();
  ProgramHarness h;
  OpenLine(h);
  if (c.handler_active) {
    // Put the dispatcher inside a handler: ReceiveErrorHandler ends with the flag still set.
    h.errors().SetPolicy(ErrorPolicy::ReceiveErrorHandler);
    h.screen().PushKey("k");
    ASSERT_EQ(h.RunHere([](Program& p) { p.errors.Raise(57, Place::kReadBytes); }), 1);
    ASSERT_TRUE(h.errors().HandlerActive());
    h.console().ClearScreen();
    OpenLine(h);
  }
  h.errors().SetPolicy(c.policy);
  h.errors().SetReceiveFileStage(c.stage);
  h.errors().SetSendRestartArmed(c.restart_armed);
  h.errors().SetHandlerPath("C:\\PROGRAMS\\O1.NC");
  h.screen().PushKey("k");  // for a handler that waits for a key

  Outcome got = Outcome::kHandlerEnd;
  h.Start([&](Program& p) {
    try {
      p.errors.Raise(c.number, Place::kDrainInput);
      got = Outcome::kSkipped;
    } catch (const SendRestart&) {
      got = Outcome::kSendRestart;
    } catch (const ReceiveFileMissing&) {
      got = Outcome::kReceiveFileMissing;
    }
  });
  ASSERT_TRUE(h.Join(10s));
  const std::string text = h.screen().Text();
  const bool fatal_line =
      text.find("Fatal error " + std::to_string(c.number) + " at 205") != std::string::npos;
  if (h.status() == 1) got = fatal_line ? Outcome::kFatal : Outcome::kHandlerEnd;
  EXPECT_EQ(OutcomeName(got), OutcomeName(c.outcome)) << "screen:\n" << text;
  if (c.outcome != Outcome::kFatal) {
    EXPECT_FALSE(fatal_line) << text;
  }

  EXPECT_EQ(h.errors().LastPlace(), Place::kDrainInput);
  switch (c.outcome) {
    case Outcome::kSkipped:
      EXPECT_EQ(h.errors().LastError(), c.number);
      EXPECT_FALSE(h.errors().HandlerActive());
      EXPECT_EQ(h.status(), -1);
      break;
    case Outcome::kSendRestart:
    case Outcome::kReceiveFileMissing:
      // These continue the transfer: the error state is clear again.
      EXPECT_EQ(h.errors().LastError(), 0);
      EXPECT_FALSE(h.errors().HandlerActive());
      EXPECT_EQ(h.status(), -1);
      break;
    case Outcome::kFatal:
    case Outcome::kHandlerEnd:
      EXPECT_EQ(h.status(), 1);
      break;
  }
  EXPECT_EQ(h.errors().Policy(), c.policy);  // a handler never changes the policy
  EXPECT_EQ(h.peer().Transcript().find("stty echo"), std::string::npos);
}

using P = ErrorPolicy;
using O = Outcome;
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchTest,
    ::testing::Values(
        DispatchCase{"ignore_53", P::IgnoreAndContinue, false, 53, 0, O::kSkipped},
        DispatchCase{"ignore_57", P::IgnoreAndContinue, false, 57, 2, O::kSkipped},
        DispatchCase{"no_handler_53", P::NoHandler, false, 53, 0, O::kFatal},
        DispatchCase{"no_handler_69", P::NoHandler, false, 69, 0, O::kFatal},
        DispatchCase{"send_53", P::SendErrorHandler, false, 53, 0, O::kSendRestart, true},
        // Outside the file selection a missing file is an ordinary failure: the restart
        // would land nowhere.
        DispatchCase{"send_53_outside_the_selection", P::SendErrorHandler, false, 53, 0,
                     O::kHandlerEnd},
        DispatchCase{"send_57", P::SendErrorHandler, false, 57, 0, O::kHandlerEnd},
        DispatchCase{"send_76", P::SendErrorHandler, false, 76, 0, O::kHandlerEnd},
        DispatchCase{"receive_file_53_stage1", P::ReceiveFileErrorHandler, false, 53, 1,
                     O::kReceiveFileMissing},
        DispatchCase{"receive_file_53_stage2", P::ReceiveFileErrorHandler, false, 53, 2,
                     O::kHandlerEnd},
        DispatchCase{"receive_file_76_stage1", P::ReceiveFileErrorHandler, false, 76, 1,
                     O::kHandlerEnd},
        DispatchCase{"receive_file_70_stage2", P::ReceiveFileErrorHandler, false, 70, 2,
                     O::kHandlerEnd},
        DispatchCase{"receive_57", P::ReceiveErrorHandler, false, 57, 0, O::kHandlerEnd},
        DispatchCase{"receive_53", P::ReceiveErrorHandler, false, 53, 1, O::kHandlerEnd},
        DispatchCase{"active_ignore", P::IgnoreAndContinue, true, 53, 0, O::kFatal},
        DispatchCase{"active_send_53", P::SendErrorHandler, true, 53, 0, O::kFatal, true},
        DispatchCase{"active_receive_file_53_stage1", P::ReceiveFileErrorHandler, true, 53, 1,
                     O::kFatal},
        DispatchCase{"active_receive", P::ReceiveErrorHandler, true, 57, 0, O::kFatal},
        DispatchCase{"active_no_handler", P::NoHandler, true, 57, 0, O::kFatal}),
    [](const ::testing::TestParamInfo<DispatchCase>& param) {
      return std::string(param.param.name);
    });

TEST(ErrorPolicyTest, IgnoredFailureDeliversNothingAndChangesNothing) {
  ProgramHarness h;
  h.errors().SetPolicy(ErrorPolicy::IgnoreAndContinue);
  Console& console = h.console();
  console.MoveTo(5, 7);
  console.SetColours(15, 0);

  // The line is not open: every operation on it fails with 52 and delivers no value.
  EXPECT_FALSE(h.line().WaitingCount().has_value());
  EXPECT_EQ(h.errors().LastError(), err::kBadFileNumber);
  EXPECT_EQ(h.errors().LastPlace(), Place::kWaitingCount);
  EXPECT_FALSE(h.line().ReadBytes(3).has_value());
  EXPECT_EQ(h.errors().LastPlace(), Place::kReadBytes);

  // Screen operations out of range leave the position and the colours as they were.
  console.MoveTo(26, 1);
  EXPECT_EQ(h.errors().LastError(), err::kIllegalCall);
  EXPECT_EQ(h.errors().LastPlace(), Place::kMoveTo);
  console.SetColours(32, 0);
  EXPECT_EQ(h.errors().LastPlace(), Place::kSetColours);
  EXPECT_EQ(console.OutputRow(), 5);
  EXPECT_EQ(console.OutputColumn(), 7);
  EXPECT_EQ(console.screen().Foreground(), 15);

  EXPECT_FALSE(h.errors().HandlerActive());
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::IgnoreAndContinue);
}

TEST(ErrorPolicyTest, SecondFailureInsideAHandlerIsFatal) {
  // A send fails while the server's cat reads; the handler stops it, and the line fails
  // meanwhile (52): that is the fatal stop, with no communication-error screen and no key
  // awaited.
  ProgramHarness h;
  OpenLine(h);
  h.errors().SetPolicy(ErrorPolicy::SendErrorHandler);
  h.console().ClearScreen();
  const int status = h.RunHere([](Program& p) {
    p.errors.SetRemoteCleanup([&p] {
      p.line.CloseLine();
      p.line.SendText("\x03");
    });
    p.errors.Raise(err::kDiskMediaError, Place::kSendRead);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(h.errors().LastError(), err::kBadFileNumber);
  EXPECT_EQ(h.errors().LastPlace(), Place::kSendText);
  EXPECT_EQ(h.screen().RowTrimmed(1), "Fatal error 52 at 202");
  EXPECT_EQ(h.screen().Text().find("Communication error"), std::string::npos);
  EXPECT_EQ(h.peer().Transcript(), "");
}

// ---- The handlers' screens and where they leave the program -------------------------------

TEST(ErrorHandlerTest, SendFileNotFoundWaitsForAKeyAndRestartsTheSend) {
  ProgramHarness h;
  OpenLine(h);
  bool restarted = false;
  h.Start([&](Program& p) {
    p.console.ClearScreen();
    p.console.SetColours(HighlightColour, BackgroundColour);
    p.console.WriteLine("File to send: NOPE.NC");
    p.errors.SetHandlerPath("C:\\PROGRAMS\\NOPE.NC");
    p.errors.SetPolicy(ErrorPolicy::SendErrorHandler);
    p.errors.SetSendRestartArmed(true);
    try {
      p.errors.Raise(err::kFileNotFound, Place::kSendExists);
    } catch (const SendRestart&) {
      restarted = true;
    }
  });
  ASSERT_TRUE(h.screen().WaitForText("File not found-press any key"));
  EXPECT_FALSE(h.Join(200ms)) << "the handler went on without a key";
  h.screen().PushKey(key::Extended(key::kF1));  // any key, a two-byte one too
  ASSERT_TRUE(h.Join());
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(h.screen().WaitForKeysTaken(0ms));
  ExpectScreen(h.screen(), "shell_send_not_found.txt");
  EXPECT_FALSE(h.errors().HandlerActive());
  EXPECT_EQ(h.errors().LastError(), 0);
  EXPECT_EQ(h.errors().Policy(), ErrorPolicy::SendErrorHandler);
  EXPECT_EQ(h.peer().Transcript(), "");  // nothing went to the server
}

TEST(ErrorHandlerTest, SendCommunicationErrorClosesAllAndEndsAfterAKey) {
  ProgramHarness h;
  OpenLine(h);
  const std::filesystem::path file = h.ProgramsDir() / "O1000.NC";
  std::ofstream(file) << "%\r\nO1000\r\nN10 G0 X0Y0\r\n";
  TextReader reader;
  ASSERT_EQ(reader.Open(file.string()), 0);
  h.Start([&](Program& p) {
    p.console.ClearScreen();
    p.console.SetColours(HighlightColour, BackgroundColour);
    p.console.WriteLine("Sending C:\\PROGRAMS\\O1000.NC");
    p.console.SetColours(NormalColour, BackgroundColour);
    p.console.WriteLine("%");
    p.console.WriteLine("O1000");
    p.errors.SetPolicy(ErrorPolicy::SendErrorHandler);
    p.errors.Raise(err::kDeviceIo, Place::kSendText);
  });
  ASSERT_TRUE(h.screen().WaitForText("Communication error-press any key to exit"));
  EXPECT_FALSE(h.line().IsOpen());
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_FALSE(h.Join(200ms)) << "the program ended without a key";
  h.screen().PushKey("\r");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.status(), 1);
  EXPECT_TRUE(h.screen().WaitForKeysTaken(0ms));
  ExpectScreen(h.screen(), "shell_send_comm_error.txt");
  // No end-of-input byte (which would make the partial program a file, or log the shell
  // out), no "stty echo".
  EXPECT_EQ(h.peer().Transcript(), "");
}

// A handler that ends a transfer first stops what the transfer runs on the server, with
// the cleanup the transfer set, unless the failure was the line's own.
struct CleanupCase {
  const char* name;
  ErrorPolicy policy;
  int number;
  bool line_open;
  bool cleaned;
};

void PrintTo(const CleanupCase& c, std::ostream* os) {
  *os << c.name;
}

class CleanupTest : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(CleanupTest, TheServersSideIsStoppedWhenTheLineStillWorks) {
  const CleanupCase& c = GetParam();
  ProgramHarness h;
  if (c.line_open) OpenLine(h);
  int calls = 0;
  h.Start([&](Program& p) {
    p.console.ClearScreen();
    p.errors.SetPolicy(c.policy);
    p.errors.SetRemoteCleanup([&] {
      ++calls;
      p.line.SendText("\x03");
    });
    p.errors.Raise(c.number, Place::kSendRead);
  });
  ASSERT_TRUE(h.screen().WaitForText("rror", 10s));
  h.screen().PushKey(" ");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.status(), 1);
  EXPECT_EQ(calls, c.cleaned ? 1 : 0);
  if (c.cleaned) {
    EXPECT_TRUE(h.peer().WaitForSent("\x03", 2s));
  }
  EXPECT_EQ(h.peer().Transcript(), c.cleaned ? "\x03" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CleanupTest,
    ::testing::Values(CleanupCase{"send_disk_media", ErrorPolicy::SendErrorHandler,
                                  err::kDiskMediaError, true, true},
                      CleanupCase{"send_missing_outside_the_selection",
                                  ErrorPolicy::SendErrorHandler, err::kFileNotFound, true, true},
                      CleanupCase{"send_line_failed", ErrorPolicy::SendErrorHandler, err::kDeviceIo,
                                  true, false},
                      CleanupCase{"send_line_closed", ErrorPolicy::SendErrorHandler,
                                  err::kDiskMediaError, false, false},
                      CleanupCase{"receive_disk_full", ErrorPolicy::ReceiveErrorHandler,
                                  err::kDiskFull, true, true},
                      CleanupCase{"receive_line_hung_up", ErrorPolicy::ReceiveErrorHandler,
                                  err::kDeviceIo, true, false},
                      CleanupCase{"receive_port_gone", ErrorPolicy::ReceiveErrorHandler,
                                  err::kDeviceUnavailable, true, false}),
    [](const ::testing::TestParamInfo<CleanupCase>& param) {
      return std::string(param.param.name);
    });

TEST(ErrorHandlerTest, ReceiveFileOtherErrorPrintsOopsAndEndsAtOnce) {
  ProgramHarness h;
  OpenLine(h);
  const int status = h.RunHere([](Program& p) {
    p.console.ClearScreen();
    p.console.SetColours(HighlightColour, BackgroundColour);
    p.console.WriteLine("File to receive: O1000.NC");
    p.errors.SetHandlerPath("C:\\PROGRAMS\\O1000.NC");
    p.errors.SetPolicy(ErrorPolicy::ReceiveFileErrorHandler);
    p.errors.SetReceiveFileStage(2);
    p.errors.Raise(err::kPermissionDenied, Place::kStagingCreate);
  });
  EXPECT_EQ(status, 1);  // no key was typed: it did not wait for one
  ExpectScreen(h.screen(), "shell_receive_file_oops.txt");
  EXPECT_FALSE(h.errors().HandlerActive());
  EXPECT_EQ(h.errors().LastError(), 0);
  EXPECT_FALSE(h.line().IsOpen());
  EXPECT_EQ(h.peer().Transcript(), "");
}

TEST(ErrorHandlerTest, ReceiveFileMissingInStageOneContinuesSilently) {
  ProgramHarness h;
  h.console().ClearScreen();
  h.console().WriteLine("File to receive: NEW.NC");
  bool continued = false;
  h.RunHere([&](Program& p) {
    p.errors.SetPolicy(ErrorPolicy::ReceiveFileErrorHandler);
    p.errors.SetReceiveFileStage(1);
    try {
      p.errors.Raise(err::kFileNotFound, Place::kReceiveExists);
    } catch (const ReceiveFileMissing&) {
      continued = true;
    }
  });
  EXPECT_TRUE(continued);
  EXPECT_EQ(h.screen().Text(), "File to receive: NEW.NC" + std::string(kRows - 1, '\n'));
  // The next failure of the receive reaches the handler again, not the fatal stop.
  EXPECT_FALSE(h.errors().HandlerActive());
}

TEST(ErrorHandlerTest, ReceiveErrorPrintsWhereTheOutputStoodAndLeavesTheKeyWaiting) {
  ProgramHarness h;
  OpenLine(h);
  h.Start([](Program& p) {
    p.console.ClearScreen();
    p.console.WriteLine("Loading O1000.NC");
    p.console.WriteLine("%");
    p.console.WriteLine("O1000");
    p.console.WriteText("N10 G0 X0Y0 ");
    p.errors.SetPolicy(ErrorPolicy::ReceiveErrorHandler);
    p.errors.Raise(err::kDeviceIo, Place::kReadBytes);
  });
  ASSERT_TRUE(h.screen().WaitForText("occurred"));
  EXPECT_FALSE(h.Join(200ms)) << "the program ended without a key";
  h.screen().PushKey("q");
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.status(), 1);
  ExpectScreen(h.screen(), "shell_receive_error.txt");
  EXPECT_EQ(h.console().ReadKey(), "q");  // waited for, not read
  EXPECT_FALSE(h.line().IsOpen());
  EXPECT_EQ(h.peer().Transcript(), "");
}

TEST(ErrorHandlerTest, FatalStopPrintsOneLineAndEndsWithoutSendingOrWaiting) {
  ProgramHarness h;
  const int status = h.RunHere([](Program& p) {
    p.console.ClearScreen();
    p.console.WriteLine("Would you like to:");
    p.errors.SetPolicy(ErrorPolicy::NoHandler);
    p.line.ReadBytes(1);  // the line is closed: 52
  });
  EXPECT_EQ(status, 1);
  ExpectScreen(h.screen(), "shell_fatal_stop.txt");
  EXPECT_EQ(h.peer().Transcript(), "");
}

// ---- A lost line --------------------------------------------------------------------------

struct LostLineCase {
  const char* name;
  ErrorPolicy policy;
  int number_row;  // the handler's row with the number
  int lost_row;    // the first of the two rows that tell of the loss
  int column;      // where those begin
};

void PrintTo(const LostLineCase& c, std::ostream* os) {
  *os << c.name;
}

class LostLineTest : public ::testing::TestWithParam<LostLineCase> {};

TEST_P(LostLineTest, AfterAHangUpTheMessageSaysWhatHappenedAndWhatToDo) {
  const LostLineCase& c = GetParam();
  ProgramHarness h;
  OpenLine(h);
  const std::string device = h.peer().SlavePath();
  h.peer().HangUp();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (h.line().PendingReceiveError() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(h.line().PendingReceiveError(), err::kDeviceIo);
  h.screen().PushKey("k");  // for a handler that waits for one
  h.Start([&](Program& p) {
    p.console.ClearScreen();
    p.console.WriteLine("Loading C:\\PROGRAMS\\O1000.NC -press Esc to terminate");
    // Program lines where a send handler writes its rows: they must not show through.
    for (int row = 13; row <= 16; ++row) {
      p.console.MoveTo(row, 1);
      p.console.WriteText("N" + std::to_string(row) + std::string(70, 'X'));
    }
    p.console.MoveTo(2, 1);
    p.errors.SetPolicy(c.policy);
    p.line.ReadBytes(1);  // reports the hang-up
  });
  ASSERT_TRUE(h.Join(10s));
  EXPECT_EQ(h.status(), 1);
  // From the column on, each row holds its text alone: what stood there before is covered.
  auto from_column = [&](int row) {
    return h.screen().RowTrimmed(row).substr(static_cast<size_t>(c.column - 1));
  };
  EXPECT_NE(h.screen().RowTrimmed(c.number_row).find(" 57 "), std::string::npos)
      << "the number is still shown:\n"
      << h.screen().Text();
  EXPECT_EQ(from_column(c.lost_row), "The serial line was lost (" + device + ").")
      << h.screen().Text();
  EXPECT_EQ(from_column(c.lost_row + 1), "Check the cable or adapter, then start vni again.")
      << h.screen().Text();
  EXPECT_FALSE(h.line().IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, LostLineTest,
    ::testing::Values(LostLineCase{"receive", ErrorPolicy::ReceiveErrorHandler, 2, 3, 1},
                      LostLineCase{"send", ErrorPolicy::SendErrorHandler, 14, 15, 5},
                      LostLineCase{"fatal_stop", ErrorPolicy::NoHandler, 2, 3, 1}),
    [](const ::testing::TestParamInfo<LostLineCase>& param) {
      return std::string(param.param.name);
    });

// With line recovery on, a lost line reaches no handler under any policy: it ends what
// runs with LineLost, so that the program can wait for the line; a 57 of a line that is
// still there goes to the handler as before.
TEST(LostLine, WithRecoveryOnALostLineEndsWhatRunsUnderEveryPolicy) {
  for (const ErrorPolicy policy : {ErrorPolicy::IgnoreAndContinue, ErrorPolicy::ReceiveErrorHandler,
                                   ErrorPolicy::ReceiveFileErrorHandler,
                                   ErrorPolicy::SendErrorHandler, ErrorPolicy::NoHandler}) {
    ProgramHarness h;
    OpenLine(h);
    h.peer().HangUp();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (h.line().PendingReceiveError() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(h.line().PendingReceiveError(), err::kDeviceIo);
    h.errors().SetLineRecovery(true);
    h.errors().SetPolicy(policy);
    bool cleaned = false;
    h.errors().SetRemoteCleanup([&cleaned] { cleaned = true; });
    bool lost = false;
    const int status = h.RunHere([&](Program& p) {
      try {
        p.line.ReadBytes(1);
      } catch (const LineLost&) {
        lost = true;
      }
    });
    EXPECT_TRUE(lost) << static_cast<int>(policy);
    EXPECT_EQ(status, -1) << "nothing ended the program";
    EXPECT_FALSE(cleaned) << "nothing is sent on a lost line";
    EXPECT_EQ(h.screen().Text().find("Error"), std::string::npos) << h.screen().Text();
  }
}

TEST(LostLine, WithRecoveryOnALineStillThereStillReachesTheHandler) {
  ProgramHarness h;
  OpenLine(h);
  h.errors().SetLineRecovery(true);
  h.errors().SetPolicy(ErrorPolicy::ReceiveErrorHandler);
  h.screen().PushKey("k");
  EXPECT_EQ(h.RunHere([](Program& p) { p.errors.Raise(err::kDeviceIo, Place::kReadBytes); }), 1);
  EXPECT_NE(h.screen().Text().find("Error  57  occurred"), std::string::npos) << h.screen().Text();
}

TEST(LostLine, ALineThatFailsWithoutAHangUpIsNotCalledLost) {
  // An overrun or a framing error is 57 too, on a line that is still there.
  ProgramHarness h;
  OpenLine(h);
  h.errors().SetPolicy(ErrorPolicy::ReceiveErrorHandler);
  h.screen().PushKey("k");
  EXPECT_EQ(h.RunHere([](Program& p) { p.errors.Raise(err::kDeviceIo, Place::kReadBytes); }), 1);
  EXPECT_FALSE(h.line().LineLost());
  EXPECT_EQ(h.screen().Text().find("lost"), std::string::npos) << h.screen().Text();
}

}  // namespace
}  // namespace vni
