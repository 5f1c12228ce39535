#include "link/link_clock.h"

#include <time.h>

#include <atomic>

namespace cslink {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<std::int64_t> g_manual_us{0};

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

}  // namespace cslink
