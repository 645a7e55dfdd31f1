// What the waiting primitive does the same on every platform: the program's thread's
// state, which tells an arrival on the line whether a wake-up is needed; and the break
// flag with its grace period (and the deadline of an error's way out), which the terminal's signal
// handlers (or the Windows console's control handler) set and the waits and the line's writes look
// at. The sleep itself and the wake-up are the platform's (wait.cpp, win/wait_win.cpp).
#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "platform/wait.h"

namespace vni {

namespace {

std::atomic<bool> g_break{false};
// The end of the grace period (MonotonicNanos), 0 when none was begun.
std::atomic<int64_t> g_grace_until{0};
// The end of the time for leaving the server on an error's way out, 0 when none runs.
std::atomic<int64_t> g_leave_until{0};
std::atomic<Waiter*> g_break_waiter{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<Waiter*>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

}  // namespace

void Waiter::NotifyArrival() {
  // Only a Wait in progress needs the event; otherwise the arrival is noted for the next
  // Wait. Each side changes the state in one step, so an arrival is either noted before
  // the program's thread looks at the state, or finds it waiting and wakes it.
  int state = state_.load();
  while ((state & kArrived) == 0) {
    if ((state & kModes) == kWaiting) {
      Notify();
      return;
    }
    if (state_.compare_exchange_weak(state, state | kArrived)) return;
  }
}

void Waiter::Wait(std::chrono::milliseconds timeout) {
  if ((state_.exchange(kWaiting) & kArrived) != 0 || arrived_) {
    // Bytes came since the last wait: whoever waits now may be waiting for them.
    state_.store(kBusy);
    arrived_ = false;
    if (before_wait_) before_wait_();
    return;
  }
  Sleep(timeout);
  // An arrival that found the wait in progress wrote the event; at worst, after the
  // timeout, that makes the next wait return early.
  state_.store(kBusy);
}

void Waiter::Rest(std::chrono::milliseconds timeout) {
  if ((state_.exchange(kResting) & kArrived) != 0) arrived_ = true;
  Sleep(timeout);
  if ((state_.exchange(kBusy) & kArrived) != 0) arrived_ = true;
}

bool BreakRequested() {
  return g_break.load(std::memory_order_acquire);
}

bool BreakDue() {
  const int64_t leave_until = g_leave_until.load(std::memory_order_acquire);
  if (leave_until != 0 && MonotonicNanos() >= leave_until) return true;
  if (!BreakRequested()) return false;
  const int64_t until = g_grace_until.load(std::memory_order_acquire);
  return until == 0 || MonotonicNanos() >= until;
}

void BeginBreakGrace(double seconds) {
  g_grace_until.store(MonotonicNanos() + static_cast<int64_t>(seconds * 1e9),
                      std::memory_order_release);
}

void BeginLeaveDeadline(double seconds) {
  g_leave_until.store(MonotonicNanos() + static_cast<int64_t>(seconds * 1e9),
                      std::memory_order_release);
}

void EndLeaveDeadline() {
  g_leave_until.store(0, std::memory_order_release);
}

void RequestBreak() {
  g_break.store(true, std::memory_order_release);
  if (Waiter* waiter = g_break_waiter.load(std::memory_order_acquire)) waiter->Notify();
}

void ClearBreak() {
  g_break.store(false, std::memory_order_release);
  g_grace_until.store(0, std::memory_order_release);
  g_leave_until.store(0, std::memory_order_release);
}

void SetBreakWaiter(Waiter* waiter) {
  g_break_waiter.store(waiter, std::memory_order_release);
}

void ForgetBreakWaiter(Waiter* waiter) {
  g_break_waiter.compare_exchange_strong(waiter, nullptr);
}

}  // namespace vni
