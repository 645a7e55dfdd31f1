// Monotonic time and the PC timer ticks that pauses count.
#pragma once

#include <cstdint>

namespace vni {

inline constexpr double kTicksPerSecond = 18.20648193359375;

// Nanoseconds of the monotonic clock.
int64_t MonotonicNanos();
// The tick count of an 18.2065 Hz timer derived from the monotonic clock.
int64_t TickCount();
// The tick count at monotonic time `nanos` (not negative).
int64_t TicksAt(int64_t nanos);
// Monotonic time at which tick `tick` begins.
int64_t TickStartNanos(int64_t tick);
// Sleeps until the monotonic clock reaches `nanos` (returns at once if it has).
void SleepUntilNanos(int64_t nanos);

// For tests only (the fuzz targets): from this call on, MonotonicNanos runs `scale` times
// faster than real time (continuing from its value at the call), and SleepUntilNanos, and
// so every Pause, sleeps correspondingly less. The pauses and grace times of the program
// then cost 1/scale of their real time. 1 restores real time; a scale not above 0 is
// ignored. Call it before other threads read the clock; the program never calls it.
void SetTimeScaleForTesting(double scale);

}  // namespace vni
