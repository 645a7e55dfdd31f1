// The PortSpec text: which forms are taken, with what meaning, and which are refused.
#include <gtest/gtest.h>

#include <string>

#include "link/port_settings.h"

namespace vni {
namespace {

// One row: a PortSpec text and the settings it must give. The rows fill it by position, so a
// member added or moved here shifts the meaning of the values in the table below.
struct Accepted {
  const char* port_spec;
  int port, baud;
  // Expected in upper case however the text writes it: the e of "com2:1200,e,7,2" must come back
  // as 'E'.
  char parity;
  int data, stop;
  // rts_on runs against its option: it is true when the text has no rs, and naming rs turns it
  // off.
  bool rts_on, lf;
  // Milliseconds. 0 stands for an absent option as well as for a bare one, so a row cannot tell
  // "cs" from no cs at all.
  int cts, dsr, dcd;
};

class AcceptedSpec : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedSpec, GivesTheseSettings) {
  const Accepted& a = GetParam();
  const auto s = ParsePortSpec(a.port_spec);
  // Has to stop the test here: the lines below dereference s, which is undefined for an empty
  // optional.
  ASSERT_TRUE(s.has_value()) << a.port_spec;
  EXPECT_EQ(s->port, a.port);
  EXPECT_EQ(s->params.baud, a.baud);
  EXPECT_EQ(s->params.parity, a.parity);
  EXPECT_EQ(s->params.data_bits, a.data);
  EXPECT_EQ(s->params.stop_bits, a.stop);
  EXPECT_EQ(s->params.rts_on, a.rts_on);
  EXPECT_EQ(s->lf_after_cr, a.lf);
  EXPECT_EQ(s->cts_ms, a.cts);
  EXPECT_EQ(s->dsr_ms, a.dsr);
  EXPECT_EQ(s->dcd_ms, a.dcd);
  // The parser of the name alone gets the same full text and must agree on the port.
  EXPECT_EQ(ParsePortName(a.port_spec), a.port);
}

// With no name generator, gtest numbers the cases from 0, and a row put in the middle renumbers
// those after it. In "com1:9600,n,8,1,cs5,cs" the bare cs sets the 5 back to 0; in "com1:,,,2"
// three empty fields go by before the 2 lands in the stop bits.
INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedSpec,
    testing::Values(
        // The program's own value.
        Accepted{"com1:9600,n,8,1,rs,cs,ds,cd", 1, 9600, 'N', 8, 1, false, false, 0, 0, 0},
        Accepted{"COM1:9600,N,8,1,RS,CS,DS,CD", 1, 9600, 'N', 8, 1, false, false, 0, 0, 0},
        Accepted{"  cOm1:  9600 , n ,8,  1 , Rs ,cS,dS , cd  ", 1, 9600, 'N', 8, 1, false, false, 0,
                 0, 0},
        Accepted{"\tcom1:9600\t,n", 1, 9600, 'N', 8, 1, true, false, 0, 0, 0},
        // Every port, parity, data and stop value.
        Accepted{"com2:1200,e,7,2", 2, 1200, 'E', 7, 2, true, false, 0, 0, 0},
        Accepted{"com3:300,o,5,1", 3, 300, 'O', 5, 1, true, false, 0, 0, 0},
        Accepted{"com4:115200,m,6,2", 4, 115200, 'M', 6, 2, true, false, 0, 0, 0},
        Accepted{"com1:19200,S,8,1", 1, 19200, 'S', 8, 1, true, false, 0, 0, 0},
        // Empty fields take 9600, N, 8, 1; a text that stops early leaves the rest at that.
        Accepted{"com1:", 1, 9600, 'N', 8, 1, true, false, 0, 0, 0},
        Accepted{"com1:2400", 1, 2400, 'N', 8, 1, true, false, 0, 0, 0},
        Accepted{"com1:,,,2", 1, 9600, 'N', 8, 2, true, false, 0, 0, 0},
        Accepted{"com1:,e", 1, 9600, 'E', 8, 1, true, false, 0, 0, 0},
        Accepted{"com1: , , 7", 1, 9600, 'N', 7, 1, true, false, 0, 0, 0},
        Accepted{"com1:,,,,rs", 1, 9600, 'N', 8, 1, false, false, 0, 0, 0},
        // Options with their numbers; a later one of the same kind wins; LF.
        Accepted{"com1:9600,n,8,1,cs250,ds1000,cd0", 1, 9600, 'N', 8, 1, true, false, 250, 1000, 0},
        Accepted{"com1:9600,n,8,1,CS65535", 1, 9600, 'N', 8, 1, true, false, 65535, 0, 0},
        Accepted{"com1:9600,n,8,1,cs5,cs", 1, 9600, 'N', 8, 1, true, false, 0, 0, 0},
        Accepted{"com1:9600,n,8,1,lf", 1, 9600, 'N', 8, 1, true, true, 0, 0, 0},
        Accepted{"com1:9600,n,8,1,rs,lf,rs", 1, 9600, 'N', 8, 1, false, true, 0, 0, 0},
        Accepted{"com1:09600,n,08,01", 1, 9600, 'N', 8, 1, true, false, 0, 0, 0}));

class RefusedSpec : public testing::TestWithParam<const char*> {};

// The text is printed on failure because the case's own name is just a number.
TEST_P(RefusedSpec, IsMalformed) {
  EXPECT_FALSE(ParsePortSpec(GetParam()).has_value()) << GetParam();
}

// Several rows sit right beside an accepted one. An empty field among the first four is fine while
// a filled one follows, so "com1:,e" is taken but "com1:9600," and "com1:,,," are not. An empty
// option is refused even before a good one, as in "1,,rs". The 65536 after cs is one above the
// largest accepted wait.
INSTANTIATE_TEST_SUITE_P(
    Forms, RefusedSpec,
    testing::Values(
        // The device name.
        "", "   ", "com", "com1", "com19600", "com0:9600", "com5:9600", "com9:", "lpt1:9600",
        "co m1:9600", "com 1:9600", "com1 :9600", "comx:", "xcom1:", "com1;9600",
        // The bit rate: one the port does not support, not a number, a number too big.
        "com1:9601", "com1:0", "com1:abc", "com1:96 00", "com1:-9600", "com1:+9600",
        "com1:99999999999999999999", "com1:9600.0",
        // Parity, data and stop bits outside the table.
        "com1:9600,x", "com1:9600,nn", "com1:9600,n,4", "com1:9600,n,9", "com1:9600,n,8,0",
        "com1:9600,n,8,3", "com1:9600,n,8,1.5", "com1:9600,n,eight",
        // Options: unknown, empty, with a bad number, two in one field, a comma at the end.
        "com1:9600,n,8,1,xx", "com1:9600,n,8,1,bin", "com1:9600,n,8,1,r", "com1:9600,n,8,1,,rs",
        "com1:9600,n,8,1,rs,", "com1:9600,n,8,1,rs, ", "com1:9600,n,8,1,", "com1:9600,", "com1:,,,",
        "com1:9600,n,8,1,rs cs", "com1:9600,n,8,1,cs-1", "com1:9600,n,8,1,cs 5",
        "com1:9600,n,8,1,cs65536", "com1:9600,n,8,1,rs1", "com1:9600,n,8,1,lf2",
        "com1:9600,n,8,1,csx"));

// A port from 1 to 4 and the colon behind it are enough: "com3:bogus" gives 3, while "com1"
// without its colon gives nothing.
TEST(PortName, IsReadFromTheFrontAlone) {
  // OpenLine names the port before it looks at the other fields.
  EXPECT_EQ(ParsePortName("com3:bogus"), 3);
  EXPECT_EQ(ParsePortName(" COM2:"), 2);
  EXPECT_FALSE(ParsePortName("com5:9600").has_value());
  EXPECT_FALSE(ParsePortName("com1").has_value());
}

struct RateCase {
  const char* text;
  // 0 can mark a refusal because it is not itself a listed rate.
  int rate;  // 0: refused
};

// Blanks around the number and leading zeros do not matter, the value does: "0115200" is 115200,
// and 3000001 fails though 3000000 is listed. This list is not the set a PortSpec takes:
// "com3:300" is accepted above, and 300 is not in the list.
TEST(LineRate, TakesTheListedRatesAlone) {
  const RateCase cases[] = {{"9600", 9600},
                            {"115200", 115200},
                            {" 1200 ", 1200},
                            {"921600", 921600},
                            {"0115200", 115200},
                            {"600", 0},
                            {"1000000", 1000000},
                            {"4000000", 4000000},
                            {"3000001", 0},
                            {"4500000", 0},
                            {"9601", 0},
                            {"", 0},
                            {"fast", 0},
                            {"-9600", 0},
                            {"9600 baud", 0},
                            {"115,200", 0},
                            {"99999999999999999999", 0}};
  for (const RateCase& c : cases) {
    const auto rate = ParseLineRate(c.text);
    // value_or turns a refusal into the row's 0, so one comparison serves both outcomes; the
    // quotes make blanks in the text visible.
    EXPECT_EQ(rate.value_or(0), c.rate) << '"' << c.text << '"';
  }
  // Compared as a whole, so a rate added or removed has to be changed here too.
  EXPECT_EQ(LineRateList(),
            "1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, "
            "576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000 or "
            "4000000");
}

// What stands between the colon and the first comma is replaced. With no comma the rate goes at
// the end, and an empty rate field is filled: "com1:,e,7" becomes "com1:57600,e,7".
TEST(LineRate, ReplacesTheRateFieldAndKeepsTheRest) {
  const std::string settings = WithLineRate("com1:9600,n,8,1,rs,cs,ds,cd", 115200);
  EXPECT_EQ(settings, "com1:115200,n,8,1,rs,cs,ds,cd");
  // Parsing the new text again shows that it is still a valid spec; rts_on being false shows that
  // rs came through.
  const auto parsed = ParsePortSpec(settings);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->params.baud, 115200);
  EXPECT_FALSE(parsed->params.rts_on);
  EXPECT_EQ(WithLineRate("com2:", 1200), "com2:1200");
  EXPECT_EQ(WithLineRate("com1:,e,7", 57600), "com1:57600,e,7");
}

}  // namespace
}  // namespace vni
