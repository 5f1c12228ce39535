// The board's wall clock: host time plus a settable offset, persisted under the root.
// settimeofday on the board sets the offset; the host clock is never touched.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>

namespace platform {

std::chrono::system_clock::time_point board_now();
// As time(2) / gettimeofday(2) on the board.
std::int64_t board_time();
int board_gettimeofday(timeval* tv);
// As settimeofday(2): sets the offset so board_now() reads tv; journaled. 0, or -1.
int board_settimeofday(const timeval* tv);
std::chrono::nanoseconds board_clock_offset();

}  // namespace platform
