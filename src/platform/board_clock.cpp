/*
 * Keeps the board's date as a signed nanosecond offset that is added to a fresh host reading
 * whenever the time is asked for. Readers take the lock and go through offset_locked, which brings
 * in the stored offset the first time a root is seen. Setting the clock turns the wanted time into
 * a new offset, keeps it in memory, writes it under the root and then journals it. The parser
 * touches no shared state and needs no lock.
 */
#include "platform/board_clock.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/journal.h"
#include "platform/root.h"
#include "platform/sim_files.h"

namespace platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Guards the two variables below. It is not recursive, so code that holds it must call
// offset_locked and not board_now or board_clock_offset, which would lock it again.
std::mutex g_clock_mutex;
std::string g_loaded_for;  // root whose offset g_offset holds
nanoseconds g_offset{0};

// The offset lives in <root>/sim/clock_offset so a restart keeps the board's date.
nanoseconds offset_locked() {
    // Without a root there is no file to read, so the offset is whatever this process last set,
    // zero at first.
    if (!has_root()) return g_offset;
    std::string here = root().string();
    if (g_loaded_for != here) {
        // Recorded before the read, so a missing or refused file is tried once per root and not at
        // every clock reading. The reset to zero keeps the previous root's offset from carrying
        // over.
        g_loaded_for = here;
        g_offset = nanoseconds{0};
        if (auto text = read_whole_file(sim_path("clock_offset"), kClockOffsetFileMax)) {
            std::string reason;
            if (auto offset = parse_clock_offset(*text, system_clock::now(), &reason)) {
                g_offset = *offset;
            } else {
                report_refused("clock_offset", reason + "; the board clock runs at host time");
            }
        }
    }
    return g_offset;
}

}  // namespace

system_clock::time_point board_now() {
    std::lock_guard lock(g_clock_mutex);
    return system_clock::now() + std::chrono::duration_cast<system_clock::duration>(offset_locked());
}

std::int64_t board_time() {
    return std::chrono::duration_cast<std::chrono::seconds>(board_now().time_since_epoch()).count();
}

int board_gettimeofday(timeval* tv) {
    if (tv == nullptr) {
        errno = EFAULT;
        return -1;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(board_now().time_since_epoch()).count();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder:
    // -250000 us gives 0 s and -250000 us, which becomes -1 s and 750000 us.
    if (tv->tv_usec < 0) {
        tv->tv_usec += 1000000;
        tv->tv_sec -= 1;
    }
    return 0;
}

int board_settimeofday(const timeval* tv) {
    if (tv == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // The kernel's own bounds: no time before the epoch, none so late that the clock's
    // nanoseconds (and this offset) would overflow.
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000 || tv->tv_sec < 0 ||
        static_cast<std::int64_t>(tv->tv_sec) >= kBoardClockLatestSecond) {
        errno = EINVAL;
        return -1;
    }
    nanoseconds offset;
    {
        std::lock_guard lock(g_clock_mutex);
        // Called for its side effect: it marks this root as loaded. Otherwise the next reader
        // could load the file over the offset set below.
        offset_locked();
        nanoseconds want = std::chrono::seconds{tv->tv_sec} + std::chrono::microseconds{tv->tv_usec};
        // With the host at 1000 s and a wanted time of 400 s the offset is -600 s, stored as
        // -600000000000.
        offset = want - std::chrono::duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
        g_offset = offset;
        if (has_root() && !write_file_atomic(sim_path("clock_offset"), std::to_string(offset.count()) + "\n")) {
            return -1;
        }
    }
    journal("settimeofday", {{"sec", static_cast<std::int64_t>(tv->tv_sec)},
                             {"usec", static_cast<std::int64_t>(tv->tv_usec)},
                             {"offset_ns", static_cast<std::int64_t>(offset.count())}});
    return 0;
}

nanoseconds board_clock_offset() {
    std::lock_guard lock(g_clock_mutex);
    return offset_locked();
}

std::optional<nanoseconds> parse_clock_offset(std::string_view text, system_clock::time_point host_now,
                                              std::string* reason) {
    auto refuse = [reason](const char* why) -> std::optional<nanoseconds> {
        if (reason != nullptr) *reason = why;
        return std::nullopt;
    };
    if (text.size() > kClockOffsetFileMax) return refuse("longer than an offset in nanoseconds");
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::int64_t value = 0;
    // from_chars accepts a minus sign but no plus sign. For too many digits it still moves end
    // past them, so such text passes the next test and is refused as out of range, while "12x"
    // stops early and is no whole number.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
        return refuse("not a whole number of nanoseconds");
    if (ec == std::errc::result_out_of_range) return refuse("offset out of range");
    // Bounds relative to the host clock, so that host time + offset never overflows.
    const std::int64_t host = std::chrono::duration_cast<nanoseconds>(host_now.time_since_epoch()).count();
    constexpr std::int64_t kLatest = kBoardClockLatestSecond * 1000000000;
    if (host < 0 || host >= kLatest) return refuse("the host clock lies outside the board clock's range");
    // The host check above keeps both subtractions from overflowing, which adding an unchecked
    // value to host would not. With host 100 and kLatest 1000, values from -100 to 899 pass.
    if (value < -host || value >= kLatest - host) return refuse("offset out of range");
    return nanoseconds{value};
}

}  // namespace platform
