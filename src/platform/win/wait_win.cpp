// The one waiting primitive on Windows: an auto-reset event for wake-ups from other
// threads and the console's control handler, waited on together with the console's input
// handle (WatchFd(0)) and a short timeout.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "platform/wait.h"

namespace vni {

namespace {

// Kernel handles fit in 32 bits on 64-bit Windows (so that 32-bit processes can share
// them), so the int members of Waiter hold them; sign extension gives them back.
int HandleToInt(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}
HANDLE IntToHandle(int value) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

}  // namespace

Waiter::Waiter() {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Without it nothing can wake a wait; the program cannot run sensibly.
  if (event == nullptr) std::abort();
  event_fd_ = HandleToInt(event);
}

Waiter::~Waiter() {
  ForgetBreakWaiter(this);
  CloseHandle(IntToHandle(event_fd_));
}

void Waiter::WatchFd(int fd) {
  // The console backend names the console's input as 0 (its InputFd).
  watch_fd_ = fd;
}

void Waiter::SetBeforeWait(std::function<void()> hook) {
  before_wait_ = std::move(hook);
}

void Waiter::Notify() {
  SetEvent(IntToHandle(event_fd_));
}

void Waiter::Sleep(std::chrono::milliseconds timeout) {
  if (before_wait_) before_wait_();
  HANDLE handles[2] = {IntToHandle(event_fd_), nullptr};
  DWORD count = 1;
  if (watch_fd_ >= 0) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input != nullptr && input != INVALID_HANDLE_VALUE) handles[count++] = input;
  }
  const DWORD millis = timeout.count() < 0 ? 0 : static_cast<DWORD>(timeout.count());
  // The event is auto-reset: the wait that it ends consumes it.
  WaitForMultipleObjects(count, handles, FALSE, millis);
}

}  // namespace vni
