// The monotonic clock and the 18.2065 Hz timer ticks derived from it.
#include "platform/clock.h"

#include <errno.h>
#include <time.h>

#include <atomic>

namespace vni {

namespace {

// The PC timer runs at 1193180 / 65536 ticks a second (kTicksPerSecond exactly), that is
// kTickNum ticks in kTickDen nanoseconds (the fraction in lowest terms). Splitting off
// whole multiples keeps the products within 64 bits, so tick boundaries are exact.
constexpr int64_t kTickNum = 59659;
constexpr int64_t kTickDen = 3276800000000;
static_assert(static_cast<double>(kTickNum) * 1e9 / static_cast<double>(kTickDen) ==
              kTicksPerSecond);

int64_t RealNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The test-only time scale: scaled time = scaled_origin + (real - real_origin) * scale.
// Set before other threads read the clock, so relaxed accesses suffice.
std::atomic<double> time_scale{1.0};
std::atomic<int64_t> real_origin{0};
std::atomic<int64_t> scaled_origin{0};

int64_t ScaledFromReal(int64_t real) {
  const double scale = time_scale.load(std::memory_order_relaxed);
  if (scale == 1.0) return real;
  const int64_t origin = real_origin.load(std::memory_order_relaxed);
  return scaled_origin.load(std::memory_order_relaxed) +
         static_cast<int64_t>(static_cast<double>(real - origin) * scale);
}

int64_t RealFromScaled(int64_t scaled) {
  const double scale = time_scale.load(std::memory_order_relaxed);
  if (scale == 1.0) return scaled;
  const int64_t origin = scaled_origin.load(std::memory_order_relaxed);
  return real_origin.load(std::memory_order_relaxed) +
         static_cast<int64_t>(static_cast<double>(scaled - origin) / scale);
}

}  // namespace

int64_t MonotonicNanos() {
  return ScaledFromReal(RealNanos());
}

void SetTimeScaleForTesting(double scale) {
  if (!(scale > 0)) return;
  const int64_t real = RealNanos();
  const int64_t scaled = ScaledFromReal(real);  // the clock goes on from where it stands
  real_origin.store(real, std::memory_order_relaxed);
  scaled_origin.store(scaled, std::memory_order_relaxed);
  time_scale.store(scale, std::memory_order_relaxed);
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
  nanos = RealFromScaled(nanos);
  if (nanos < 0) nanos = 0;
  timespec until{};
  until.tv_sec = static_cast<time_t>(nanos / 1000000000);
  until.tv_nsec = static_cast<long>(nanos % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace vni
