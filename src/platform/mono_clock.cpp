/*
 * Serves monotonic time from the system clock or a hand-stepped counter, chosen by an atomic flag
 * at each read. The wait helpers let a thread block on real time while its time-out is counted on
 * either clock.
 */
#include "platform/mono_clock.h"

#include <time.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<std::int64_t> g_manual_us{0};

}  // namespace

std::int64_t mono_now_us() {
    if (g_manual.load(std::memory_order_acquire)) return g_manual_us.load(std::memory_order_acquire);
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t mono_wait_slice_us(std::int64_t left_us) {
    if (left_us <= 0) return 0;
    // On the stepped clock 5000 left gives 2000, while 1500 is returned whole.
    if (left_us > kManualWaitSliceUs && mono_clock_is_manual()) return kManualWaitSliceUs;
    return left_us;
}

timespec system_mono_deadline_after_us(std::int64_t us) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    if (us < 0) us = 0;
    ts.tv_sec += static_cast<time_t>(us / 1000000);
    ts.tv_nsec += static_cast<long>(us % 1000000) * 1000L;
    // Both parts are below one second, so one carry is enough: 0.5 s plus 0.7 s gives 1 s and
    // 200000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_nsec -= 1000000000L;
        ts.tv_sec += 1;
    }
    return ts;
}

void use_manual_mono_clock(std::int64_t start_us) {
    // Stored before the flag, so a reader that sees manual mode also sees start_us.
    g_manual_us.store(start_us, std::memory_order_release);
    g_manual.store(true, std::memory_order_release);
}

void advance_mono_clock_us(std::int64_t us) { g_manual_us.fetch_add(us, std::memory_order_acq_rel); }

void use_real_mono_clock() { g_manual.store(false, std::memory_order_release); }

bool mono_clock_is_manual() { return g_manual.load(std::memory_order_acquire); }

}  // namespace platform
