// The protocol's command lines, word for word (the one place where their text is asserted),
// and the parsers of what the steps print: well-formed lines and lines damaged on the way.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "link/checksum.h"
#include "link/protocol.h"

namespace vni {
namespace {

// One command line. The row itself calls the builder, so built already holds the finished text
// when the test runs, and the test only compares two strings.
struct StepCase {
  const char* what;
  std::string built;
  std::string expected;
};

// gtest takes only letters, digits and underscores in a case name, and the names in a suite must
// differ. "take raw" becomes "take_raw"; two labels that differ in punctuation alone would
// collide.
std::string CaseName(const ::testing::TestParamInfo<StepCase>& case_info) {
  std::string name = case_info.param.what;
  // The cast is needed because isalnum is undefined for a negative char.
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

class Steps : public ::testing::TestWithParam<StepCase> {};

TEST_P(Steps, BuildTheReaderStepsLine) {
  EXPECT_EQ(GetParam().built, GetParam().expected) << GetParam().what;
}

// Arguments are positional. In a raw fetch that is not xz, a "-" fills the place of the x so that
// r stays fourth: "vf 'a b' 64 - r". A count above 0 turns the take from vt into vw and is added
// at the end. Paths go in as given, already quoted where they need it, except in UnmountAtStep,
// which adds the quotes itself.
INSTANTIATE_TEST_SUITE_P(
    Lines, Steps,
    ::testing::Values(
        StepCase{"tools", ToolsStep(), "vo"},
        StepCase{"fetch plain", FetchStep("/share/O1.NC", 0, false, false), "vf /share/O1.NC 0"},
        StepCase{"fetch gzip", FetchStep("/share/O1.NC", 64, false, false), "vf /share/O1.NC 64"},
        StepCase{"fetch xz", FetchStep("/share/O1.NC", 64, true, false), "vf /share/O1.NC 64 x"},
        StepCase{"fetch raw gzip", FetchStep("'a b'", 64, false, true), "vf 'a b' 64 - r"},
        StepCase{"fetch raw xz", FetchStep("p", 64, true, true), "vf p 64 x r"},
        StepCase{"lookup", LookupStep("/share", "O1.NC", "'[Oo]1.[Nn][Cc]'"),
                 "vr /share O1.NC '[Oo]1.[Nn][Cc]'"},
        StepCase{"take plain", TakeStep(kLookedUp, "/share/.O1.NC.vni-new", Packing::kText, 0),
                 "vt \"$vrn\" /share/.O1.NC.vni-new p"},
        StepCase{"take gzip", TakeStep("P", "T", Packing::kGzip, 0), "vt P T z"},
        StepCase{"take xz", TakeStep("P", "T", Packing::kXz, 0), "vt P T x"},
        StepCase{"take raw", TakeStep("P", "T", Packing::kXz, 1234), "vw P T x 1234"},
        StepCase{"commit", CommitStep("T", kLookedUp, "123.45"), "vc T \"$vrn\" 123.45"},
        StepCase{"remove", RemoveStep("/share/.O1.NC.vni-new"),
                 "command rm -f -- /share/.O1.NC.vni-new"},
        StepCase{"listing", ListStep("usb/PROGRAMS"), "vl usb/PROGRAMS"},
        StepCase{"stick probe behind", WithStickProbe("vf p 0", ""), "vf p 0;vp $?"},
        StepCase{"stick probe behind, its sum held", WithStickProbe("vf p 0", "12.3"),
                 "vf p 0;vp $? 12.3"},
        StepCase{"stick probe alone", StickProbeStep(""), "vp 0"},
        StepCase{"stick probe alone, its sum held", StickProbeStep("12.3"), "vp 0 12.3"},
        StepCase{"mount", MountStep("sda1"),
                 "(cd && sudo -n mount /dev/sda1 usb -o umask=000 && readlink -f usb)"},
        StepCase{"unmount", UnmountStep(), "(cd && sudo -n umount usb)"},
        StepCase{"unmount at", UnmountAtStep("/home/pi/usb"), "sudo -n umount '/home/pi/usb'"},
        StepCase{"eight bits", EightBitStep(256), "vb 256"}),
    CaseName);

// A good line is the byte 0x1e, K, the sum, a blank, the size and a line end, with or without a
// carriage return.
TEST(ProgramHead, TakesTheSumAndSizeAndRefusesADamagedLine) {
  const std::optional<ProgramHead> head = ParseProgramHead("\x1eK3515105045.1 12\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->sum, "3515105045.1");
  EXPECT_EQ(head->size, 12u);
  // The samples spoil the size, the sum, the letter, the mark or the length in turn. The size of
  // 19 digits is refused although it would fit in 64 bits. The last one is an ordinary error
  // message where the head was expected.
  for (const char* damaged :
       {"\x1eK3515105045.1 1x\n", "\x1eK 12\n", "\x1eK3515105045.1\n", "\x1eL3515105045.1 12\n",
        "K3515105045.1 12\n", "\x1eK1.1 1234567890123456789\n", "cat: x: No such file\n"}) {
    EXPECT_FALSE(ParseProgramHead(damaged)) << damaged;
  }
}

// Capital P, Z and X stand alone; small z and x mark the raw forms and must bring a count of at
// least 1. Since "z 0" is refused, a raw_count of 0 in an accepted form means that it is not raw.
TEST(ProgramForm, TellsEachFormAndRefusesOthers) {
  struct Case {
    const char* line;
    // Empty means that the line must be refused.
    std::optional<Packing> packing;
    uint64_t raw_count;
  };
  for (const Case& c :
       {Case{"\x1eP\r\n", Packing::kText, 0}, Case{"\x1eZ\n", Packing::kGzip, 0},
        Case{"\x1eX\r\n", Packing::kXz, 0}, Case{"\x1ez 300\n", Packing::kGzip, 300},
        Case{"\x1ex 7\r\n", Packing::kXz, 7}, Case{"\x1ez 0\n", std::nullopt, 0},
        Case{"\x1ez\n", std::nullopt, 0}, Case{"\x1ez 3a\n", std::nullopt, 0},
        Case{"\x1ey 30\n", std::nullopt, 0}, Case{"\x1eQ\n", std::nullopt, 0},
        Case{"\x1ez 123456789012345678901\n", std::nullopt, 0}}) {
    const std::optional<ProgramForm> form = ParseProgramForm(c.line);
    // Stops on a mismatch either way, so that past the next line both form and c.packing hold a
    // value and can be dereferenced.
    ASSERT_EQ(form.has_value(), c.packing.has_value()) << c.line;
    if (!form) continue;
    EXPECT_EQ(form->packing, *c.packing) << c.line;
    EXPECT_EQ(form->raw_count, c.raw_count) << c.line;
  }
}

TEST(Answers, HeldSumProbeSumAndTheLookupsName) {
  // The answer is found between other output. The literal is split because a hex escape swallows
  // all hex digits after it: written in one piece, the B0 would become part of \x1e.
  EXPECT_EQ(HeldSum("x\x1eN12.3\r\n\x1e"
                    "B0\r\n"),
            "12.3");
  // An empty sum is an answer, unlike the empty optional of the two cases below.
  EXPECT_EQ(HeldSum("\x1eN\n"), "");   // nothing there: cksum of a missing file printed nothing
  EXPECT_FALSE(HeldSum("\x1eN12.3"));  // cut off before its end
  EXPECT_FALSE(HeldSum("N12.3\n"));
  EXPECT_EQ(ProbeSum("\x1e"
                     "C\n\x1eY99.256\r\n"),
            "99.256");
  EXPECT_FALSE(ProbeSum("\x1eZ99.256\n"));

  // The lookup's answer carries the sum of its name: one changed in either is refused,
  // and the line is taken out of the output whatever it holds.
  const std::string sum = SumText("o1000.nc", SumKind::kCksum);
  // TakeLookupAnswer edits the string it is given: it cuts out the stretch from the mark through
  // the line end, which joins "before" and "after".
  std::string output = "before\x1eM" + sum + " o1000.nc\r\nafter";
  EXPECT_EQ(TakeLookupAnswer(output, SumKind::kCksum), "o1000.nc");
  EXPECT_EQ(output, "beforeafter");
  // Only the first blank separates the sum from the name, so a name may hold blanks of its own.
  const std::string gzip_sum = SumText("a b.nc", SumKind::kGzip);
  std::string spaced = "\x1eM" + gzip_sum + " a b.nc\n";
  EXPECT_EQ(TakeLookupAnswer(spaced, SumKind::kGzip), "a b.nc");
  // Taken by value, since the call changes the string. The damage is a changed letter, a lost
  // blank, a lost line end, a missing sum, and a sum of the other kind; in all of them the text
  // must still be removed.
  for (std::string damaged :
       {"\x1eM" + sum + " o1000.nC\r\n", "\x1eM" + sum + "o1000.nc\n", "\x1eM" + sum + " o1000.nc",
        std::string("\x1eMo1000.nc\n"), "\x1eM" + gzip_sum + " o1000.nc\n"}) {
    EXPECT_FALSE(TakeLookupAnswer(damaged, SumKind::kCksum)) << damaged;
    EXPECT_EQ(damaged, "");
  }
  // Without a mark there is nothing to cut, and the text stays whole.
  std::string none = "no answer here";
  EXPECT_FALSE(TakeLookupAnswer(none, SumKind::kCksum));
  EXPECT_EQ(none, "no answer here");
}

// mark is the offset of the 0x1e byte and output the offset just behind the probe's line end. Here
// they are 7, the length of "program", and 7 + 1 + 11 = 19, where NAME begins.
TEST(StickProbes, FindTheOutputOnlyBehindAWellFormedStatus) {
  const std::string text =
      "program\x1e"
      "B0 123.45\r\nNAME MAJ:MIN\n";
  const std::optional<StickProbe> probe = FindStickProbe(text);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->mark, 7u);
  ASSERT_TRUE(probe->output);
  EXPECT_EQ(text.substr(*probe->output), "NAME MAJ:MIN\n");
  EXPECT_EQ(probe->sum, "123.45");
  // Only the sum, where the output is the one vni holds.
  const std::optional<StickProbe> same = FindStickProbe(
      "\x1e"
      "B1 9.8.7\r\n");
  ASSERT_TRUE(same && same->output);
  // 11 is the length of the whole text: the output is present but empty, which is not the same as
  // no output. The status of 1 is well formed too.
  EXPECT_EQ(*same->output, 11u);
  EXPECT_EQ(same->sum, "9.8.7");
  // A bad status, a missing or bad sum, or a lost line end leaves output empty, but the mark is
  // still reported at 1, so the program text before it can be told from the probe.
  for (const char* damaged : {"p\x1e"
                              "B0x 1.2\nNAME",
                              "p\x1e"
                              "B0\nNAME",
                              "p\x1e"
                              "B0 1x2\nNAME",
                              "p\x1e"
                              "B0 \nNAME",
                              "p\x1e"
                              "B 1.2\nNAME",
                              "p\x1e"
                              "B0 1.2"}) {
    const std::optional<StickProbe> found = FindStickProbe(damaged);
    ASSERT_TRUE(found) << damaged;
    EXPECT_EQ(found->mark, 1u);
    EXPECT_FALSE(found->output) << damaged;
  }
  // Without a mark there is no probe at all, a third outcome beside the whole and the damaged one.
  EXPECT_FALSE(FindStickProbe("no probe"));
}

// Only c and g are taken, and the letter itself is returned; another letter, none at all, or a
// missing mark gives an empty optional.
TEST(Greeting, TellsTheKindOfCheck) {
  EXPECT_EQ(ParseGreeting("\x1eGc\r\n"), 'c');
  EXPECT_EQ(ParseGreeting("\x1eGg\n"), 'g');
  EXPECT_FALSE(ParseGreeting("\x1eGx\n"));
  EXPECT_FALSE(ParseGreeting("\x1eG\n"));
  EXPECT_FALSE(ParseGreeting("Gc\n"));
}

}  // namespace
}  // namespace vni
