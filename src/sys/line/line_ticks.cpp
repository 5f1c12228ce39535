#include "sys/line/line_ticks.h"

#include "platform/mono_clock.h"

std::int32_t lm_gettimeby10ms() {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(platform::mono_now_us() / 10000));
}

int lm_CheckTimeOut(std::int32_t start, std::uint32_t span) {
    const std::uint32_t elapsed = static_cast<std::uint32_t>(lm_gettimeby10ms()) - static_cast<std::uint32_t>(start);
    return elapsed > span ? 1 : 0;
}
