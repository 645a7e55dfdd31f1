// The check of a transfer: the CRC computed while bytes stream, against the real cksum;
// the server's terminal output read back into the server file's bytes, however it is cut
// into reads; and the line cksum answers with.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/program_harness.h"
#include "transfer/checksum.h"

namespace vni {
namespace {

// What the real cksum prints for `bytes` on its standard input.
std::string RealCksum(const std::string& bytes) {
  // The bytes go through a file and not the command line, because a shell word cannot carry a NUL.
  // The directory goes away with `dir` on return, after cksum has finished reading.
  test::TempDir dir;
  const std::filesystem::path file = dir.path() / "data";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command opens the file.
  std::ofstream(file, std::ios::binary) << bytes;
  // Stays empty when the command cannot be started; the caller's ASSERT_FALSE on `expected` stops
  // the test then.
  std::string out;
  if (FILE* p = popen(("cksum < '" + file.string() + "'").c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  return out;
}

// Laid out as cksum prints for standard input, without a file name, so one string comparison
// checks both CRC and size.
std::string Printed(const Cksum& sum) {
  return std::to_string(sum.Value()) + " " + std::to_string(sum.Size()) + "\n";
}

TEST(CksumTest, GivesWhatTheRealCksumPrintsForStreamsOfEveryShape) {
  // The NUL is built by count, since the literal "\0" would convert to an empty string.
  std::vector<std::string> inputs = {"", "a", "M30\n", std::string(1, '\0'), "%\r\nO1\r\nM30\r\n"};
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  inputs.push_back(every_byte);
  // Sizes around the bytes of the length that cksum adds.
  for (const size_t n : {255u, 256u, 257u, 65535u, 65536u, 65537u}) {
    // 255 fits in one length byte, 256 and 65535 take two, 65536 takes three. The factor 7 is odd,
    // so the pattern runs through all 256 byte values before it repeats.
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + 3) & 0xff));
    inputs.push_back(s);
  }
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    const std::string expected = RealCksum(input);
    ASSERT_FALSE(expected.empty());
    Cksum whole;
    whole.Update(input);
    EXPECT_EQ(Printed(whole), expected);
    // In pieces, with a look at the value between them.
    Cksum pieces;
    // 255 bytes go in as 97, 97 and 61. For the empty input the loop never runs, so a sum that was
    // never updated has to match too.
    for (size_t at = 0; at < input.size(); at += 97) {
      pieces.Update(std::string_view(input).substr(at, 97));
      (void)pieces.Value();
    }
    EXPECT_EQ(Printed(pieces), expected);
  }
}

struct FormCase {
  const char* what;
  std::string terminal;  // what the server's terminal showed
  std::string file;      // the bytes of the server's file
};

class ServerForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(ServerForm, GivesBackTheFilesBytesHoweverTheyAreCut) {
  const FormCase& c = GetParam();
  // Size 1 parts every CR from its LF; size 3 cuts "G0\r\nM30\r\n" into "G0\r", "\nM3" and
  // "0\r\n". The + 1 gives the empty case one pass, with Finish alone.
  for (size_t piece = 1; piece <= c.terminal.size() + 1; ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ServerFormReader reader;
    std::string out;
    for (size_t at = 0; at < c.terminal.size(); at += piece) {
      reader.Feed(std::string_view(c.terminal).substr(at, piece), out);
    }
    // Only here is it known that no LF follows a last CR, so "M30\r" must have its CR in `out`
    // after this call.
    reader.Finish(out);
    EXPECT_EQ(out, c.file);
    EXPECT_FALSE(reader.Holding());
  }
}

// Just one CR before an LF is dropped: "\r\r\r\n\r" gives "\r\r\n\r". The `what` strings become
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ServerForm,
    ::testing::Values(FormCase{"lf_lines", "G0\r\nM30\r\n", "G0\nM30\n"},
                      FormCase{"crlf_lines_of_the_file", "G0\r\r\nM30\r\r\n", "G0\r\nM30\r\n"},
                      FormCase{"lone_crs_stay", "G0\rG1\r", "G0\rG1\r"},
                      FormCase{"a_cr_at_the_end", "M30\r", "M30\r"},
                      FormCase{"crs_in_a_row", "\r\r\r\n\r", "\r\r\n\r"},
                      FormCase{"no_line_ends", "G0 X1", "G0 X1"}, FormCase{"nothing", "", ""}),
    [](const ::testing::TestParamInfo<FormCase>& p) { return std::string(p.param.what); });

struct LineCase {
  const char* what;
  std::string line;
  // nullopt means that the line must be refused.
  std::optional<CksumReply> reply;
};

class CksumLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(CksumLine, IsReadOnlyInTheFormCksumPrints) {
  EXPECT_EQ(ParseCksumLine(GetParam().line), GetParam().reply);
}

// 4294967295 is the largest 32-bit value, so one more is refused. A name may follow the size and
// is left out of the reply, but a blank with nothing after it is refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, CksumLine,
    ::testing::Values(LineCase{"from_standard_input", "4294967295 0", CksumReply{4294967295u, 0}},
                      LineCase{"with_its_line_end", "123 45\r\n", CksumReply{123, 45}},
                      LineCase{"with_a_name", "123 45 my prog.nc", CksumReply{123, 45}},
                      LineCase{"busybox_dash", "123 45 -", CksumReply{123, 45}},
                      LineCase{"crc_out_of_range", "4294967296 0", std::nullopt},
                      LineCase{"leading_zero", "0123 45", std::nullopt},
                      LineCase{"sign", "-1 45", std::nullopt},
                      LineCase{"two_blanks", "123  45", std::nullopt},
                      LineCase{"no_size", "123", std::nullopt},
                      LineCase{"words", "cksum: -: Is a directory", std::nullopt},
                      LineCase{"a_blank_and_nothing_after", "123 45 ", std::nullopt},
                      LineCase{"empty", "", std::nullopt}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace vni
