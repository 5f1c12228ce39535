/*
 * Splits the platform's single microsecond count into seconds and microseconds for the link, and
 * passes clock switches and steps on to that platform clock. A sleep either blocks the thread or,
 * on the manual clock, moves time on.
 */
#include "link/link_clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

#include "platform/mono_clock.h"

// The link reads the board's one monotonic clock: stepping either steps both.
namespace cslink {
namespace {

std::atomic<void (*)(std::int64_t)> g_sleep_observer{nullptr};

}  // namespace

LinkTime link_now() {
    const std::int64_t us = platform::mono_now_us();
    return {us / 1000000, us % 1000000};
}

void use_manual_link_clock(LinkTime start) { platform::use_manual_mono_clock(start.sec * 1000000 + start.usec); }

void advance_link_clock_us(std::int64_t us) { platform::advance_mono_clock_us(us); }

void use_monotonic_link_clock() { platform::use_real_mono_clock(); }

void set_manual_sleep_observer(void (*observer)(std::int64_t us)) { g_sleep_observer.store(observer); }

void link_sleep_us(std::int64_t us) {
    if (us <= 0) return;
    if (platform::mono_clock_is_manual()) {
        if (auto* observer = g_sleep_observer.load()) observer(us);
        advance_link_clock_us(us);
        return;
    }
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    // nanosleep writes the time left back into ts, so a sleep cut short by a signal resumes with
    // the remainder instead of starting over.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace cslink
