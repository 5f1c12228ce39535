// The board's monotonic clock: every time-out and schedule of board code reads it. A setting
// of the board's wall clock never moves it. Tests replace it with a clock that moves only
// when they step it.
#pragma once

#include <cstdint>

namespace platform {

// Microseconds since an arbitrary start (CLOCK_MONOTONIC, or the stepped clock).
std::int64_t mono_now_us();

// Test seam: a clock that stands at start_us until advanced; use_real_mono_clock() goes back
// to the system's monotonic clock.
void use_manual_mono_clock(std::int64_t start_us);
void advance_mono_clock_us(std::int64_t us);
inline void advance_mono_clock_ms(std::int64_t ms) { advance_mono_clock_us(ms * 1000); }
void use_real_mono_clock();
bool mono_clock_is_manual();

}  // namespace platform
