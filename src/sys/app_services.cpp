/*
 * Holds process-wide values and forwards service calls through function pointers that can be
 * replaced at run time. Until something is installed, the defaults do nothing or return 0, except
 * msleep, which really sleeps. The pointers are atomic one by one, not as a group, so a call made
 * during an install may meet a mix of old and new services.
 */
#include "sys/app_services.h"

#include <errno.h>
#include <time.h>

#include <atomic>

std::atomic<std::uint32_t> vm_timer_ticks{0};
std::atomic<std::uint32_t> g_local_ip{0};
std::atomic<std::uint32_t> g_netmask{0};
std::atomic<std::uint32_t> g_router_ip{0};
char g_ascUtilName[10] = "TORB";  // "ZERT" once the board type says auto-attendant
std::atomic<std::uint32_t> g_dw2ndLocalIpAddr{0};
std::uint8_t g_o2ndMacAddress[6] = {};
std::atomic<std::uint8_t> g_ucDSCP{0};
std::atomic<std::uint8_t> g_bDownloading{0};

// Never waits: of several simultaneous callers, one changes 0 to 1 and gets true, the rest get
// false.
bool download_token_take() {
    std::uint8_t free_token = 0;
    return g_bDownloading.compare_exchange_strong(free_token, 1);
}

// Clears the token without checking who holds it, so only a caller whose take returned true may
// use it.
void download_token_give_back() { g_bDownloading.store(0); }

namespace {

void noop() {}
int zero() { return 0; }
int zero_arg(void*) { return 0; }
std::uint32_t no_mac(const std::uint32_t*, std::uint8_t*) { return 0; }

void real_msleep(unsigned ms) {
    // Split because tv_nsec must stay below one billion: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // On a signal nanosleep stores the time left in ts, so the retry sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::atomic<void (*)()> g_wd_disable{noop};
std::atomic<void (*)()> g_wd_enable{noop};
std::atomic<void (*)(unsigned)> g_msleep{real_msleep};
std::atomic<std::uint32_t (*)(const std::uint32_t*, std::uint8_t*)> g_mac_search{no_mac};
std::atomic<int (*)()> g_in_maint{zero};
std::atomic<int (*)()> g_log_state{zero};
std::atomic<int (*)(void*)> g_mnt_init{zero_arg};
std::atomic<int (*)()> g_buls_init{zero};
std::atomic<void (*)()> g_mnt_shutdown{noop};

}  // namespace

// A null member puts the default back, so the forwarding functions below never call through a null
// pointer.
void install_app_services(const AppServices& s) {
    g_wd_disable = s.watchdog_disable ? s.watchdog_disable : noop;
    g_wd_enable = s.watchdog_enable ? s.watchdog_enable : noop;
    g_msleep = s.msleep ? s.msleep : real_msleep;
    g_mac_search = s.GetPelx_MacSearch ? s.GetPelx_MacSearch : no_mac;
}

void install_console_services(const ConsoleServices& s) {
    g_in_maint = s.mnt_getInMaintenance ? s.mnt_getInMaintenance : zero;
    g_log_state = s.mnt_IsLogState ? s.mnt_IsLogState : zero;
    g_mnt_init = s.MNT_Initialize ? s.MNT_Initialize : zero_arg;
    g_buls_init = s.BULS_Initialize ? s.BULS_Initialize : zero;
    g_mnt_shutdown = s.MNT_Shutdown ? s.MNT_Shutdown : noop;
}

// The pointer is loaded once per call, so a call already under way finishes in the old function
// even if another is installed meanwhile.
void watchdog_disable() { g_wd_disable.load()(); }
void watchdog_enable() { g_wd_enable.load()(); }
void msleep(unsigned ms) { g_msleep.load()(ms); }
std::uint32_t GetPelx_MacSearch(const std::uint32_t* ip, std::uint8_t* mac) {
    return g_mac_search.load()(ip, mac);
}
int mnt_getInMaintenance() { return g_in_maint.load()(); }
int mnt_IsLogState() { return g_log_state.load()(); }
int MNT_Initialize(void* arg) { return g_mnt_init.load()(arg); }
int BULS_Initialize() { return g_buls_init.load()(); }
void MNT_Shutdown() { g_mnt_shutdown.load()(); }
