// "com1:9600,n,8,1,rs,cs,ds,cd": which port and how it is set.
#pragma once

#include <optional>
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

}  // namespace vni
