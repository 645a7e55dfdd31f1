// Shared by the platform's serial devices (serial_device.cpp, win/serial_device_win.cpp)
// and what both do the same (serial_device_common.cpp); not for use above the platform
// layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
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

// The reason given when the device does not take the line's rate.
inline std::string RateRefused(int baud) {
  return "it cannot be set to " + std::to_string(baud) + " bit/s";
}

// Records that the device opened but the program had no memory for what drives it.
inline void FailOutOfMemory(DeviceOpenFailure* failure) {
  if (failure == nullptr) return;
  failure->number = err::kOutOfMemory;
  failure->problem = OpenProblem::kOther;
  failure->reason = "out of memory";
}

// The default host device of COMn where $VNI_COM<n> names none: /dev/ttyS<n-1>, or COMn
// on Windows.
std::string DefaultHostDevice(int port);

// What both devices do the same around their receive thread: starting it, and handing
// room over between the receiver, which takes bytes, and the thread, which found none and
// sleeps until RoomMade.
class ReceivingSerialDevice : public SerialDevice {
 public:
  using Room = std::function<size_t()>;
  using Patient = std::function<bool()>;
  using OnBytes = std::function<void(const uint8_t*, size_t)>;
  using OnError = std::function<void(int, bool)>;

  void StartReceiving(Room room, Patient patient, OnBytes on_bytes, OnError on_error) final;
  void RoomMade() final;

 protected:
  // The receive thread, until it is stopped.
  virtual void Receive(const Room& room, const Patient& patient, const OnBytes& on_bytes,
                       const OnError& on_error) = 0;
  // Sleeps until WakeForRoom or the stop: false for the stop.
  virtual bool SleepForRoom() = 0;
  // Wakes the thread in SleepForRoom (or its next one).
  virtual void WakeForRoom() = 0;

  // The room the receiver has; 0 only when the thread was stopped while it waited for
  // room to be made.
  size_t AwaitRoom(const Room& room);

  // Ends the receive thread: `stop` tells it to return. The devices call it first in
  // their destructors, while everything the thread uses is still there.
  template <typename Stop>
  void EndReceiving(Stop stop) {
    if (!thread_.joinable()) return;
    stop();
    thread_.join();
  }

 private:
  std::atomic<bool> waiting_for_room_{false};
  std::thread thread_;
};

}  // namespace vni
