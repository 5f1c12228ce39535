#include "sys/app_services.h"

#include <time.h>

#include <atomic>

volatile std::uint32_t vm_timer_ticks = 0;

namespace {

void noop() {}
int zero() { return 0; }

void real_msleep(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

std::atomic<void (*)()> g_wd_disable{noop};
std::atomic<void (*)()> g_wd_enable{noop};
std::atomic<void (*)(unsigned)> g_msleep{real_msleep};
std::atomic<int (*)()> g_in_maint{zero};
std::atomic<int (*)()> g_log_state{zero};

}  // namespace

void install_app_services(const AppServices& s) {
    g_wd_disable = s.watchdog_disable ? s.watchdog_disable : noop;
    g_wd_enable = s.watchdog_enable ? s.watchdog_enable : noop;
    g_msleep = s.msleep ? s.msleep : real_msleep;
}

void install_console_services(const ConsoleServices& s) {
    g_in_maint = s.mnt_getInMaintenance ? s.mnt_getInMaintenance : zero;
    g_log_state = s.mnt_IsLogState ? s.mnt_IsLogState : zero;
}

void watchdog_disable() { g_wd_disable.load()(); }
void watchdog_enable() { g_wd_enable.load()(); }
void msleep(unsigned ms) { g_msleep.load()(ms); }
int mnt_getInMaintenance() { return g_in_maint.load()(); }
int mnt_IsLogState() { return g_log_state.load()(); }
