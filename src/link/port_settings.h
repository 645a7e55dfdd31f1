// "com1:9600,n,8,1,rs,cs,ds,cd": which port and how it is set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/serial_device.h"

namespace vni {

struct PortSettings {
  int port = 1;  // COM1..COM4
  LineParams params;
  int cts_ms = 0, dsr_ms = 0, dcd_ms = 0;  // 0: not watched
  bool lf_after_cr = false;                // the LF option
};

// The parse of the PortSpec text. Letter case does not matter; blanks around fields
// are skipped. Fails (nullopt) for every malformed form: error 64.
//
// An empty bit rate, parity, data bits or stop bits field (a comma follows at once, or the
// text ends after the device name) takes 9600, N, 8 or 1. An option field may not be empty,
// and the text may not end in a comma. CSn, DSn and CDn take 0 to 65535 milliseconds.
std::optional<PortSettings> ParsePortSpec(std::string_view port_spec);

// Only the device name at the front ("COM" and a digit 1 to 4, then ":"): the port number,
// or nullopt when the text does not begin with one. OpenLine looks at the port before it
// checks the other fields.
std::optional<int> ParsePortName(std::string_view port_spec);

// The rates the line may be set to (VNI_BAUD): those termios names from 1200 to 4000000
// bit/s (above 921600, the rates of USB adapters such as FTDI's and of a Pi's UART).
inline constexpr int kLineRates[] = {
    1200,   1800,   2400,   4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800,
    500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// A line rate as the operator writes it (digits, blanks around them taken): one of
// kLineRates, else nullopt.
std::optional<int> ParseLineRate(std::string_view text);

// kLineRates as a sentence's list: "1200, 1800, ... 576000 or 921600".
std::string LineRateList();

// `port_spec` with its bit rate field set to `baud` (the device name and the other fields
// as they were).
std::string WithLineRate(std::string_view port_spec, int baud);

// The bit rate `port_spec` sets (9600 where it does not parse).
int LineRateOf(std::string_view port_spec);

}  // namespace vni
