// The link stack's clock: monotonic (a setting of the board's wall clock never moves it),
// behind a seam that tests replace with a clock they step by hand.
#pragma once

#include <cstdint>

namespace cslink {

struct LinkTime {
    std::int64_t sec = 0;
    std::int64_t usec = 0;

    friend bool operator==(const LinkTime&, const LinkTime&) = default;
};

// -1, 0 or 1 as a is earlier than, equal to or later than b (seconds first, then microseconds).
constexpr int compare(const LinkTime& a, const LinkTime& b) {
    if (a.sec != b.sec) return a.sec < b.sec ? -1 : 1;
    if (a.usec != b.usec) return a.usec < b.usec ? -1 : 1;
    return 0;
}

// Microseconds since the clock's origin.
constexpr std::int64_t to_us(const LinkTime& t) { return t.sec * 1000000 + t.usec; }

LinkTime link_now();

// Sleeps that long on the link clock. On the manual clock nothing waits: the clock moves on by
// that much at once, after the sleep observer (when one is set) has seen the sleep begin.
void link_sleep_us(std::int64_t us);

// Test seam: a manual clock that only moves when advanced. use_monotonic_link_clock() goes
// back to the real clock.
void use_manual_link_clock(LinkTime start);
void advance_link_clock_us(std::int64_t us);
inline void advance_link_clock_ms(std::int64_t ms) { advance_link_clock_us(ms * 1000); }
void use_monotonic_link_clock();
// Called with the length of every sleep on the manual clock before the clock moves on; null
// for none.
void set_manual_sleep_observer(void (*observer)(std::int64_t us));

}  // namespace cslink
