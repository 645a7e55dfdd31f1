// The termios settings of the serial line: whatever the device had before (here a cooked
// terminal's), the line comes out raw, without flow control, with the data bits, parity
// and stop bits asked for, and the rate's termios code.
#include <gtest/gtest.h>
#include <termios.h>

#include "platform/serial_termios.h"

namespace vni {
namespace {

// A terminal as a getty or a shell leaves it: line editing, echo, signals, CR/LF
// translation, XON/XOFF and RTS/CTS, 7 data bits with odd parity and 2 stop bits.
termios Cooked() {
  termios t{};
  t.c_iflag = ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | BRKINT | INPCK | ISTRIP | IMAXBEL |
              PARMRK | IGNBRK;
  t.c_oflag = OPOST;
  t.c_lflag = ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN;
  t.c_cflag = CS7 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  return t;
}

TEST(SerialTermiosTest, TheLineIsRawWithTheFrameAskedFor) {
  struct Case {
    LineParams params;
    tcflag_t size;
    tcflag_t parity;  // of PARENB, PARODD and CMSPAR
    bool two_stop_bits;
  } cases[] = {
      {{9600, 'N', 8, 1, false}, CS8, 0, false},  // vni's own line, 8N1
      {{9600, 'E', 7, 1, false}, CS7, PARENB, false},
      {{19200, 'O', 7, 2, false}, CS7, PARENB | PARODD, true},
      {{4800, 'M', 8, 1, false}, CS8, PARENB | CMSPAR | PARODD, false},
      {{2400, 'S', 8, 2, false}, CS8, PARENB | CMSPAR, true},
      {{300, 'N', 5, 1, false}, CS5, 0, false},
      {{110, 'N', 6, 2, false}, CS6, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.params.baud) + " " + c.params.parity +
                 std::to_string(c.params.data_bits) + std::to_string(c.params.stop_bits));
    speed_t speed{};
    ASSERT_TRUE(SpeedCode(c.params.baud, &speed));
    termios t = Cooked();
    SetRawLine(t, c.params, speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << "RTS/CTS flow control";
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | HUPCL), static_cast<tcflag_t>(CLOCAL | CREAD | HUPCL));
    // Nothing of the cooked input, output and line disciplines is left.
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetispeed(&t), speed);
    EXPECT_EQ(cfgetospeed(&t), speed);
  }
}

TEST(SerialTermiosTest, RatesByTheirTermiosCodes) {
  struct Case {
    int rate;
    bool named;
    speed_t code;
  } cases[] = {
      {9600, true, B9600}, {50, true, B50},   {115200, true, B115200}, {4000000, true, B4000000},
      {14400, false, 0},  // a rate of the Windows drivers that termios has no name for
      {0, false, 0},       {-9600, false, 0}, {9601, false, 0},
  };
  for (const Case& c : cases) {
    speed_t code = 12345;
    EXPECT_EQ(SpeedCode(c.rate, &code), c.named) << c.rate;
    if (c.named) {
      EXPECT_EQ(code, c.code) << c.rate;
    } else {
      EXPECT_EQ(code, 12345u) << c.rate << ": the code is left alone";
    }
  }
}

}  // namespace
}  // namespace vni
