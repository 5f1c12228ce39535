// sim/clock_offset as the board clock loads it: any text, at host times from the epoch to the
// latest second; an offset taken never moves the board clock out of its range.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/board_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t pick = 0;
    std::memcpy(&pick, data, 8);
    constexpr std::int64_t kLatest = platform::kBoardClockLatestSecond * 1000000000;
    const std::int64_t host = static_cast<std::int64_t>(pick % static_cast<std::uint64_t>(kLatest));
    const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
    const auto host_now = std::chrono::system_clock::time_point{std::chrono::nanoseconds{host}};
    if (auto offset = platform::parse_clock_offset(text, host_now)) {
        std::int64_t board = 0;
        if (__builtin_add_overflow(host, offset->count(), &board)) std::abort();
        if (board < 0 || board >= kLatest) std::abort();
    }
    return 0;
}
