// The board's wall clock: host time plus a settable offset, persisted under the root.
// settimeofday on the board sets the offset; the host clock is never touched.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The latest second the board clock may read, as the kernel bounds settimeofday: a margin of
// 30 years below the second at which the clock's nanoseconds overflow.
inline constexpr std::int64_t kBoardClockLatestSecond = INT64_MAX / 1000000000 - 30LL * 365 * 86400;
// Longest sim/clock_offset the board reads.
inline constexpr std::size_t kClockOffsetFileMax = 64;

std::chrono::system_clock::time_point board_now();
// As time(2) / gettimeofday(2) on the board.
std::int64_t board_time();
int board_gettimeofday(timeval* tv);
// As settimeofday(2): sets the offset so board_now() reads tv; journaled. 0, or -1.
int board_settimeofday(const timeval* tv);
std::chrono::nanoseconds board_clock_offset();

// The offset a sim/clock_offset text holds: decimal nanoseconds, white space around them. nullopt,
// with the reason, for any other text and for an offset that would put the board clock outside
// 0 .. kBoardClockLatestSecond at host time host_now.
std::optional<std::chrono::nanoseconds> parse_clock_offset(std::string_view text,
                                                           std::chrono::system_clock::time_point host_now,
                                                           std::string* reason = nullptr);

}  // namespace platform
