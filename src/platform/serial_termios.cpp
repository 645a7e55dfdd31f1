// The termios settings of a host serial line.
#include "platform/serial_termios.h"

namespace vni {

namespace {

// Settings are built in two steps: a bit rate is looked up in a fixed table for its termios code,
// and that code then goes with the line parameters into a termios structure edited in place.
// Nothing here touches a device.
struct BaudEntry {
  int rate;
  speed_t code;
};

// Every rate that termios can name.
constexpr BaudEntry kBauds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

// Only an exact match counts; on false, `*code` is left unwritten.
bool SpeedCode(int rate, speed_t* code) {
  for (const auto& entry : kBauds) {
    if (entry.rate == rate) {
      *code = entry.code;
      return true;
    }
  }
  return false;
}

// Flags not named here keep their values, so `t` must be initialised beforehand.
void SetRawLine(termios& t, const LineParams& params, speed_t speed) {
  // Raw bytes both ways, no flow control, no parity check (a parity error is ignored).
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  // The size bits must be cleared before the switch ORs in new ones: on Linux, CS7 over a leftover
  // CS6 would read as CS8.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  switch (params.data_bits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    default:
      t.c_cflag |= CS8;
      break;
  }
  switch (params.parity) {
    case 'E':
      t.c_cflag |= PARENB;
      break;
    case 'O':
      t.c_cflag |= PARENB | PARODD;
      break;
    case 'M':
      // With CMSPAR the parity bit is constant: PARODD makes it 1 (mark), its absence 0 (space).
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case 'S':
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (params.stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_cflag |= CLOCAL | CREAD | HUPCL;
  // These two take effect because ICANON is cleared above; a blocking read waits for its first
  // byte without a time limit.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
}

}  // namespace vni
