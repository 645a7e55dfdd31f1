// The transfer check: Cksum against this machine's own cksum for the corpus and for edge
// cases, fed in every way a stream can split; the reading of the server's terminal output
// back into the file's bytes; the parsing of cksum's reply line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "link/checksum.h"
#include "support/host_tools.h"

namespace vni {
namespace {

namespace fs = std::filesystem;

using test::CommandLines;
using test::ReadFile;
using test::ShellQuoted;
using test::WriteFile;

// What this machine's cksum prints for a file, read with ParseCksumLine.
CksumReply MachineCksum(const fs::path& path) {
  const auto lines = CommandLines("cksum < " + ShellQuoted(path));
  EXPECT_EQ(lines.size(), 1u);
  const auto reply = lines.empty() ? std::nullopt : ParseCksumLine(lines[0]);
  EXPECT_TRUE(reply) << (lines.empty() ? "no output" : lines[0]);
  return reply.value_or(CksumReply{});
}

CksumReply Ours(std::string_view bytes) {
  Cksum sum;
  sum.Update(bytes);
  return {sum.Value(), sum.Size()};
}

class CksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vni_cksum_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  CksumReply MachineCksumOf(std::string_view bytes) {
    WriteFile(dir_ / "data", bytes);
    return MachineCksum(dir_ / "data");
  }
  fs::path dir_;
};

TEST_F(CksumTest, CorpusMatchesMachineCksumWholeAndInUnevenPieces) {
  const fs::path corpus = VNI_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus << ": not checked";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string bytes = ReadFile(entry.path());
    const CksumReply machine = MachineCksum(entry.path());
    EXPECT_EQ(Ours(bytes), machine) << entry.path();
    // Pieces of 1, 2, ... 97 bytes, as a receive queue hands them over.
    Cksum sum;
    size_t at = 0;
    for (size_t n = 1; at < bytes.size(); n = n % 97 + 1) {
      sum.Update(std::string_view(bytes).substr(at, n));
      at += n;
    }
    EXPECT_EQ((CksumReply{sum.Value(), sum.Size()}), machine) << entry.path() << " in pieces";
  }
  EXPECT_GT(files, 0);
}

TEST_F(CksumTest, EdgeCasesMatchMachineCksum) {
  // The empty file is the one answer known by heart: cksum prints it for /dev/null.
  EXPECT_EQ(Ours(""), (CksumReply{4294967295u, 0}));
  EXPECT_EQ(MachineCksumOf(""), (CksumReply{4294967295u, 0}));
  EXPECT_EQ(Ours("a"), MachineCksumOf("a"));
  EXPECT_EQ(Ours("123456789"), MachineCksumOf("123456789"));

  // 1 MB of text: the byte count takes three bytes of the length suffix.
  std::mt19937 random(13);
  std::string text;
  while (text.size() < (1u << 20)) {
    const auto c = random() % 40;
    text += c == 0 ? '\n' : c == 1 ? '\r' : static_cast<char>(' ' + random() % 95);
  }
  EXPECT_EQ(Ours(text), MachineCksumOf(text));
}

TEST_F(CksumTest, EachSingleByteValueMatchesMachineCksum) {
  // One cksum run over 256 files prints "CRC SIZE NAME" for each.
  std::string names;
  for (int b = 0; b < 256; ++b) {
    const std::string name = "b" + std::to_string(b);
    WriteFile(dir_ / name, std::string(1, static_cast<char>(b)));
    names += " " + name;
  }
  const auto lines = CommandLines("cd " + ShellQuoted(dir_) + " && cksum" + names);
  ASSERT_EQ(lines.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const std::string& line = lines[static_cast<size_t>(b)];
    EXPECT_NE(line.find(" b" + std::to_string(b) + "\n"), std::string::npos) << line;
    EXPECT_EQ(ParseCksumLine(line), Ours(std::string(1, static_cast<char>(b)))) << line;
  }
}

TEST(Cksum, AnySplitAndValueOnTheWayGiveTheSameValue) {
  using namespace std::string_literals;
  const std::string input = "G01 X1.5 Y-2\r\n\0\xff%\nM30\n"s;
  const CksumReply whole = Ours(input);
  for (size_t i = 0; i <= input.size(); ++i) {
    for (size_t j = i; j <= input.size(); ++j) {
      Cksum sum;
      sum.Update(input.substr(0, i));
      (void)sum.Value();  // asking on the way must not disturb what follows
      sum.Update(input.substr(i, j - i));
      (void)sum.Value();
      sum.Update(input.substr(j));
      EXPECT_EQ((CksumReply{sum.Value(), sum.Size()}), whole) << i << "," << j;
      EXPECT_EQ(sum.Value(), whole.crc) << "Value twice";
    }
  }
}

// ---- ServerFormReader ----

std::string ReadBack(const std::vector<std::string_view>& pieces) {
  ServerFormReader reader;
  std::string out;
  for (auto piece : pieces) reader.Feed(piece, out);
  reader.Finish(out);
  return out;
}

TEST(ServerFormReader, CaseTableInEveryTwoAndThreePieceSplit) {
  using namespace std::string_literals;
  const struct {
    std::string wire, file;
  } cases[] = {
      {"", ""},
      {"G0\r\n", "G0\n"},
      {"\r\n\r\n", "\n\n"},
      {"\r", "\r"},      // a lone CR at the end stays
      {"a\rb", "a\rb"},  // and one inside
      {"\r\r", "\r\r"},
      {"\r\r\n", "\r\n"},  // the file's own CR LF
      {"\r\r\r\n\r", "\r\r\n\r"},
      {"\n", "\n"},  // the terminal never sends it, but it stays
      {"\n\r", "\n\r"},
      {"x\r\ny\rz\r\r\n"s, "x\ny\rz\r\n"s},
      {"\0\r\xff\r\n\0"s, "\0\r\xff\n\0"s},
  };
  for (const auto& c : cases) {
    const std::string_view wire = c.wire;
    EXPECT_EQ(ReadBack({wire}), c.file) << testing::PrintToString(c.wire);
    for (size_t i = 0; i <= wire.size(); ++i) {
      for (size_t j = i; j <= wire.size(); ++j) {
        EXPECT_EQ(ReadBack({wire.substr(0, i), wire.substr(i, j - i), wire.substr(j)}), c.file)
            << testing::PrintToString(c.wire) << " split at " << i << "," << j;
      }
    }
  }
}

TEST(ServerFormReader, HoldsATrailingCrUntilTheNextByteOrFinish) {
  ServerFormReader reader;
  std::string out;
  reader.Feed("ab\r", out);
  EXPECT_EQ(out, "ab");
  EXPECT_TRUE(reader.Holding());
  reader.Feed("", out);
  EXPECT_EQ(out, "ab");
  reader.Feed("\n", out);
  EXPECT_EQ(out, "ab\n");
  EXPECT_FALSE(reader.Holding());
  reader.Feed("\r", out);
  reader.Finish(out);
  EXPECT_EQ(out, "ab\n\r");
  EXPECT_FALSE(reader.Holding());
  // After Finish the reader starts anew: no CR is carried into the next stream.
  reader.Feed("\n", out);
  EXPECT_EQ(out, "ab\n\r\n");
}

TEST(ServerFormReader, UndoesTheTerminalsLfToCrLfForEveryShortFile) {
  // Every file of up to 8 bytes made of 'a', CR and LF: the terminal's output read back,
  // whole and byte by byte, is the file.
  const char alphabet[] = {'a', '\r', '\n'};
  for (int length = 0; length <= 8; ++length) {
    int count = 1;
    for (int i = 0; i < length; ++i) count *= 3;
    for (int n = 0; n < count; ++n) {
      std::string file;
      for (int i = 0, k = n; i < length; ++i, k /= 3) file += alphabet[k % 3];
      std::string wire;
      for (char c : file) wire += c == '\n' ? std::string("\r\n") : std::string(1, c);
      ASSERT_EQ(ReadBack({wire}), file) << testing::PrintToString(file);
      ServerFormReader reader;
      std::string out;
      for (char c : wire) reader.Feed(std::string_view(&c, 1), out);
      reader.Finish(out);
      ASSERT_EQ(out, file) << testing::PrintToString(file) << " byte by byte";
    }
  }
}

// ---- ParseCksumLine ----

TEST(ParseCksumLine, CaseTable) {
  const struct {
    std::string_view line;
    std::optional<CksumReply> reply;
  } cases[] = {
      {"4294967295 0", CksumReply{4294967295u, 0}},
      {"1234567 1033", CksumReply{1234567, 1033}},
      {"1234567 1033 -", CksumReply{1234567, 1033}},
      {"1234567 1033 filename", CksumReply{1234567, 1033}},
      {"1234567 1033 a name with  blanks", CksumReply{1234567, 1033}},
      {"0 0", CksumReply{0, 0}},
      {"1234567 1033\r\n", CksumReply{1234567, 1033}},  // as the terminal ends it
      {"1234567 1033\r", CksumReply{1234567, 1033}},
      {"1234567 1033\n", CksumReply{1234567, 1033}},
      {"1 18446744073709551615", CksumReply{1, 18446744073709551615u}},
      // Not a reply of cksum.
      {"", std::nullopt},
      {" ", std::nullopt},
      {"1234567", std::nullopt},
      {"1234567 ", std::nullopt},
      {"1234567 1033 ", std::nullopt},
      {" 1234567 1033", std::nullopt},
      {"1234567  1033", std::nullopt},
      {"1234567\t1033", std::nullopt},
      {"1234567 1033\t-", std::nullopt},
      {"1234567 1033x", std::nullopt},
      {"1234567 -1033", std::nullopt},
      {"+1234567 1033", std::nullopt},
      {"-1 0", std::nullopt},
      {"0x12 3", std::nullopt},
      {"01234567 1033", std::nullopt},
      {"1234567 01033", std::nullopt},
      {"4294967296 0", std::nullopt},  // above 32 bits
      {"99999999999999999999 0", std::nullopt},
      {"1 18446744073709551616", std::nullopt},  // above 64 bits
      {"12a4 5", std::nullopt},
      {"1234567 1033\r\r\n", std::nullopt},
      {"bash: cksum: command not found", std::nullopt},
      {"cksum: x: No such file or directory", std::nullopt},
      {"pi@raspberrypi:/share $ ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCksumLine(c.line), c.reply) << testing::PrintToString(std::string(c.line));
  }
}

}  // namespace
}  // namespace vni
