// What the serial devices of every platform do the same: the receive thread's start and
// its hand-over of room, and the host device of a COM port.
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/serial_device.h"
#include "platform/serial_device_internal.h"

namespace vni {

void ReceivingSerialDevice::StartReceiving(Room room, Patient patient, OnBytes on_bytes,
                                           OnError on_error) {
  if (thread_.joinable()) return;
  thread_ = std::thread(
      [this, room = std::move(room), patient = std::move(patient), on_bytes = std::move(on_bytes),
       on_error = std::move(on_error)] { Receive(room, patient, on_bytes, on_error); });
}

void ReceivingSerialDevice::RoomMade() {
  // Only a thread that has said it waits is woken, so a reader that takes byte by byte
  // costs no system call.
  if (!waiting_for_room_.exchange(false)) return;
  WakeForRoom();
}

size_t ReceivingSerialDevice::AwaitRoom(const Room& room) {
  while (true) {
    size_t free = room();
    if (free > 0) return free;
    // Said before the second look: a reader that takes bytes after it knows to wake us.
    waiting_for_room_.store(true);
    free = room();
    if (free > 0) {
      waiting_for_room_.store(false);
      return free;
    }
    if (!SleepForRoom()) return 0;
  }
}

std::string HostDeviceForPort(int port) {
  const std::string variable = "VNI_COM" + std::to_string(port);
  const char* value = std::getenv(variable.c_str());
  if (value != nullptr && *value != '\0') return value;
  return DefaultHostDevice(port);
}

}  // namespace vni
