// The one waiting primitive of the program.
//
// Every loop that would poll "again at once" calls Waiter::Wait, which returns when a key
// may have arrived (the terminal's input fd is readable, on Windows the console's input
// handle is signalled, or a test pushed a key), when the serial receive thread stored
// bytes or saw the line fail, when a break signal came, or after a short timeout. A Rest is a wait
// that bytes arriving do not cut short. An idle program therefore sleeps instead of spinning, while
// every event is seen as soon as it happens.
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

  // Thread-safe and async-signal-safe: makes the current or the next Wait or Rest return
  // at once.
  void Notify();
  // Thread-safe, for bytes that arrived on the line: ends the current or the next Wait at
  // once, as Notify does, but ends no Rest: it is kept for the Wait after the rest, so
  // that a reader resting to take its bytes in handfuls is not woken by each handful.
  // Costs no system call unless a Wait is in progress.
  void NotifyArrival();
  // Returns after an event or after `timeout`, whichever comes first. Consumes the
  // notification, so a burst of notifications wakes one Wait. Called by the program's
  // thread only (the before-wait hook runs on it); other threads only Notify.
  void Wait(std::chrono::milliseconds timeout = kPollInterval);
  // Waits as Wait does, except that arrivals on the line do not end it (see
  // NotifyArrival). Called by the program's thread only.
  void Rest(std::chrono::milliseconds timeout);
  // Thread-safe: true while the program's thread is in a Rest.
  bool Resting() const { return (state_.load() & kModes) == kResting; }

 private:
  // Sleeps in poll until an event or the timeout; the before-wait hook first.
  void Sleep(std::chrono::milliseconds timeout);

  // What the program's thread is doing, and whether bytes arrived meanwhile.
  enum State : int { kBusy = 0, kWaiting = 1, kResting = 2, kModes = 3, kArrived = 4 };

  int event_fd_ = -1;
  int watch_fd_ = -1;
  std::function<void()> before_wait_;
  std::atomic<int> state_{kBusy};
  bool arrived_ = false;  // the program's thread only: bytes came, the next Wait returns
};

// Ctrl+Break. The terminal's signal handlers (SIGINT, SIGTERM, SIGHUP, SIGQUIT) request it.
// The program acts on it within a moment wherever it is: the console's writes, key reads
// and waits and the serial line's writes check BreakDue and end the program (ProgramEnd
// with kExitBreak). Before it ends, the program leaves the server as it found it as far as
// the line answers within a grace period (BeginBreakGrace), in which BreakDue is false.
bool BreakRequested();  // a break came; stays true
// A break came and is to be acted on now: always once requested, except during a grace
// period, and again once that has passed, so that steps which overrun it are cut short.
bool BreakDue();
void RequestBreak();  // async-signal-safe
// Starts the grace period: BreakDue is false for `seconds` from now.
void BeginBreakGrace(double seconds);
// The same bound for leaving the server on an error's way out, which is no break: from
// `seconds` from now on BreakDue is true, so that the steps which overrun it are cut short
// (ProgramEnd), until EndLeaveDeadline.
void BeginLeaveDeadline(double seconds);
void EndLeaveDeadline();
void ClearBreak();  // for tests; ends a grace period and a leave deadline too
// The waiter that RequestBreak notifies (the program's one waiter); may be null.
void SetBreakWaiter(Waiter* waiter);
// Makes the break notify no waiter if it notifies `waiter` (a waiter that ends).
void ForgetBreakWaiter(Waiter* waiter);

}  // namespace vni
