// The listing: "cd" and "ls -1" on a scripted pty line answered with the bytes a real bash
// sends (recorded by fixtures/receive_record_bash.py), the names in finames.txt byte for
// byte, the grid on the screen, where the capture ends, and the lookup of a typed name.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "support/program_harness.h"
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

// The real bash with echo off: the paste-off line, its CR LF, the output, the next prompt.
const std::string kPasteOffLine = "\x1b[?2004l\r\r\n";
const std::string kSharePrompt = "\x1b[?2004hpi@raspberrypi:/share $ ";
std::string LsReply(const std::string& output) {
  return kPasteOffLine + output + kSharePrompt;
}

// finames.txt as it must be: every entry followed by CR LF.
std::string ListingBytes(const std::vector<std::string>& names) {
  std::string bytes;
  for (const auto& n : names) bytes += n + "\r\n";
  return bytes;
}

// The screen row of a grid with `names` in its cells, starting at column 2, 13 apart.
std::string GridRow(const std::vector<std::string>& names) {
  std::string row(kColumns, ' ');
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t column = 1 + 13 * i;
    const std::string& name = names[i];
    row.replace(column, std::min(name.size(), kColumns - column),
                name.substr(0, kColumns - column));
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
  // Runs FetchListing on the program thread with "cd /share" and "ls -1" answered.
  void Run(const std::string& ls_reply,
           const std::string& cd_reply = Fixture("listing_cd_reply.bin")) {
    h.peer().On("cd /share", cd_reply);
    h.peer().On("ls -1", ls_reply);
    started_ = Clock::now();
    h.Start([](Program& p) {
      p.line.OpenLine(p.settings.PortSpec);
      FetchListing(p);
    });
  }
  void Finish() {
    ASSERT_TRUE(h.Join(30s));
    elapsed_ = Clock::now() - started_;
    EXPECT_EQ(h.status(), -1);
  }
  std::string Listing() { return ReadFile(h.WorkDir() / "finames.txt"); }
  // The commands the listing sends, in order, and nothing else.
  void ExpectCommandsSent() {
    const std::string all = "cd /share\rls -1\rstty -echo\rcd ~\r";
    EXPECT_TRUE(h.peer().WaitForSent(all, 5s));
    EXPECT_EQ(h.peer().Transcript(), all);
  }

  test::ProgramHarness h;
  Clock::time_point started_;
  Clock::duration elapsed_{};
};

// Reply bytes (after the paste-off line of "ls -1") and the entries they must give.
struct ReplyCase {
  const char* what;
  std::string output;
  std::vector<std::string> names;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.what;
}

class ListingReplyTest : public ListingTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ListingReplyTest, EntriesInFileAndGrid) {
  const ReplyCase& c = GetParam();
  Run(LsReply(c.output));
  Finish();
  EXPECT_EQ(Listing(), ListingBytes(c.names));
  std::vector<std::string> first_row(c.names.begin(),
                                     c.names.begin() + std::min<size_t>(5, c.names.size()));
  EXPECT_EQ(h.screen().Row(1), GridRow(first_row));
  ExpectCommandsSent();
  // It ended at the prompt of "ls -1", not after a quiet time.
  EXPECT_LT(elapsed_, 1500ms);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ListingReplyTest,
    ::testing::Values(
        ReplyCase{"plain", "O1000.NC\r\nPART1.NC\r\n", {"O1000.NC", "PART1.NC"}},
        ReplyCase{"names holding ls",
                  "bolts.nc\r\ndrills.nc\r\ntools.ngc\r\n",
                  {"bolts.nc", "drills.nc", "tools.ngc"}},
        ReplyCase{"blanks kept inside, trimmed at the ends",
                  "  my prog.nc \r\nA  B\r\n",
                  {"my prog.nc", "A  B"}},
        ReplyCase{"lone CR line ends", "A.NC\rB.NC\rC.NC\r", {"A.NC", "B.NC", "C.NC"}},
        ReplyCase{"lone LF line ends", "A.NC\nB.NC\nC.NC\n", {"A.NC", "B.NC", "C.NC"}},
        ReplyCase{"mixed line ends", "A\r\nB\nC\rD\n\rE\r\n", {"A", "B", "C", "D", "E"}},
        ReplyCase{"no empty entries", "\r\n\r\n\nA\r\n   \r\n\rB\r\n", {"A", "B"}},
        ReplyCase{"control characters dropped",
                  "A\x07"
                  "B.NC\r\n\tC\x1b.NC\r\n",
                  {"AB.NC", "C.NC"}},
        ReplyCase{"8-bit names byte for byte",
                  "\x8e\x99\xe9.NC\r\n\xff\r\n",
                  {"\x8e\x99\xe9.NC", "\xff"}},
        ReplyCase{"the command's echo and prompts dropped",
                  "ls -1\r\nA\r\nx$ y\r\nB\r\nfoo?2004lbar\r\n",
                  {"A", "B"}},
        ReplyCase{"names ls quotes on a terminal are recorded as they are on the server",
                  "'PROG 3.NC'\r\n\"it's.nc\"\r\n'a'\\''b c'\r\n'$x'\r\n'semi;x'\r\n"
                  "'\xc3\xa9 1.nc'\r\n",
                  {"PROG 3.NC", "it's.nc", "a'b c", "$x", "semi;x", "\xc3\xa9 1.nc"}},
        ReplyCase{"quoted forms that are no name of a plain file stay as written",
                  "'tab'$'\\t''x'\r\n'open\r\nback\\slash\r\n",
                  {"'tab'$'\\t''x'", "'open", "back\\slash"}},
        ReplyCase{"empty listing", "", {}}),
    CaseName<::testing::TestParamInfo<ReplyCase>>);

TEST_F(ListingTest, RealBashReplyListsEveryNameAndDropsTheShellsLines) {
  Run(Fixture("listing_ls_reply.bin"));
  Finish();
  // ls on a terminal quotes a name with a blank; the entry is the name itself.
  const std::vector<std::string> names = {
      "O1000.NC", "PART1.NC",   "adir",           "bolts.nc",   "drills.nc",
      "empty.nc", "g20sub.ngc", "lathe_pawn.ngc", "my prog.nc", "steve.ngc"};
  EXPECT_EQ(Listing(), ListingBytes(names));
  EXPECT_EQ(h.screen().Row(1), GridRow({names.begin(), names.begin() + 5}));
  EXPECT_EQ(h.screen().Row(2), GridRow({names.begin() + 5, names.end()}));
  for (int row = 3; row <= 25; ++row) EXPECT_EQ(h.screen().RowTrimmed(row), "") << row;
  ExpectCommandsSent();
}

TEST_F(ListingTest, ALatePromptOfAnEarlierCommandDoesNotEndTheListing) {
  // A slow "sudo mount" answers only after the line was reopened: its paste-off line and
  // prompt come first, then those of "cd", then the listing.
  const std::string late_mount = kPasteOffLine + "\x1b[?2004hpi@raspberrypi:~ $ ";
  Run(LsReply("O1000.NC\r\nPART1.NC\r\n"), late_mount + Fixture("listing_cd_reply.bin"));
  Finish();
  EXPECT_EQ(Listing(), "O1000.NC\r\nPART1.NC\r\n");
}

TEST_F(ListingTest, ListingIsMadeAnew) {
  {
    std::ofstream old(h.WorkDir() / "finames.txt", std::ios::binary);
    old << "OLD1.NC\r\nOLD2.NC\r\nOLD3.NC\r\n";
  }
  Run(LsReply("NEW.NC\r\n"));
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
  Run(LsReply(output));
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
  ExpectCommandsSent();
}

TEST_F(ListingTest, ExactlyAFullGridShowsEveryName) {
  std::vector<std::string> names;
  std::string output;
  for (int i = 1; i <= 110; ++i) {
    names.push_back("P" + std::to_string(i));
    output += names.back() + "\r\n";
  }
  Run(LsReply(output));
  Finish();
  EXPECT_EQ(h.screen().Row(22), GridRow({"P106", "P107", "P108", "P109", "P110"}));
}

TEST_F(ListingTest, LongNamesAreClippedAtTheRowsEndAndNeverScroll) {
  const std::string long_name(100, 'L');
  // Five long names: each runs into the next cell, the last is clipped at column 80.
  std::string output;
  for (int i = 0; i < 5; ++i) output += long_name + "\r\n";
  for (int i = 0; i < 106; ++i) output += "N\r\n";
  output += long_name + "\r\n";  // the 112th name: the count replaces a long tail
  Run(LsReply(output));
  Finish();
  std::string row1 = GridRow({"", "", "", "", ""});
  for (int cell = 0; cell < 5; ++cell) {
    const size_t column = 1 + 13 * cell;
    row1.replace(column, kColumns - column, std::string(kColumns - column, 'L'));
  }
  EXPECT_EQ(h.screen().Row(1), row1);
  EXPECT_EQ(h.screen().Row(2), GridRow({"N", "N", "N", "N", "N"}));
  EXPECT_EQ(h.screen().Row(22), GridRow({"N", "N", "N", "N", "+3 more"}));
  EXPECT_EQ(h.screen().RowTrimmed(23), "");
  EXPECT_EQ(Listing().size(), 6 * (long_name.size() + 2) + 106 * 3);
}

TEST_F(ListingTest, AReplyWithoutAPromptEndsAfterTheQuietTime) {
  // The last bytes never get a line end: they are not a name.
  Run(kPasteOffLine + "A.NC\r\nB.NC\r\nroot@host:~# ");
  Finish();
  EXPECT_EQ(Listing(), "A.NC\r\nB.NC\r\n");
  EXPECT_GE(elapsed_, 1500ms);  // the pauses (in timer ticks), then a second of quiet
  EXPECT_LT(elapsed_, 5s);
  ExpectCommandsSent();
}

TEST_F(ListingTest, NoReplyAtAllEndsAfterTheQuietTimeWithAnEmptyListing) {
  Run("", "");
  Finish();
  EXPECT_EQ(Listing(), "");
  EXPECT_GE(elapsed_, 1500ms);
  ExpectCommandsSent();
}

TEST_F(ListingTest, AKeyEndsTheCaptureEarlyKeepsTheNamesAndIsConsumed) {
  std::string output;
  for (int i = 1; i <= 200; ++i) output += "O" + std::to_string(1000 + i) + ".NC\r\n";
  h.peer().SetBaud(600);  // 60 bytes a second: the whole reply would take 40 s
  Run(LsReply(output));
  ASSERT_TRUE(h.screen().WaitForText("O1003.NC", 20s));
  h.screen().PushKey("x");
  ASSERT_TRUE(h.Join(10s));
  EXPECT_LT(Clock::now() - started_, 20s);
  const std::string listing = Listing();
  EXPECT_EQ(listing.substr(0, 30), "O1001.NC\r\nO1002.NC\r\nO1003.NC\r\n");
  EXPECT_LT(listing.size(), 60u);
  ASSERT_EQ(listing.size() % 10, 0u) << listing;  // whole entries only
  EXPECT_FALSE(h.console().KeyWaiting());         // the key is gone
  EXPECT_TRUE(h.peer().WaitForSent("stty -echo\rcd ~\r", 5s));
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
        LookupCase{"a blank inside matches", "MY PROG.NC\r\n", "my prog.nc", "MY PROG.NC"}),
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
