// Shared by the platform's serial devices (serial_device.cpp, win/serial_device_win.cpp);
// not for use above the platform layer.
#pragma once

#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/serial_device.h"

namespace vni {

// Records why a device could not be opened: 68 with the kind of problem and its words.
inline void FailWith(DeviceOpenFailure* failure, OpenProblem problem, std::string reason) {
  if (failure == nullptr) return;
  failure->number = err::kDeviceUnavailable;
  failure->problem = problem;
  failure->reason = std::move(reason);
}

}  // namespace vni
