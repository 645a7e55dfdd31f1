// The one waiting primitive: an eventfd for wake-ups from other threads and signal
// handlers, polled together with the terminal's input fd and a short timeout.
#include "platform/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace vni {

Waiter::Waiter() {
  event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Without it nothing can wake a wait; the program cannot run sensibly.
  if (event_fd_ < 0) std::abort();
}

Waiter::~Waiter() {
  ForgetBreakWaiter(this);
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

}  // namespace vni
