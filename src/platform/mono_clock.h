// The board's monotonic clock: every time-out and schedule of board code reads it. A setting
// of the board's wall clock never moves it. Tests replace it with a clock that moves only
// when they step it.
#pragma once

#include <time.h>

#include <cstdint>

namespace platform {

// Microseconds since an arbitrary start (CLOCK_MONOTONIC, or the stepped clock).
std::int64_t mono_now_us();

// How long a thread waiting for left_us more on this clock may block before it reads the
// clock again: all of it on the system's clock; at most a short slice on the stepped clock,
// which moves without waking anyone. Never less than 1 for a positive left_us.
std::int64_t mono_wait_slice_us(std::int64_t left_us);
inline constexpr std::int64_t kManualWaitSliceUs = 2000;
// The system's CLOCK_MONOTONIC, us from now: the absolute deadline of a timed wait in the
// kernel, which waits on that clock whichever one the board reads.
timespec system_mono_deadline_after_us(std::int64_t us);

// Test seam: a clock that stands at start_us until advanced; use_real_mono_clock() goes back
// to the system's monotonic clock.
void use_manual_mono_clock(std::int64_t start_us);
void advance_mono_clock_us(std::int64_t us);
inline void advance_mono_clock_ms(std::int64_t ms) { advance_mono_clock_us(ms * 1000); }
void use_real_mono_clock();
bool mono_clock_is_manual();

}  // namespace platform
