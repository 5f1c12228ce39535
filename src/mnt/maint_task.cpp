#include "mnt/maint_task.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mnt/command_loop.h"
#include "mnt/memory_commands.h"
#include "mnt/network_commands.h"
#include "mnt/status_commands.h"
#include "mnt/store_commands.h"
#include "mnt/system_commands.h"
#include "platform/console_secrets.h"
#include "platform/owned_thread.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/data_socket.h"
#include "sys/line/console_startup.h"
#include "sys/line/line_driver.h"
#include "sys/line/line_multiplexer.h"
#include "sys/line/line_ticks.h"
#include "sys/logger.h"

char g_ascVersion[16] = "1.0Fd";
char g_ascRevDate[16] = __DATE__;
char g_ascLastUpdateTime[16] = __TIME__;
char g_ascLastUpdateDate[16] = __DATE__;

namespace mnt {
namespace {

constexpr const char kThreadName[] = "Maint_Task";
constexpr const char kModuleTime[] = __TIME__;
constexpr const char kModuleDate[] = __DATE__;
constexpr int kIdlePollMs = 5;

std::atomic<int> g_InMntMode{0};
std::atomic<int> user_in_maintenance{0};

std::mutex g_thread_lock;  // the thread object
std::atomic<bool> g_stop{false};
constexpr std::size_t kThreadStack = 32 * 1024;
platform::OwnedThread g_maint_thread;  // guarded by g_thread_lock

std::mutex g_delay_lock;
LoginDelay g_delay;
int g_failures_in_a_row = 0;  // Maint_Task only

// Waits ms on the board's tick clock from start; false when told to stop meanwhile.
bool pause_ms(std::int32_t start, int ms) {
    while (!line::ms_passed(start, ms)) {
        // A hand-over ends the login at once: the next operator need not sit out this pause.
        if (g_stop || LI_GetHandOvers(0) != LI_GetLockedHandOvers(0)) return false;
        vm_DataSleep(kIdlePollMs);
    }
    return !g_stop;
}

bool password_matches(const char* word) {
    platform::ConsoleSecrets secrets = platform::console_secrets();
    return platform::console_secret_check(&secrets, platform::kConsolePassword, word);
}

// Login: true when the operator is in; false back to idle.
bool login() {
    ParArgs rec;
    par_clear(&rec);
    for (;;) {
        uart_InitDisplay();
        const int r = PAR_GetArguments(0, 0, 1, 1, &rec, kMntIdleTicks, nullptr);
        if (r == 0 && rec.argc > 0) {
            if (password_matches(rec.argv[0])) {
                g_failures_in_a_row = 0;
                return true;
            }
            // Unlike the board this comes from, a wrong password is logged and slows the next
            // try: a guesser on the remote line gets one word per growing pause.
            ++g_failures_in_a_row;
            const std::int32_t start = lm_gettimeby10ms();
            mt_printf("\r\nmaintenance console: wrong password\r\n");
            if (!pause_ms(start, login_delay_ms(g_failures_in_a_row))) return false;
            continue;
        }
        if (r == 0 || r == kParTimedOut) {
            mt_printf("\n\r");
            return false;
        }
        if (r == kParLineClosed) return false;
    }
}

// Idle: true when a login is to start, on a key or because a remote session has just taken
// the console over. `seen` is the count of hand-overs the console has answered.
bool login_wanted(unsigned* seen) {
    const unsigned now = LI_GetHandOvers(0);
    if (now != *seen) {
        *seen = now;
        // The operator who was accepted on the remote line gets the password prompt there at
        // once, whatever came with the remote password: no key is waited for, none is lost.
        if (LI_GetIputLine(0) != kCommSerialLine) return true;
    }
    unsigned char c = 0;
    return mt_getchar(&c) == 0;
}

void Maint_Task() {
    setthreadname(kThreadName);
    WaitTaskStartEventNormal();
    mt_printf("\n\r Quarn-JW System, %s Maintenance Utility \n\r version %s, last updated time & date - %s, %s\n\r",
              g_ascUtilName, g_ascVersion, g_ascLastUpdateTime, g_ascLastUpdateDate);
    WaitTaskStartEvent();
    unsigned seen = LI_GetHandOvers(0);
    while (!g_stop) {
        if (!login_wanted(&seen)) {
            vm_DataSleep(kIdlePollMs);
            continue;
        }
        g_InMntMode = 1;
        // The login and session belong to the operator on the line now: once the console is
        // handed to another (a remote session ends, takes over or gives the console back) the
        // line reads as gone and the session ends; the next operator logs in afresh.
        LI_LockInputLine(0);
        seen = LI_GetLockedHandOvers(0);
        const int device = LI_GetPrintLine(0);
        LI_DisablePrintLine(device, 0);
        if (login()) {
            mnt_setInMaintenance(kThreadName, 1);
            MNT_Main(nullptr);
            mnt_setInMaintenance(kThreadName, 0);
            mt_flush();
            mnt_DisplayGreetingPassword();
        }
        LI_EnablePrintLine(device, 0);
        LI_UnlockInputLine(0);
        g_InMntMode = 0;
    }
    delthreadname(0);
}

}  // namespace

int login_delay_ms(int failures) {
    std::lock_guard g(g_delay_lock);
    return line::growing_pause_ms(failures, g_delay.base_ms, g_delay.max_ms);
}

void set_login_delay(const LoginDelay& d) {
    std::lock_guard g(g_delay_lock);
    g_delay = d;
}

int MNT_Initialize(void*) {
    std::lock_guard g(g_thread_lock);
    if (g_maint_thread.joinable()) return 0;  // one console thread per process
    par_reset(&main_history());
    par_init(&main_history(), kMntPrompt, 10);
    g_InMntMode = 0;
    g_stop = false;
    g_failures_in_a_row = 0;
    g_maint_thread.start({.name = kThreadName, .stack = kThreadStack}, Maint_Task, [] { g_stop = true; });
    return 0;
}

void maint_shutdown() {
    std::lock_guard g(g_thread_lock);
    g_stop = true;
    g_maint_thread.stop();
    user_in_maintenance = 0;
    g_InMntMode = 0;
}

int mnt_setInMaintenance(const char* name, int on) {
    if (name == nullptr || std::strcmp(name, kThreadName) != 0) return 0;
    user_in_maintenance = on != 0 ? 1 : 0;
    return 1;
}

int mnt_getInMaintenance() { return user_in_maintenance; }
int mnt_IsLogState() { return g_InMntMode; }

void uart_InitDisplay() {
    mt_printf("\r\n#############################################\r\n");
    mt_printf("     Quistor %s %s (%s)\r\n", g_ascUtilName, g_ascVersion, g_ascRevDate);
    mt_printf("#############################################\r\n\r\n");
    mt_printf("Enter Password: ");
}

void mnt_DisplayGreetingPassword() {
    mt_printf("\n\n\n\r Quarn-JW System, %s Maintenance Utility\n\r", g_ascUtilName);
    mt_printf("\t\t\x07\x07- %s, %s\n\r", kModuleTime, kModuleDate);
}

void install_console() {
    ConsoleServices s{};
    s.mnt_getInMaintenance = mnt_getInMaintenance;
    s.mnt_IsLogState = mnt_IsLogState;
    s.MNT_Initialize = MNT_Initialize;
    s.MNT_Shutdown = maint_shutdown;
    s.BULS_Initialize = BULS_Initialize;
    install_console_services(s);
    install_status_commands();
    install_memory_commands();
    install_network_commands();
    install_system_commands();
    install_store_commands();
}

}  // namespace mnt
