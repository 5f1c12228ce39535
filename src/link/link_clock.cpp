#include "link/link_clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace cslink {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<std::int64_t> g_manual_us{0};
std::atomic<void (*)(std::int64_t)> g_sleep_observer{nullptr};

}  // namespace

LinkTime link_now() {
    if (g_manual.load(std::memory_order_acquire)) {
        std::int64_t us = g_manual_us.load(std::memory_order_acquire);
        return {us / 1000000, us % 1000000};
    }
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec / 1000)};
}

void use_manual_link_clock(LinkTime start) {
    g_manual_us.store(start.sec * 1000000 + start.usec, std::memory_order_release);
    g_manual.store(true, std::memory_order_release);
}

void advance_link_clock_us(std::int64_t us) { g_manual_us.fetch_add(us, std::memory_order_acq_rel); }

void use_monotonic_link_clock() { g_manual.store(false, std::memory_order_release); }

void set_manual_sleep_observer(void (*observer)(std::int64_t us)) { g_sleep_observer.store(observer); }

void link_sleep_us(std::int64_t us) {
    if (us <= 0) return;
    if (g_manual.load(std::memory_order_acquire)) {
        if (auto* observer = g_sleep_observer.load()) observer(us);
        advance_link_clock_us(us);
        return;
    }
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace cslink
