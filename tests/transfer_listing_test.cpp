// The listing: its one command on a scripted pty line answered as the server's reader
// answers (the output of ls recorded by fixtures/receive_record_bash.py), the names in
// finames.txt byte for byte, the grid on the screen, where the capture ends, the names of
// every shape through the simulated server's real bash, and the lookup of a typed name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/cp437.h"
#include "shell/menu.h"
#include "support/framed_shell.h"
#include "support/program_harness.h"
#include "support/simulated_server.h"
#include "transfer/listing.h"

namespace vni {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VNI_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command of the listing for `dir` (the reader's step vl), and the token line that it
// prints once it could enter the directory.
std::string ListingBody(const std::string& dir = "/share") {
  return ListStep(dir);
}
const std::string kNamesLine = "\x1eL\r\n";

// finames.txt as it must be: every entry followed by CR LF.
std::string ListingBytes(const std::vector<std::string>& names) {
  std::string bytes;
  for (const auto& n : names) bytes += n + "\r\n";
  return bytes;
}

// The entries of finames.txt.
std::vector<std::string> Entries(const std::string& listing) {
  std::vector<std::string> entries;
  size_t begin = 0;
  for (size_t at; (at = listing.find("\r\n", begin)) != std::string::npos; begin = at + 2) {
    entries.push_back(listing.substr(begin, at - begin));
  }
  return entries;
}

// The output of "ls -1" in a recorded reply of the real bash, as it crosses the line.
std::string LsOutput(const std::string& fixture) {
  std::string reply = Fixture(fixture);
  const std::string paste_off = "\x1b[?2004l\r\r\n";
  if (reply.rfind(paste_off, 0) == 0) reply.erase(0, paste_off.size());
  const size_t prompt = reply.find("\x1b[?2004h");
  if (prompt != std::string::npos) reply.erase(prompt);
  return reply;
}

// The screen row of a grid with `names` in its cells, starting at column 2, 13 apart.
std::string GridRow(const std::vector<std::string>& names) {
  std::string row(kColumns, ' ');
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t column = 1 + 13 * i;
    // A name longer than its cell (13 columns, the fifth up to column 80) is cut there,
    // its last column a '»'.
    const size_t room = i + 1 < 5 ? 13 : kColumns - column;
    std::string name = names[i];
    if (name.size() > room) name = name.substr(0, room - 1) + '\xAF';
    row.replace(column, name.size(), name);
  }
  return row;
}

// A test name from a case's description.
template <typename Info>
std::string CaseName(const Info& param_info) {
  std::string name;
  for (char ch : std::string(param_info.param.what)) {
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
}

class ListingTest : public ::testing::Test {
 protected:
  // Runs FetchListing on the program thread; the listing command is answered with
  // `ls_wire` (what ls puts on the line) after the token line, and `before` comes first.
  void Run(const std::string& ls_wire, const std::string& before = "") {
    test::ServeFramed(h.peer(),
                      [ls_wire](const std::string& body) -> std::optional<test::BodyReply> {
                        if (body == ListingBody())
                          return test::BodyReply{kNamesLine + ls_wire, 0, true};
                        if (body == ":") return test::BodyReply{};
                        return std::nullopt;
                      });
    if (!before.empty()) h.peer().Send(before);
    StartListing();
  }
  void StartListing() {
    started_ = Clock::now();
    h.Start([this](Program& p) {
      p.line.OpenLine(p.settings.PortSpec);
      whole_ = FetchListing(p);
    });
  }
  void Finish(std::chrono::seconds timeout = 30s) {
    ASSERT_TRUE(h.Join(timeout));
    elapsed_ = Clock::now() - started_;
    EXPECT_EQ(h.status(), -1);
  }
  // A listing that did not end: it says why on row 1 and on the menu, and nothing of it
  // stays, neither on the screen nor in finames.txt.
  void ExpectNothingKept(const std::string& why) {
    EXPECT_FALSE(whole_);
    EXPECT_EQ(h.screen().RowTrimmed(1), "The listing of /share did not end: " + why + ".");
    EXPECT_EQ(h.screen().RowTrimmed(2), "None of it is kept. Try again from the menu.");
    for (int row = 3; row <= 25; ++row) EXPECT_EQ(h.screen().RowTrimmed(row), "") << row;
    EXPECT_EQ(h.program().last.text, "listing of /share did not end: " + why);
    EXPECT_EQ(Listing(), "");
  }
  std::string Listing() { return ReadFile(h.WorkDir() / "finames.txt"); }
  // The listing sends its one command and nothing else: no "stty", no "cd ~".
  void ExpectOnlyTheListingCommand() {
    const std::string sent = h.peer().Transcript();
    EXPECT_EQ(test::SentBodies(sent), std::vector<std::string>{ListingBody()}) << sent;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), '\r'), 1) << sent;
  }

  test::ProgramHarness h;
  Clock::time_point started_;
  Clock::duration elapsed_{};
  bool whole_ = false;
};

// What ls puts on the line after the token line, and the entries it must give.
struct ReplyCase {
  const char* what;
  std::string output;
  std::vector<std::string> names;
  std::vector<std::string> shown = {};  // the names on the screen, when not the names
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.what;
}

class ListingReplyTest : public ListingTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ListingReplyTest, EntriesInFileAndGrid) {
  const ReplyCase& c = GetParam();
  Run(c.output);
  Finish();
  EXPECT_EQ(Listing(), ListingBytes(c.names));
  const std::vector<std::string>& shown = c.shown.empty() ? c.names : c.shown;
  std::vector<std::string> first_row(shown.begin(),
                                     shown.begin() + std::min<size_t>(5, shown.size()));
  EXPECT_EQ(h.screen().Row(1), GridRow(first_row));
  EXPECT_TRUE(whole_);
  ExpectOnlyTheListingCommand();
  // It ended at the end token, not after the listing's quiet time of 30 s.
  EXPECT_LT(elapsed_, 15s);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ListingReplyTest,
    ::testing::Values(
        ReplyCase{"plain", "O1000.NC\r\nPART1.NC\r\n", {"O1000.NC", "PART1.NC"}},
        ReplyCase{"names holding ls",
                  "bolts.nc\r\ndrills.nc\r\ntools.ngc\r\n",
                  {"bolts.nc", "drills.nc", "tools.ngc"}},
        // Between the tokens every line is a name, also one that reads like the shell's.
        ReplyCase{"names that read like the shell's text are names",
                  "ls -1\r\nA\r\nx$ y\r\nfoo?2004lbar\r\npi@raspberrypi:~ $ \r\n",
                  {"ls -1", "A", "x$ y", "foo?2004lbar", "pi@raspberrypi:~ $ "}},
        ReplyCase{"blanks kept inside and at the ends, as an ls that does not quote writes them",
                  "  my prog.nc \r\nA  B\r\n",
                  {"  my prog.nc ", "A  B"}},
        ReplyCase{"a blank at an end of a name ls quoted is kept",
                  "' prog.nc'\r\n'prog.nc '\r\n",
                  {" prog.nc", "prog.nc "}},
        ReplyCase{"lone CR line ends", "A.NC\rB.NC\rC.NC\r", {"A.NC", "B.NC", "C.NC"}},
        ReplyCase{"lone LF line ends", "A.NC\nB.NC\nC.NC\n", {"A.NC", "B.NC", "C.NC"}},
        ReplyCase{"mixed line ends", "A\r\nB\nC\rD\n\rE\r\n", {"A", "B", "C", "D", "E"}},
        ReplyCase{"no empty entries", "\r\n\r\n\nA\r\n   \r\n\rB\r\n", {"A", "   ", "B"}},
        ReplyCase{"control characters dropped",
                  "A\x07"
                  "B.NC\r\n\tC.NC\r\n",
                  {"AB.NC", "C.NC"}},
        ReplyCase{"colours of an ls alias dropped",
                  "\x1b[0m\x1b[01;34madir\x1b[0m\r\n\x1b[01;32mrun.nc\x1b[0m\r\n",
                  {"adir", "run.nc"}},
        // The server's UTF-8 is kept in the file and shown in code page 437 glyphs.
        ReplyCase{"UTF-8 names kept as written and shown in their glyphs",
                  "\xc2\xb5srv.nc\r\n\xe2\x94\x94\xc2\xb0.nc\r\n\xe2\x82\xac"
                  "5.nc\r\n",
                  {"\xc2\xb5srv.nc", "\xe2\x94\x94\xc2\xb0.nc",
                   "\xe2\x82\xac"
                   "5.nc"},
                  {"\xe6srv.nc", "\xc0\xf8.nc", "?5.nc"}},
        ReplyCase{"8-bit names byte for byte",
                  "\x8e\x99\xe9.NC\r\n\xff\r\n",
                  {"\x8e\x99\xe9.NC", "\xff"}},
        ReplyCase{"names ls quotes on a terminal are recorded as they are on the server",
                  "'PROG 3.NC'\r\n\"it's.nc\"\r\n'a'\\''b c'\r\n'$x'\r\n'semi;x'\r\n"
                  "'\xc3\xa9 1.nc'\r\n",
                  {"PROG 3.NC", "it's.nc", "a'b c", "$x", "semi;x", "\xc3\xa9 1.nc"}},
        ReplyCase{"quoted forms that are no name of a plain file stay as written",
                  "'tab'$'\\t''x'\r\n'open\r\nback\\slash\r\n",
                  {"'tab'$'\\t''x'", "'open", "back\\slash"}},
        ReplyCase{"a last line without its end is no name", "A\r\nB", {"A"}},
        ReplyCase{"empty listing", "", {}}),
    CaseName<::testing::TestParamInfo<ReplyCase>>);

TEST_F(ListingTest, RecordedBashReplyListsEveryName) {
  Run(LsOutput("listing_ls_reply.bin"));
  Finish();
  // ls on a terminal quotes a name with a blank; the entry is the name itself.
  const std::vector<std::string> names = {"O1000.NC",   "PART1.NC", "adir",       "bolts.nc",
                                          "drills.nc",  "empty.nc", "g20sub.ngc", "lathe_pawn.ngc",
                                          "my prog.nc", "steve.ngc"};
  EXPECT_EQ(Listing(), ListingBytes(names));
  EXPECT_EQ(h.screen().Row(1), GridRow({names.begin(), names.begin() + 5}));
  EXPECT_EQ(h.screen().Row(2), GridRow({names.begin() + 5, names.end()}));
  for (int row = 3; row <= 25; ++row) EXPECT_EQ(h.screen().RowTrimmed(row), "") << row;
  ExpectOnlyTheListingCommand();
}

TEST_F(ListingTest, AnEarlierCommandsLateReplyIsNotTakenForTheListing) {
  // A slow command before answers only now: its tokens, its names and its prompt come
  // first on the line.
  h.program().shell.next_frame = 8;
  Run("O1000.NC\r\nPART1.NC\r\n", test::FramedWire(7, kNamesLine + "STALE.NC\r\n"));
  Finish();
  EXPECT_EQ(Listing(), "O1000.NC\r\nPART1.NC\r\n");
}

TEST_F(ListingTest, ListingIsMadeAnew) {
  {
    std::ofstream old(h.WorkDir() / "finames.txt", std::ios::binary);
    old << "OLD1.NC\r\nOLD2.NC\r\nOLD3.NC\r\n";
  }
  Run("NEW.NC\r\n");
  Finish();
  EXPECT_EQ(Listing(), "NEW.NC\r\n");
}

TEST_F(ListingTest, ManyNamesPacedAt9600AreAllListedAndTheLastCellCountsTheRest) {
  std::vector<std::string> names;
  std::string output;
  for (int i = 1; i <= 300; ++i) {
    names.push_back("O" + std::to_string(1000 + i) + ".NC");
    output += names.back() + "\r\n";
  }
  h.peer().SetBaud(9600);
  Run(output);
  Finish();
  EXPECT_EQ(Listing(), ListingBytes(names));
  // 22 rows of 5 cells; the 110th cell says how many names are not shown.
  for (int row = 1; row <= 21; ++row) {
    EXPECT_EQ(h.screen().Row(row),
              GridRow({names.begin() + (row - 1) * 5, names.begin() + row * 5}))
        << row;
  }
  EXPECT_EQ(h.screen().Row(22),
            GridRow({names[105], names[106], names[107], names[108], "+191 more"}));
  EXPECT_EQ(h.screen().RowTrimmed(23), "");
  EXPECT_EQ(h.screen().RowTrimmed(24), "");
  ExpectOnlyTheListingCommand();
}

TEST_F(ListingTest, ExactlyAFullGridShowsEveryName) {
  std::vector<std::string> names;
  std::string output;
  for (int i = 1; i <= 110; ++i) {
    names.push_back("P" + std::to_string(i));
    output += names.back() + "\r\n";
  }
  Run(output);
  Finish();
  EXPECT_EQ(h.screen().Row(22), GridRow({"P106", "P107", "P108", "P109", "P110"}));
}

TEST_F(ListingTest, LongNamesAreCutToTheirCellsAndNeverScroll) {
  const std::string long_name(100, 'L');
  // Five long names: each is cut at the next cell, the last at column 80, with a mark.
  std::string output;
  for (int i = 0; i < 5; ++i) output += long_name + "\r\n";
  for (int i = 0; i < 106; ++i) output += "N\r\n";
  output += long_name + "\r\n";  // the 112th name: the count replaces a long tail
  Run(output);
  Finish();
  const std::string cut = std::string(12, 'L') + '\xAF';
  EXPECT_EQ(h.screen().Row(1), " " + cut + cut + cut + cut + std::string(26, 'L') + '\xAF');
  EXPECT_EQ(h.screen().Row(2), GridRow({"N", "N", "N", "N", "N"}));
  EXPECT_EQ(h.screen().Row(22), GridRow({"N", "N", "N", "N", "+3 more"}));
  EXPECT_EQ(h.screen().RowTrimmed(23), "");
  EXPECT_EQ(Listing().size(), 6 * (long_name.size() + 2) + 106 * 3);
}

TEST_F(ListingTest, ADirectoryThatCannotBeEnteredIsNamedWithTheServersWords) {
  test::ServeFramed(h.peer(), [](const std::string& body) -> std::optional<test::BodyReply> {
    if (body == ListingBody()) {
      return test::BodyReply{"bash: line 1: cd: /share: No such file or directory\n", 1};
    }
    return std::nullopt;
  });
  h.Start([](Program& p) {
    p.line.OpenLine(p.settings.PortSpec);
    FetchListing(p);
  });
  Finish();
  EXPECT_EQ(Listing(), "");
  // The server's words, cut at the row's end.
  EXPECT_EQ(h.screen().RowTrimmed(1),
            "The server cannot list /share: bash: line 1: cd: /share: No such file or direct");
  for (int row = 2; row <= 25; ++row) EXPECT_EQ(h.screen().RowTrimmed(row), "") << row;
}

TEST_F(ListingTest, APauseLongerThanTheOldQuietTimeIsWaitedOutWithANotice) {
  // The reply stops after two names and goes on only once the notice has counted six
  // seconds of quiet: more than the 5 s that used to end a command.
  std::vector<std::string> names;
  std::string output;
  for (int i = 1; i <= 12; ++i) {
    names.push_back("O" + std::to_string(1000 + i) + ".NC");
    output += names.back() + "\r\n";
  }
  const std::string reply = test::FramedWire(1, kNamesLine + output);
  const size_t pause_at = reply.find("O1003.NC");
  h.peer().On(GuardedLine(1, ListingBody(), SumKind::kCksum), reply.substr(0, pause_at));
  StartListing();
  ASSERT_TRUE(h.screen().WaitForText(
      "The server is quiet (6 s): waiting up to 30 s. Any key stops the listing.", 20s))
      << h.screen().Text();
  EXPECT_EQ(h.screen().Row(1), GridRow({"O1001.NC", "O1002.NC"}));
  h.peer().Send(reply.substr(pause_at));
  Finish();
  EXPECT_TRUE(whole_);
  EXPECT_EQ(Listing(), ListingBytes(names));
  EXPECT_EQ(h.screen().Row(3), GridRow({names[10], names[11]}));
  EXPECT_EQ(h.screen().RowTrimmed(23), "");  // the notice goes with the quiet
  ExpectOnlyTheListingCommand();
}

TEST_F(ListingTest, ASilentServerIsWaitedForThirtySecondsThenNothingIsKept) {
  // The shell is back once the command was interrupted.
  test::ServeFramed(h.peer(), [](const std::string&) { return std::nullopt; });
  {
    std::ofstream old(h.WorkDir() / "finames.txt", std::ios::binary);
    old << "OLD1.NC\r\n";
  }
  StartListing();
  ASSERT_TRUE(h.screen().WaitForText("The server is quiet (3 s)", 20s)) << h.screen().Text();
  Finish(90s);
  EXPECT_GE(elapsed_, 30s);
  ExpectNothingKept("the server was quiet for 30 s");
  const std::string sent = h.peer().Transcript();
  EXPECT_NE(sent.find('\x03'), std::string::npos);
  EXPECT_EQ(test::SentBodies(sent), (std::vector<std::string>{ListingBody(), ":"}));
}

TEST_F(ListingTest, AKeyStopsTheListingNothingOfItIsKeptAndTheKeyIsConsumed) {
  std::string output;
  for (int i = 1; i <= 200; ++i) output += "O" + std::to_string(1000 + i) + ".NC\r\n";
  h.peer().SetBaud(600);  // 60 bytes a second: the whole reply would take 40 s
  Run(output);
  ASSERT_TRUE(h.screen().WaitForText("O1003.NC", 20s));
  h.screen().PushKey("x");
  Finish(20s);
  EXPECT_LT(elapsed_, 20s);
  ExpectNothingKept("a key stopped it");
  EXPECT_FALSE(h.console().KeyWaiting());  // the key is gone
  // The server's ls is interrupted and the shell confirmed back at its prompt.
  const std::string sent = h.peer().Transcript();
  EXPECT_NE(sent.find('\x03'), std::string::npos);
  const std::vector<std::string> bodies = test::SentBodies(sent);
  ASSERT_GE(bodies.size(), 2u) << sent;
  EXPECT_EQ(bodies[0], ListingBody());
  EXPECT_EQ(bodies[1], ":");
}

TEST_F(ListingTest, AReplyWhoseEndArrivesDamagedKeepsNothing) {
  // The end token does not check out: the names before it need not be all there are.
  std::string reply = test::FramedWire(1, kNamesLine + "A.NC\r\nB.NC\r\n");
  reply.replace(reply.rfind(':') + 1, std::string::npos, "999\r\n");
  h.peer().On(GuardedLine(1, ListingBody(), SumKind::kCksum), reply);
  StartListing();
  Finish();
  ExpectNothingKept("its reply did not arrive whole");
}

// ---- against the real bash ----

TEST(RealShellListing, NamesOfEveryShapeComeBackAsTheyAreAndHiddenOnesStayHidden) {
  test::ProgramHarness h;
  test::SimulatedServer server;
  ASSERT_TRUE(server.Ready()) << "the simulated server did not start: " << server.Messages();
  server.UseAsCom1();
  std::vector<std::string> names = {
      "O1000.NC", "my prog.nc", "it's.nc", " lead.nc",    "trail.nc ",      "$x.nc",
      "ls",       "x$ y",       "a\"b",    "back\\slash", "caf\xc3\xa9.nc", "semi;colon"};
  for (const auto& name : names) test::SimulatedServer::Write(server.Share() / name, "M30\n");
  // A send's temporary file is not listed.
  test::SimulatedServer::Write(server.Share() / ".O1000.NC.vni-new", "M30\n");
  EXPECT_EQ(h.RunHere([](Program& p) {
    StartUp(p);
    FetchListing(p);
  }),
            -1);
  std::vector<std::string> entries = Entries(ReadFile(h.WorkDir() / "finames.txt"));
  std::sort(entries.begin(), entries.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(entries, names);
  // Every entry is found again by the name typed in another letter case.
  for (const auto& name : names) {
    std::optional<std::string> found;
    h.RunHere([&](Program& p) { found = FindInListing(p, UpperCase(Utf8ToCp437Text(name))); });
    EXPECT_EQ(found, name);
  }
}

TEST(RealShellListing, ADirectoryThatIsNotThereIsNamedWithTheServersWords) {
  test::ProgramHarness h;
  test::SimulatedServer server;
  ASSERT_TRUE(server.Ready()) << "the simulated server did not start: " << server.Messages();
  server.UseAsCom1();
  h.program().settings.RemoteDir = "usb/PROGRAMS";
  EXPECT_EQ(h.RunHere([](Program& p) {
    StartUp(p);
    FetchListing(p);
  }),
            -1);
  const std::string row = h.screen().RowTrimmed(1);
  const std::string prefix = "The server cannot list usb/PROGRAMS: ";
  ASSERT_EQ(row.rfind(prefix, 0), 0u) << row;
  // The reader's sh says why in its own words ("can't cd to" in dash, "No such file" in
  // bash), naming the directory.
  const std::string words = row.substr(prefix.size());
  EXPECT_NE(words.find("cd"), std::string::npos) << row;
  EXPECT_NE(words.find("usb/PROGRAMS"), std::string::npos) << row;
  EXPECT_EQ(ReadFile(h.WorkDir() / "finames.txt"), "");
}

// ---- FindInListing ----

struct LookupCase {
  const char* what;
  std::string listing;  // finames.txt bytes
  std::string typed;
  std::optional<std::string> found;
};

void PrintTo(const LookupCase& c, std::ostream* os) {
  *os << c.what;
}

class LookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, FindsTheEntryAsWritten) {
  const LookupCase& c = GetParam();
  test::ProgramHarness h;
  {
    std::ofstream out(h.WorkDir() / "finames.txt", std::ios::binary);
    out << c.listing;
  }
  std::optional<std::string> result;
  h.RunHere([&](Program& p) { result = FindInListing(p, c.typed); });
  EXPECT_EQ(result, c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, LookupTest,
    ::testing::Values(
        LookupCase{"lower typed finds upper entry", "O1.NC\r\nPART1.NC\r\n", "part1.nc",
                   "PART1.NC"},
        LookupCase{"upper typed finds lower entry", "part1.nc\r\n", "PART1.NC", "part1.nc"},
        LookupCase{"mixed case", "Part1.Nc\r\n", "pART1.nC", "Part1.Nc"},
        LookupCase{"first of two entries differing in case wins", "Part1.nc\r\nPART1.NC\r\n",
                   "PART1.NC", "Part1.nc"},
        LookupCase{"code page 437 letters fold", "\x8e\x99\x9a\x90\xa5\x8f\x80.NC\r\n",
                   "\x84\x94\x81\x82\xa4\x86\x87.nc", "\x8e\x99\x9a\x90\xa5\x8f\x80.NC"},
        LookupCase{"folding goes to capitals only", "\x84.NC\r\n", "\x8e.NC", "\x84.NC"},
        LookupCase{"other 8-bit bytes are not folded", "\xe1.NC\r\n", "\xe0.NC", std::nullopt},
        LookupCase{"a blank in front never matches", "PART1.NC\r\n", " PART1.NC", std::nullopt},
        LookupCase{"a blank behind never matches", "PART1.NC\r\n", "PART1.NC ", std::nullopt},
        LookupCase{"an entry with a blank behind is not trimmed", "PART1.NC \r\n", "PART1.NC",
                   std::nullopt},
        LookupCase{"a prefix is not a match", "PART1.NC\r\n", "PART1", std::nullopt},
        LookupCase{"a longer name is not a match", "PART1\r\n", "PART1.NC", std::nullopt},
        LookupCase{"last entry without CR LF", "A\r\nB", "b", "B"},
        LookupCase{"empty listing", "", "A", std::nullopt},
        LookupCase{"a blank inside matches", "MY PROG.NC\r\n", "my prog.nc", "MY PROG.NC"},
        // The server's UTF-8 names are typed in the glyphs the screen shows for them.
        LookupCase{"a UTF-8 name by its glyphs", "O1.NC\r\n\xc2\xb5srv.nc\r\n", "\xe6SRV.NC",
                   "\xc2\xb5srv.nc"},
        LookupCase{"a UTF-8 accented letter folds", "caf\xc3\xa9.nc\r\n", "CAF\x90.NC",
                   "caf\xc3\xa9.nc"},
        LookupCase{"a character without a glyph is typed as shown",
                   "\xe2\x82\xac"
                   "5.nc\r\n",
                   "?5.NC",
                   "\xe2\x82\xac"
                   "5.nc"},
        LookupCase{"the UTF-8 bytes typed as glyphs are not the name", "\xc2\xb5srv.nc\r\n",
                   "\xc2\xb5srv.nc", std::nullopt},
        LookupCase{"of two names shown alike the first wins",
                   "\xc2\xb5"
                   "a\r\n\xe6"
                   "a\r\n",
                   "\xe6"
                   "A",
                   "\xc2\xb5"
                   "a"},
        LookupCase{"a UTF-8 name in a listing with LF line ends", "A\n\xc2\xb0.nc\n", "\xf8.NC",
                   "\xc2\xb0.nc"}),
    CaseName<::testing::TestParamInfo<LookupCase>>);

TEST(LookupWithoutListing, NotFoundAndTheFailureReported) {
  test::ProgramHarness h;
  std::optional<std::string> result = "unchanged";
  h.RunHere([&](Program& p) { result = FindInListing(p, "PART1.NC"); });
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(h.errors().LastError(), err::kFileNotFound);
  EXPECT_EQ(h.errors().LastPlace(), Place::kListingRead);
}

}  // namespace
}  // namespace vni
