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
  bool lf_after_cr = false;                 // the LF option
};

// The parse of a port specification. Letter case does not matter; blanks around fields
// are skipped. Fails (nullopt) for every malformed form: error 64.
std::optional<PortSettings> ParsePortSpec(std::string_view spec);

}  // namespace vni
