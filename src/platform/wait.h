// The one waiting primitive of the program.
//
// Every loop that would poll "again at once" calls Waiter::Wait, which returns when a key
// may have arrived (the terminal's input fd is readable, or a test pushed a key), when the
// serial receive thread stored bytes or saw the line fail, when a break signal came, or
// after a short timeout. An idle program therefore sleeps instead of spinning, while every
// event is seen as soon as it happens.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace vni {

class Waiter {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{10};

  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Also wake when this fd is readable (the terminal's input); -1 for none.
  void WatchFd(int fd);
  // Called before every sleep: the console presents the screen here.
  void SetBeforeWait(std::function<void()> hook);

  // Thread-safe and async-signal-safe: makes the current or the next Wait return at once.
  void Notify();
  // Returns after an event or after `timeout`, whichever comes first. Consumes the
  // notification, so a burst of notifications wakes one Wait. Called by the program's
  // thread only (the before-wait hook runs on it); other threads only Notify.
  void Wait(std::chrono::milliseconds timeout = kPollInterval);

 private:
  int event_fd_ = -1;
  int watch_fd_ = -1;
  std::function<void()> before_wait_;
};

// Ctrl+Break. The terminal's signal handlers (SIGINT, SIGTERM, SIGHUP, SIGQUIT) set it;
// the console ends the program at the next screen write or key read when it is set.
bool BreakRequested();
void RequestBreak();  // async-signal-safe
void ClearBreak();    // for tests
// The waiter that RequestBreak notifies (the program's one waiter); may be null.
void SetBreakWaiter(Waiter* waiter);

}  // namespace vni
