// The monotonic clock and the 18.2065 Hz timer ticks derived from it.
#include "platform/clock.h"

#include <errno.h>
#include <time.h>

namespace vni {

namespace {

// The PC timer runs at 1193180 / 65536 ticks a second (kTicksPerSecond exactly), that is
// kTickNum ticks in kTickDen nanoseconds (the fraction in lowest terms). Splitting off
// whole multiples keeps the products within 64 bits, so tick boundaries are exact.
constexpr int64_t kTickNum = 59659;
constexpr int64_t kTickDen = 3276800000000;
static_assert(static_cast<double>(kTickNum) * 1e9 / static_cast<double>(kTickDen) ==
              kTicksPerSecond);

}  // namespace

int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t TicksAt(int64_t nanos) {
  return nanos / kTickDen * kTickNum + nanos % kTickDen * kTickNum / kTickDen;
}

int64_t TickCount() {
  return TicksAt(MonotonicNanos());
}

int64_t TickStartNanos(int64_t tick) {
  // The first nanosecond whose tick count is `tick`: the ceiling of tick * kTickDen / kTickNum.
  return tick / kTickNum * kTickDen + (tick % kTickNum * kTickDen + kTickNum - 1) / kTickNum;
}

void SleepUntilNanos(int64_t nanos) {
  timespec until{};
  until.tv_sec = static_cast<time_t>(nanos / 1000000000);
  until.tv_nsec = static_cast<long>(nanos % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace vni
