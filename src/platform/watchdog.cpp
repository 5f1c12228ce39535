#include "platform/watchdog.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/board_conf.h"
#include "platform/journal.h"
#include "platform/owned_thread.h"
#include "platform/restart.h"
#include "platform/root.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::mutex g_wd_mutex;
bool g_armed = false;
std::string g_timeout_for;  // root whose time-out g_timeout holds
milliseconds g_timeout{kWatchdogDefaultTimeout};
steady_clock::time_point g_last_pulse{};

// The main loop pulses every tick: one record per write would swamp the journal. The first
// write after an enable or disable is journaled as it comes, the rest as one summary a second.
bool g_series_started = false;
std::int64_t g_high_count = 0, g_low_count = 0;
steady_clock::time_point g_summary_at{};

void flush_summary_locked() {
    if (g_high_count == 0 && g_low_count == 0) return;
    journal("watchdog_pulses", {{"high", g_high_count}, {"low", g_low_count}});
    g_high_count = g_low_count = 0;
}

std::mutex g_monitor_mutex;
OwnedThread g_monitor;  // started and stopped under g_monitor_mutex

milliseconds timeout_locked() {
    if (g_timeout_for != root().string()) {
        g_timeout_for = root().string();
        g_timeout = milliseconds{board_conf_int("watchdog_timeout_ms", kWatchdogDefaultTimeout.count(),
                                                kWatchdogMinTimeout.count(), kWatchdogMaxTimeout.count())};
    }
    return g_timeout;
}

void monitor_loop() {
    while (!g_monitor.stop_requested()) {
        if (watchdog_expired(steady_clock::now())) {
            {
                std::lock_guard lock(g_wd_mutex);
                flush_summary_locked();
            }
            journal("watchdog_expired", {{"timeout_ms", static_cast<std::int64_t>(watchdog_timeout().count())}});
            restart("watchdog");
        }
        // Real time, as the expiry reads: a stepped board clock must not stall the monitor.
        std::this_thread::sleep_for(milliseconds{50});
    }
}

}  // namespace

void watchdog_enable() {
    {
        std::lock_guard lock(g_wd_mutex);
        flush_summary_locked();
        g_series_started = false;
        g_armed = true;
        // Arming starts a full period: the board has its whole time-out for the first pulse.
        g_last_pulse = steady_clock::now();
    }
    journal("watchdog_enable");
}

void watchdog_disable() {
    {
        std::lock_guard lock(g_wd_mutex);
        flush_summary_locked();
        g_series_started = false;
        g_armed = false;
    }
    journal("watchdog_disable");
}

void watchdog_write(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    const bool low = data[0] == 2 && data.size() >= 2;
    const bool high = data[0] == 1;
    const auto now = steady_clock::now();
    std::lock_guard lock(g_wd_mutex);
    if (low) g_last_pulse = now;
    if (!g_series_started || (!low && !high)) {
        g_series_started = true;
        g_summary_at = now;
        journal("watchdog_write", {{"half", high ? "high" : low ? "low" : "other"}, {"byte", static_cast<int>(data[0])},
                                   {"length", static_cast<std::int64_t>(data.size())}});
        return;
    }
    (low ? g_low_count : g_high_count) += 1;
    if (now - g_summary_at >= std::chrono::seconds{1}) {
        flush_summary_locked();
        g_summary_at = now;
    }
}

bool watchdog_armed() {
    std::lock_guard lock(g_wd_mutex);
    return g_armed;
}

milliseconds watchdog_timeout() {
    std::lock_guard lock(g_wd_mutex);
    return timeout_locked();
}

bool set_watchdog_timeout(milliseconds t) {
    if (t < kWatchdogMinTimeout || t > kWatchdogMaxTimeout) return false;
    std::lock_guard lock(g_wd_mutex);
    g_timeout = t;
    g_timeout_for = root().string();
    return true;
}

bool watchdog_expired(steady_clock::time_point now) {
    std::lock_guard lock(g_wd_mutex);
    return g_armed && now - g_last_pulse >= timeout_locked();
}

void watchdog_start_monitor() {
    std::lock_guard lock(g_monitor_mutex);
    if (g_monitor.joinable()) return;
    g_monitor.start({.name = "sim_watchdog"}, monitor_loop);
}

void watchdog_stop_monitor() {
    std::lock_guard lock(g_monitor_mutex);
    g_monitor.stop();
}

}  // namespace platform
