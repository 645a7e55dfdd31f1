// The one waiting primitive: an eventfd for wake-ups from other threads and signal
// handlers, polled together with the terminal's input fd and a short timeout.
#include "platform/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/clock.h"

namespace vni {

namespace {

std::atomic<bool> g_break{false};
// The end of the grace period (MonotonicNanos), 0 when none was begun.
std::atomic<int64_t> g_grace_until{0};
std::atomic<Waiter*> g_break_waiter{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<Waiter*>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

}  // namespace

Waiter::Waiter() {
  event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Without it nothing can wake a wait; the program cannot run sensibly.
  if (event_fd_ < 0) std::abort();
}

Waiter::~Waiter() {
  Waiter* self = this;
  g_break_waiter.compare_exchange_strong(self, nullptr);
  close(event_fd_);
}

void Waiter::WatchFd(int fd) {
  watch_fd_ = fd;
}

void Waiter::SetBeforeWait(std::function<void()> hook) {
  before_wait_ = std::move(hook);
}

void Waiter::Notify() {
  // write(2) on an eventfd is async-signal-safe; a full counter (EAGAIN) already means
  // that the next Wait returns at once.
  const uint64_t one = 1;
  int saved_errno = errno;
  ssize_t ignored = write(event_fd_, &one, sizeof one);
  (void)ignored;
  errno = saved_errno;
}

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

void Waiter::Sleep(std::chrono::milliseconds timeout) {
  if (before_wait_) before_wait_();
  pollfd fds[2] = {{event_fd_, POLLIN, 0}, {watch_fd_, POLLIN, 0}};
  const nfds_t count = watch_fd_ >= 0 ? 2 : 1;
  const int millis = timeout.count() < 0 ? 0 : static_cast<int>(timeout.count());
  // EINTR (a signal, a window resize) simply ends this wait early.
  if (poll(fds, count, millis) > 0 && (fds[0].revents & POLLIN) != 0) {
    uint64_t value = 0;
    ssize_t ignored = read(event_fd_, &value, sizeof value);
    (void)ignored;
  }
}

bool BreakRequested() {
  return g_break.load(std::memory_order_acquire);
}

bool BreakDue() {
  if (!BreakRequested()) return false;
  const int64_t until = g_grace_until.load(std::memory_order_acquire);
  return until == 0 || MonotonicNanos() >= until;
}

void BeginBreakGrace(double seconds) {
  g_grace_until.store(MonotonicNanos() + static_cast<int64_t>(seconds * 1e9),
                      std::memory_order_release);
}

void RequestBreak() {
  g_break.store(true, std::memory_order_release);
  if (Waiter* waiter = g_break_waiter.load(std::memory_order_acquire)) waiter->Notify();
}

void ClearBreak() {
  g_break.store(false, std::memory_order_release);
  g_grace_until.store(0, std::memory_order_release);
}

void SetBreakWaiter(Waiter* waiter) {
  g_break_waiter.store(waiter, std::memory_order_release);
}

}  // namespace vni
