// Packed transfers: PackEncoder and PackDecoder against each other and against this
// machine's gzip, base64 and gunzip; a cut or changed stream never comes out as a complete
// program; memory stays flat for an output of a gigabyte.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/host_tools.h"
#include "transfer/pack.h"

namespace vni {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using test::CommandOutput;
using test::ReadFile;
using test::ShellQuoted;
using test::WriteFile;

constexpr PackFormat kFormats[] = {PackFormat::kGzip, PackFormat::kXz};

const char* FormatName(PackFormat format) {
  return format == PackFormat::kXz ? "xz" : "gzip";
}

std::string Encode(std::string_view plain, size_t piece = std::string::npos,
                   PackFormat format = PackFormat::kGzip) {
  PackEncoder encoder(format, plain.size());
  std::string text;
  for (size_t at = 0; at < plain.size(); at += piece) encoder.Feed(plain.substr(at, piece), text);
  encoder.Finish(text);
  return text;
}

struct Decoded {
  bool fed = true;        // every Feed returned true
  bool complete = false;  // and then Finish did
  std::string plain;
  std::string error;
};

Decoded Decode(std::string_view text, size_t piece = std::string::npos,
               PackFormat format = PackFormat::kGzip) {
  PackDecoder decoder(format);
  Decoded d;
  for (size_t at = 0; at < text.size() && d.fed; at += piece) {
    d.fed = decoder.Feed(text.substr(at, piece), d.plain);
  }
  d.complete = d.fed && decoder.Finish();
  d.error = decoder.Error();
  return d;
}

bool IsBase64Char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

// A CAM-style program: numbered moves with coordinates that wander, as a post-processor
// writes them for a 3D surface.
std::string CamProgram(size_t size) {
  std::mt19937 random(16);
  std::string program = "%\nO1000 (SURFACE)\nG90 G21 G17\nT1 M6\nS12000 M3\n";
  double x = 0, y = 0, z = -1;
  for (long n = 10; program.size() < size; n += 10) {
    x += static_cast<double>(random() % 2001) / 1000.0 - 1.0;
    y += static_cast<double>(random() % 201) / 1000.0;
    z = -1.0 - static_cast<double>(random() % 500) / 1000.0;
    char line[80];
    snprintf(line, sizeof line, "N%ld G1 X%.3f Y%.3f Z%.3f F%d\n", n, x, y, z,
             random() % 8 == 0 ? 800 : 1200);
    program += line;
  }
  program.resize(size);
  return program;
}

std::string AllByteValues() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

struct Case {
  const char* name;
  std::string plain;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "%"},
      {"LF lines", "G0 X1 Y2\nG1 Z-0.5 F100\nM30\n"},
      {"CR lines", "G0 X1 Y2\rG1 Z-0.5 F100\rM30\r"},
      {"CR LF lines", "G0 X1 Y2\r\nG1 Z-0.5 F100\r\nM30\r\n"},
      {"all byte values", AllByteValues()},
      {"1 MB CAM program", CamProgram(1 << 20)},
  };
  return cases;
}

// A short program whose encoded text is small enough to change at every byte.
const std::string kSmall = "%\nO0001\nG21 G90\nG0 X0 Y0 Z5\nG1 Z-1 F100\nG2 X10 Y0 I5 J0\nM30\n%\n";

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vni_pack_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // What `command` writes for `input` on its standard input.
  std::string Through(const std::string& command, std::string_view input) {
    WriteFile(dir_ / "input", input);
    return CommandOutput("(" + command + ") < " + ShellQuoted(dir_ / "input"));
  }
  fs::path dir_;
};

TEST(Pack, RoundTripWholeAndInPieces) {
  for (const PackFormat format : kFormats) {
    for (const auto& c : Cases()) {
      SCOPED_TRACE(std::string(FormatName(format)) + ": " + c.name);
      const std::string text = Encode(c.plain, std::string::npos, format);
      // The text as the server's base64 writes it: full lines of 76, then the rest, each
      // with its LF, nothing but the alphabet and the padding.
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        if (at < text.size()) {
          EXPECT_EQ(line.size(), kPackLineLength);
        }
        EXPECT_LE(line.size(), kPackLineLength);
        EXPECT_GT(line.size(), 0u);
        for (char ch : line) EXPECT_TRUE(IsBase64Char(ch) || ch == '=') << line;
      }

      const Decoded whole = Decode(text, std::string::npos, format);
      EXPECT_TRUE(whole.complete) << whole.error;
      EXPECT_EQ(whole.plain, c.plain);
      // The other format's decoder takes none of it.
      const Decoded other = Decode(text, std::string::npos,
                                   format == PackFormat::kXz ? PackFormat::kGzip : PackFormat::kXz);
      EXPECT_FALSE(other.complete);
      EXPECT_TRUE(other.plain.empty());

      // Odd pieces on both sides, as the program's lines and the line's bytes come.
      const size_t piece = c.plain.size() > 4096 ? 997 : 1;
      const std::string pieced = Encode(c.plain, piece, format);
      const Decoded decoded = Decode(pieced, piece, format);
      EXPECT_TRUE(decoded.complete) << decoded.error;
      EXPECT_EQ(decoded.plain, c.plain);
    }
  }
}

// The raw form (the eight-bit line): the compressed bytes themselves, as the server's
// "gzip -9 -c" and "xz ... -c" write them, which are base64's text decoded; raw decoders
// take every byte value as data, a stream cut or with a byte changed is never complete.
TEST_F(PackTest, TheRawFormIsTheCompressedBytesThemselves) {
  for (const PackFormat format : kFormats) {
    for (const auto& c : Cases()) {
      SCOPED_TRACE(std::string(FormatName(format)) + ": " + c.name);
      std::string raw;
      PackEncoder encoder(format, c.plain.size(), true);
      for (size_t at = 0; at < c.plain.size(); at += 997) {
        encoder.Feed(std::string_view(c.plain).substr(at, 997), raw);
      }
      encoder.Finish(raw);
      const std::string text = Encode(c.plain, std::string::npos, format);
      EXPECT_EQ(Through("base64 -d", text), raw);
      EXPECT_EQ(Through(format == PackFormat::kXz ? "xz -dc" : "gunzip", raw), c.plain);

      PackDecoder decoder(format, true);
      std::string plain;
      for (size_t at = 0; at < raw.size(); at += 7) {
        ASSERT_TRUE(decoder.Feed(std::string_view(raw).substr(at, 7), plain)) << decoder.Error();
      }
      EXPECT_TRUE(decoder.Finish()) << decoder.Error();
      EXPECT_EQ(plain, c.plain);

      for (const size_t at : {size_t{0}, raw.size() / 2, raw.size() - 1}) {
        SCOPED_TRACE(at);
        std::string changed = raw;
        changed[at] = static_cast<char>(changed[at] ^ 0x80);  // bit 7 cleared or set
        PackDecoder damaged(format, true);
        std::string out;
        const bool fed = damaged.Feed(changed, out);
        EXPECT_FALSE(fed && damaged.Finish());
      }
      PackDecoder cut(format, true);
      std::string out;
      cut.Feed(std::string_view(raw).substr(0, raw.size() - 1), out);
      EXPECT_FALSE(cut.Finish());
    }
  }
}

TEST(Pack, XzPacksBigProgramsShorterAndSmallOnesLonger) {
  // What the choice between the formats rests on: neither is always the shorter.
  const std::string big = CamProgram(100000);
  EXPECT_LT(Encode(big, std::string::npos, PackFormat::kXz).size() * 10, Encode(big).size() * 9);
  EXPECT_GT(Encode(kSmall, std::string::npos, PackFormat::kXz).size(), Encode(kSmall).size());
}

TEST(Pack, XzDictionaryFollowsTheProgramsSize) {
  const struct {
    uint64_t size;
    uint32_t dictionary;
  } cases[] = {{0, 4096},
               {1, 4096},
               {4096, 4096},
               {4097, 8192},
               {38692, 65536},
               {1 << 20, 1 << 20},
               {(1 << 20) + 1, 2 << 20},
               {uint64_t{1} << 40, 64 << 20}};
  for (const auto& c : cases) EXPECT_EQ(XzDictionarySize(c.size), c.dictionary) << c.size;
}

TEST_F(PackTest, DecodesWhatTheMachinesGzipAndBase64Write) {
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& c : Cases()) inputs.emplace_back(c.name, c.plain);
  const fs::path corpus = VNI_CORPUS_DIR;
  if (fs::is_directory(corpus)) {
    for (const auto& e : fs::directory_iterator(corpus)) {
      inputs.emplace_back(e.path().filename().string(), ReadFile(e.path()));
    }
  } else {
    std::cout << "[   NOTE   ] no corpus at " << corpus << ": decoded the cases only\n";
  }
  for (const auto& [name, plain] : inputs) {
    SCOPED_TRACE(name);
    for (const PackFormat format : kFormats) {
      SCOPED_TRACE(FormatName(format));
      const std::string text =
          Through(format == PackFormat::kXz ? "xz --lzma2=preset=9,pb=0 -c | base64"
                                            : "gzip -9 -c | base64",
                  plain);
      const Decoded d = Decode(text, 61, format);
      EXPECT_TRUE(d.complete) << d.error;
      EXPECT_EQ(d.plain, plain);
      // Through the server's terminal every LF arrives as CR LF: the CRs are skipped.
      std::string wire;
      for (char c : text) wire += c == '\n' ? "\r\n"s : std::string(1, c);
      const Decoded w = Decode(wire, 64, format);
      EXPECT_TRUE(w.complete) << w.error;
      EXPECT_EQ(w.plain, plain);
    }
  }
}

TEST_F(PackTest, EndedTurnsTrueWithTheLastLineAndNotBefore) {
  // The receive reads the server's text line by line as it arrives through the terminal
  // and stops at the end of the gzip member: what follows is the shell's.
  for (const std::string& plain : {kSmall, CamProgram(5000), ""s}) {
    const std::string text = Through("gzip -c | base64", plain);
    PackDecoder decoder;
    std::string out;
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); ++lines) {
      EXPECT_FALSE(decoder.Ended()) << "before line " << lines;
      const size_t end = text.find('\n', at) + 1;
      ASSERT_TRUE(decoder.Feed(text.substr(at, end - 1 - at) + "\r\n", out));
      at = end;
    }
    EXPECT_TRUE(decoder.Ended()) << lines << " lines";
    EXPECT_TRUE(decoder.Finish());
    EXPECT_EQ(out, plain);
  }
}

TEST_F(PackTest, MachinesBase64AndGunzipDecodeTheEncoder) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Through("base64 -d | gunzip", Encode(c.plain)), c.plain);
    EXPECT_EQ(Through("base64 -d | xz -dc", Encode(c.plain, 4096, PackFormat::kXz)), c.plain);
  }
}

TEST_F(PackTest, TheServersXzNeedsOnlyTheProgramsDictionary) {
  // xz -d refuses what needs more memory than its limit: a 1 MB program needs 1 MiB of
  // dictionary (and a little more), not preset 9's 64 MiB.
  const std::string plain = CamProgram(1 << 20);
  EXPECT_EQ(Through("base64 -d | xz -dc --memlimit=3MiB",
                    Encode(plain, std::string::npos, PackFormat::kXz)),
            plain);
}

// The end of the text that carries data: after it come only line ends.
size_t SignificantLength(std::string_view text) {
  return text.find_last_not_of("\r\n \t") + 1;
}

TEST(Pack, AStreamCutAnywhereIsNeverComplete) {
  for (const PackFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    for (const std::string& plain : {kSmall, ""s, AllByteValues()}) {
      const std::string text = Encode(plain, std::string::npos, format);
      const size_t significant = SignificantLength(text);
      for (size_t cut = 0; cut <= text.size(); ++cut) {
        const Decoded d = Decode(std::string_view(text).substr(0, cut), std::string::npos, format);
        if (cut < significant) {
          EXPECT_FALSE(d.complete) << "cut at " << cut << " of " << text.size();
          // What came out so far is the start of the program, never other bytes.
          EXPECT_EQ(d.plain, plain.substr(0, d.plain.size())) << "cut at " << cut;
        } else {
          EXPECT_TRUE(d.complete) << "cut at " << cut << ": " << d.error;
          EXPECT_EQ(d.plain, plain);
        }
      }
    }
  }
}

TEST(Pack, EveryChangedLetterOfTheEncodersTextFails) {
  // The header's own CRC, the trailer's CRC-32 and length, and the checks of padding bits
  // leave no letter whose change goes through. A changed line end either fails or (a
  // blank for a line end) gives the very same program. The programs end their deflate
  // data with 0, 1 and 6 bits of padding.
  // xz's stream has CRCs over its header, block header, block data and index.
  for (const PackFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    for (const std::string& plain : {kSmall, kSmall + kSmall, "%"s, ""s}) {
      const std::string text = Encode(plain, std::string::npos, format);
      for (size_t at = 0; at < text.size(); ++at) {
        const bool letter = IsBase64Char(text[at]) || text[at] == '=';
        for (int b = 0; b < 256; ++b) {
          if (static_cast<char>(b) == text[at]) continue;
          std::string changed = text;
          changed[at] = static_cast<char>(b);
          const Decoded d = Decode(changed, std::string::npos, format);
          if (letter) {
            ASSERT_FALSE(d.complete) << testing::PrintToString(plain) << ": byte " << at << " ('"
                                     << text[at] << "') changed to " << b;
          } else if (d.complete) {
            ASSERT_EQ(d.plain, plain) << "byte " << at << " changed to " << b;
          }
        }
      }
    }
  }
}

TEST_F(PackTest, AChangedByteOfTheMachinesGzipTextNeverGivesAnotherProgram) {
  // The server's gzip writes no header CRC: a changed time stamp or OS byte still gives the
  // same program, and that is all a change may give.
  const std::string text = Through("gzip -c | base64", kSmall);
  int went_through = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      if (static_cast<char>(b) == text[at]) continue;
      std::string changed = text;
      changed[at] = static_cast<char>(b);
      const Decoded d = Decode(changed);
      if (!d.complete) continue;
      ++went_through;
      ASSERT_EQ(d.plain, kSmall) << "byte " << at << " changed to " << b;
    }
  }
  EXPECT_GT(went_through, 0) << "the header's time stamp is not checked by anyone";
}

TEST(Pack, TextAfterTheEndIsRejectedButLineEndsAreNot) {
  // One text that ends with padding and one that needs none (its gzip bytes fill the last
  // group of three), so that a letter after the end is both after '=' and a group begun.
  for (const PackFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    const auto encode = [format](std::string_view plain) {
      return Encode(plain, std::string::npos, format);
    };
    std::string unpadded_plain = kSmall;
    while (encode(unpadded_plain).find('=') != std::string::npos) unpadded_plain.pop_back();
    const std::string second = encode("G0 X0\n");  // a whole second gzip member (xz stream)
    const struct {
      std::string tail;
      bool complete;
    } cases[] = {
        {"", true},    {"\r\n", true},       {" \t\r\n\n", true}, {"A", false},
        {"AB", false}, {"AAAA", false},  // decodes to three zero bytes after the member
        {"=", false},  {"====", false},      {second, false},     {"\x01", false},
        {"-", false},  {"\r\nx\r\n", false},
    };
    for (const std::string& plain : {kSmall, unpadded_plain}) {
      const std::string text = encode(plain);
      for (const auto& c : cases) {
        // Whole, and byte by byte so that the tail comes after inflate has seen the end.
        for (size_t piece : {std::string::npos, size_t{1}}) {
          const Decoded d = Decode(text + c.tail, piece, format);
          EXPECT_EQ(d.complete, c.complete)
              << testing::PrintToString(c.tail) << " in pieces of " << piece << ": " << d.error;
          if (d.complete) {
            EXPECT_EQ(d.plain, plain);
          }
        }
      }
      // Text glued to the last line, as a prompt or an echo would be.
      EXPECT_FALSE(
          Decode(text.substr(0, text.size() - 1) + "pi@raspberrypi:~ $ ", std::string::npos, format)
              .complete);
    }
  }
}

TEST_F(PackTest, PaddingOnlyAtTheEnd) {
  // The gzip bytes of a program written as two base64 texts, each padded: every byte is
  // there, but the server's base64 never writes this, and a '=' inside the text is a
  // changed byte.
  const std::string text = Encode(kSmall);
  const std::string gzip = Through("base64 -d", text);
  const std::string first = Through("base64 -w0", gzip.substr(0, 4));
  const std::string rest = Through("base64", gzip.substr(4));
  ASSERT_EQ(first.back(), '=');
  EXPECT_FALSE(Decode(first + "\n" + rest).complete);
  EXPECT_TRUE(Decode(Through("base64", gzip)).complete);
}

TEST(Pack, AByteOutsideTheAlphabetFailsAtOnceAndForGood) {
  const std::string text = Encode(CamProgram(20000));
  for (char bad : {'*', '-', '_', '.', '\0', '\x1b', '\x80', '\xff', '\v'}) {
    PackDecoder decoder;
    std::string out;
    const size_t middle = text.size() / 2;
    EXPECT_TRUE(decoder.Feed(std::string_view(text).substr(0, middle), out));
    EXPECT_FALSE(decoder.Feed(std::string(1, bad), out)) << int(bad);
    EXPECT_FALSE(decoder.Error().empty());
    const size_t had = out.size();
    EXPECT_FALSE(decoder.Feed(std::string_view(text).substr(middle), out));
    EXPECT_EQ(out.size(), had) << "bytes after the error";
    EXPECT_FALSE(decoder.Finish());
  }
}

long PeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The sanitizers check every byte that zlib copies, which makes a gigabyte take a minute
// there; an eighth of it still shows the memory flat (the bound below is half of that).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kBombSize = uint64_t{1} << 27;
#else
constexpr uint64_t kBombSize = uint64_t{1} << 30;
#endif

TEST(Pack, AGigabyteCostsFlatMemoryBothWays) {
  constexpr uint64_t kSize = kBombSize;
  const long peak_before = PeakKilobytes();
  const std::string zeros(1 << 20, '\0');
  // Level 1 deflates a gigabyte in a few seconds (level 9 takes three times as long) and
  // still packs it 170:1.
  PackEncoder encoder(1);
  std::string text;
  for (uint64_t done = 0; done < kSize; done += zeros.size()) encoder.Feed(zeros, text);
  encoder.Finish(text);
  EXPECT_LT(text.size(), 8u << 20);

  PackDecoder decoder;
  uint64_t total = 0;
  size_t largest = 0;
  bool only_zeros = true;
  const PackDecoder::Sink count = [&](std::string_view piece) {
    total += piece.size();
    largest = std::max(largest, piece.size());
    only_zeros = only_zeros && piece.find_first_not_of('\0') == std::string_view::npos;
  };
  EXPECT_TRUE(decoder.Feed(text, count)) << decoder.Error();  // all of it at once
  EXPECT_TRUE(decoder.Finish()) << decoder.Error();
  EXPECT_EQ(total, kSize);
  EXPECT_LE(largest, PackDecoder::kPieceSize);
  EXPECT_TRUE(only_zeros);
  // The text, the input block and zlib's state: a few megabytes, not a gigabyte.
  EXPECT_LT(PeakKilobytes() - peak_before, 64 * 1024);
}

}  // namespace
}  // namespace vni
