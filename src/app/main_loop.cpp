/*
 * Brings the board up in a fixed sequence and then repeats one pass per tick on the same thread
 * until g_main becomes non-zero. Steps owned by upper folders are reached through the extensions
 * table, so they have to be installed before start-up gets to them. Each pass takes at most one
 * message from the main queue, then runs the registration or timed work and the LEDs, and sleeps
 * for the tick. Work done in a pass therefore delays everything behind it, the next watchdog pulse
 * included.
 */
#include "app/main_loop.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/dsp_bringup.h"
#include "app/extensions.h"
#include "app/network_identity.h"
#include "app/playback_feeder.h"
#include "app/record_writer.h"
#include "app/registration.h"
#include "app/zolan_msg.h"
#include "link/typed_queue.h"
#include "platform/board_conf.h"
#include "platform/journal.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/config_store.h"
#include "sys/fault_log.h"
#include "sys/logger.h"

namespace app {
namespace {

// Fixed when this source is compiled, so rebuilding other sources alone leaves the banner's date
// and time as they were.
constexpr const char kBuildDate[] = __DATE__;
constexpr const char kBuildTime[] = __TIME__;

void run(void (*step)()) {
    if (step) step();
}

}  // namespace

unsigned tick_ms() {
    // Read once: the loop asks every tick.
    static const unsigned tick = [] {
        const long t = platform::board_conf_int("tick_ms", 10, 1, 1000);
        return t > 0 && t < 1000 ? static_cast<unsigned>(t) : 10u;
    }();
    return tick;
}

void app_msleep(unsigned ms) {
    if (ms) sleep_ms(ms);
}

void board_startup() {
    std::printf("\n\ntorb start    :: %s, %s\n\n", kBuildDate, kBuildTime);
    setthreadname("main");
    set_priority();
    {
        // The same lock vapi_getSpuCodeVersion holds while it fills these texts.
        std::lock_guard hold(g_dsp_codes_lock);
        std::memset(g_ascSPUCode, 0, sizeof g_ascSPUCode);
        std::memset(g_ascMSPCode, 0, sizeof g_ascMSPCode);
        std::memset(g_ascT38Code, 0, sizeof g_ascT38Code);
    }
    vm_timer_ticks = 0;
    _InitGpio();
    mt_printf("\r\n\r\n*************************************************************\r\n");
    app_watchdog_disable();
    {
        std::lock_guard hold(g_sysupstring_lock);
        sysupstring[0] = 0;
    }
    _InitDev();
    // A failure does not stop start-up. In DHCP mode the stored setting is switched to FIXED and
    // committed, and clearing g_watchdog makes message_service leave out its pulse.
    if (_InitVal() == -1) {
        if (g_bdhcp_mode) {
            ConfigSetParam("IF0DHCP", "FIXED");
            mt_printf("Dhcp mode changed : Fixed Mode\n");
            ConfigCommit();
            sleep_ms(300);
        }
        g_watchdog = 0;
    }
    std::printf("start tdm_Init_Highway_Control_Register");
    tdm_Init_Highway_Control_Register();
    run(extensions().console_start);
    Vapi_Init_Dev();
    resizefaultlog(20);
    run(extensions().prompt_dirs);
    watchdog_pulse();
    init_zolanprot();
    run(extensions().web_start);
    RecordThreadStart();
    run(extensions().delivery_start);
    watchdog_pulse();
}

void main_loop_pass() {
    vm_timer_ticks.fetch_add(1);
    message_service();
    check_fcdTxRx_reset();
    ::msleep(tick_ms());
    // Stdout may be block-buffered when it is not a terminal; flushing once a pass keeps printed
    // text from lingering there.
    std::fflush(stdout);
}

void run_main_loop() {
    // The flag is tested between passes, so after exit_mainapp the current pass still finishes,
    // its sleep included.
    g_main = 0;
    while (g_main == 0) main_loop_pass();
    delthreadname(0);
}

}  // namespace app

using namespace app;

int set_priority() {
    if (platform::board_conf_int("keep_nice_0", 0, 0, 1) != 0) {
        // The whole-board tests may keep the simulated board at the host's own priority.
        platform::journal("nice_kept", {{"nice", 0}});
        return getpriority(PRIO_PROCESS, 0);
    }
    // Linux clamps 20 to 19, the weakest nice value, so processes at normal niceness are favoured
    // when the CPU is short.
    setpriority(PRIO_PROCESS, 0, 20);
    return getpriority(PRIO_PROCESS, 0);
}

void exit_mainapp() {
    mt_printf("\r\nexit main app...\r\n");
    g_main = 1;
    app_watchdog_disable();
}

void timed_service() { timed_led_service(); }

void message_service() {
    if (g_watchdog) watchdog_pulse();
    const int handle = g_main_msgq_id[cslink::APP_MAIN];
    if (handle >= 0) {
        const int n = cslink::ptMsgQReceive(handle, std::span<std::uint8_t>(g_main_msgq_recvbuf));
        if (n > 0) {
            process_zolan_msg(std::span<const std::uint8_t>(g_main_msgq_recvbuf, static_cast<std::size_t>(n)));
            // Wiped after use so that a shorter message next time has no leftover bytes of this
            // one behind it.
            std::memset(g_main_msgq_recvbuf, 0, sizeof g_main_msgq_recvbuf);
        }
    }
    // While a download runs, registration, timed work and polling pause, but messages are still
    // taken and the LEDs still driven.
    if (g_bDownloading == 0) {
        // Registration is processed until both the caller id and the cadence flags are set; from
        // then on the timed service takes its place. Polling runs in either case.
        if (g_bset_callid && g_bset_cadence) timed_service();
        else process_registration();
        process_polling();
    }
    s1_led_control();
}

int app_main() {
    board_startup();
    run_main_loop();
    return 0;
}
