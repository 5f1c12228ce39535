/*
 * Counts the monotonic microsecond clock in 32-bit steps of 10 ms and does the time-out and pause
 * arithmetic on those counts.
 */
#include "sys/line/line_ticks.h"

#include <algorithm>

#include "platform/mono_clock.h"

std::int32_t lm_gettimeby10ms() {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(platform::mono_now_us() / 10000));
}

int lm_CheckTimeOut(std::int32_t start, std::uint32_t span) {
    const std::uint32_t elapsed = static_cast<std::uint32_t>(lm_gettimeby10ms()) - static_cast<std::uint32_t>(start);
    return elapsed > span ? 1 : 0;
}

namespace line {

bool ms_passed(std::int32_t start, int ms) {
    if (ms <= 0) return true;
    const auto ticks = static_cast<std::uint32_t>((ms + 9) / 10);
    // More than ticks - 1 means at least ticks: 25 ms rounds up to 3, and an elapsed 3 > 2 passes.
    return lm_CheckTimeOut(start, ticks - 1) != 0;
}

int growing_pause_ms(int failures, int base_ms, int max_ms) {
    long ms = base_ms;
    for (int i = 1; i < failures && ms < max_ms; ++i) ms *= 2;
    return static_cast<int>(std::min<long>(ms, max_ms));
}

}  // namespace line
