/*
 * Drives the board's LEDs, prompt bits, watchdog line and restart through device handles that are
 * each bound to one role. _InitGpio() settles the board type, opens the handles and runs the LED
 * test. A write replaces the whole output byte, so the LED and prompt states are kept in shadow
 * words, each with its own lock. The two LED services count their own calls to time the blinking,
 * and g_watchdog decides whether pulses are sent. Sleeping and restarting go through hooks that
 * can be replaced.
 */
#include "app/board_control.h"

#include <errno.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/app_state.h"
#include "app/extensions.h"
#include "app/registration.h"
#include "platform/bootenv.h"
#include "platform/restart.h"
#include "platform/torbmisc.h"
#include "platform/watchdog.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/logger.h"

int fd_led = -1;
int fd_wdog = -1;
int fd_svcsw = -1;
int fd_mute = -1;
int fd_brdtype = -1;
std::uint8_t reg_flash_count = 0;
std::uint8_t s1_flash_count = 0;
std::uint8_t stop_reg_flash = 0;
std::uint8_t led_flash_cnt = 0;

namespace {

std::mutex g_led_lock;  // led_bits and its device write
std::uint32_t led_bits = 0;
std::mutex g_mute_lock;  // mute_bits and its device write
std::uint32_t mute_bits = 0;

// When a signal interrupts nanosleep(), it writes the time left into ts, so the loop sleeps only
// the rest.
void real_sleep(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
std::atomic<app::Sleeper> g_sleeper{real_sleep};

void default_restart(const char* cause) { platform::restart(cause); }
std::atomic<app::RestartHook> g_restart{default_restart};

// A handle that is not open is skipped. The shadow bits have changed all the same, so the first
// write after opening carries the full state.
void write_byte(int fd, std::uint8_t v) {
    if (fd < 0) return;
    platform::torbmisc_write(fd, std::span<const std::uint8_t>(&v, 1));
}

int open_role(int role, bool read_only) {
    const int fd = platform::torbmisc_open(read_only);
    if (fd < 0) return -1;
    if (platform::torbmisc_bind(fd, role) != 0) {
        platform::torbmisc_close(fd);
        return -1;
    }
    return fd;
}

void close_fd(int& fd) {
    if (fd >= 0) platform::torbmisc_close(fd);
    fd = -1;
}

constexpr const char* kRule = "==========================================";
constexpr unsigned kProcFaultBlinkMs = 500;

}  // namespace

// A set bit means the LED is off: from 15, all off, turning on mask 1 gives 14. The lock spans the
// device write as well, or two threads could leave the older byte on the device.
void WriteLED(std::uint32_t mask, int on) {
    std::lock_guard l(g_led_lock);
    if (on) led_bits &= ~mask;
    else led_bits |= mask;
    write_byte(fd_led, static_cast<std::uint8_t>(led_bits));
}

void all_led_off() { WriteLED(15, 0); }

void play_record_led_off() {
    if (req_led_flash) {
        WriteLED(kLedPlay, 0);
        WriteLED(kLedRecord, 0);
    }
}

void init_flashing_control() {}

// Here a set bit means on, the reverse of the LEDs: turning channel 2 on takes 0x00 to 0x04. A
// channel out of range is ignored.
void write_prompt_start(int channel, int on) {
    if (channel < 0 || channel >= app::kChannels) return;
    std::lock_guard l(g_mute_lock);
    if (on) mute_bits |= 1u << channel;
    else mute_bits &= ~(1u << channel);
    std::printf("write_prompt_start : %02x\n", static_cast<unsigned>(mute_bits & 0xFF));
    write_byte(fd_mute, static_cast<std::uint8_t>(mute_bits));
}

void StartLedTest() {
    struct Step {
        std::uint32_t mask;
        int on;
        unsigned pause_ms;
    };
    // The pauses add up to 1.7 s, during which the caller is blocked. The last step leaves the
    // kLedPlay LED lit.
    static constexpr Step kSteps[] = {
        {kLedStatus, 0, 100}, {kLedMemFull, 0, 100}, {kLedRecord, 0, 100}, {kLedPlay, 0, 100},
        {kLedStatus, 1, 100}, {kLedMemFull, 1, 100}, {kLedRecord, 1, 100}, {kLedPlay, 1, 100},
        {15, 0, 200},         {15, 1, 200},          {15, 0, 200},         {kLedPlay, 1, 300},
    };
    for (const Step& s : kSteps) {
        WriteLED(s.mask, s.on);
        app::sleep_ms(s.pause_ms);
    }
}

void _InitGpio() {
    const int fd = open_role(static_cast<int>(platform::TorbRole::board_type), false);
    if (fd >= 0) {
        std::uint8_t b = 0;
        // If the read does not give one byte, g_oboard_type keeps its former value, and 0 takes
        // the ZERT path below.
        if (platform::torbmisc_read(fd, std::span<std::uint8_t>(&b, 1)) == 1) g_oboard_type = b;
        platform::torbmisc_close(fd);
        std::printf("read board type = %x\n", g_oboard_type.load());
    } else {
        std::printf("/dev/torbmsic fd_config open fail");
    }
    std::printf("%s\n", kRule);
    char name[kBootEnvText] = "board_name";
    char value[kBootEnvText] = {};
    getbootenv(name, value, -1);
    std::printf("qvdebug Board Name : %s\r\n", value);
    if (g_oboard_type == 0) {
        std::printf("=    BOARD TYPE  ::   ZERT               =\n");
        std::snprintf(g_ascUtilName, sizeof g_ascUtilName, "ZERT");
        if (std::strcmp(value, "zert") != 0) setbootenv("board_name", "zert");
    } else if (g_oboard_type == 1) {
        // Only the exact name zert is replaced. reset_gw() does not return; once the new name is
        // stored, the next start passes this branch by.
        if (std::strcmp(value, "zert") == 0) {
            std::printf("Board Name was changed zert => torb \r");
            setbootenv("board_name", "torb");
            std::fflush(stdout);
            reset_gw("board type");
        }
        std::printf("=    BOARD TYPE  ::   TORB               =\n");
    } else {
        std::printf("=    BOARD TYPE  ::   Unknown(%d) =\n", g_oboard_type.load());
    }
    std::printf("%s\n", kRule);
    close_fd(fd_led);
    close_fd(fd_wdog);
    close_fd(fd_svcsw);
    fd_led = open_role(static_cast<int>(platform::TorbRole::led), false);
    if (fd_led < 0) std::printf("LED Open fail");
    fd_wdog = open_role(static_cast<int>(platform::TorbRole::watchdog), false);
    fd_svcsw = open_role(static_cast<int>(platform::TorbRole::service_switch), false);
    // The prompt-bit and PLD-version roles belong to the TDM set-up; until it has opened them
    // they are opened here, so the prompt bits and the registration's variant byte work.
    if (fd_mute < 0) fd_mute = open_role(static_cast<int>(platform::TorbRole::mute), false);
    if (fd_brdtype < 0) fd_brdtype = open_role(static_cast<int>(platform::TorbRole::pld_version), true);
    StartLedTest();
}

void _InitDev() {
    if (devBootEnv >= 0) platform::bootenv_close(devBootEnv);
    devBootEnv = platform::bootenv_open();
    if (devBootEnv < 0) mt_printf("BootEnv device file open fail! err=%d\r\n", devBootEnv);
}

// Has no g_watchdog test, unlike uart_watchdog_low(): app_watchdog_disable() clears the flag first
// and still needs this write.
void uart_watchdog_high() {
    const std::uint8_t b = 1;
    if (fd_wdog >= 0) platform::torbmisc_write(fd_wdog, std::span<const std::uint8_t>(&b, 1));
}

void uart_watchdog_low() {
    if (g_watchdog != 1) return;
    const std::uint8_t b[2] = {2, 0};
    if (fd_wdog >= 0) platform::torbmisc_write(fd_wdog, b);
}

void watchdog_pulse(int) {
    if (g_watchdog != 1) return;
    uart_watchdog_high();
    uart_watchdog_low();
}

void s1_led_control() {
    const bool registered = g_bset_callid && g_bset_cadence;
    if (!registered) {
        // The chase: one lit LED moves on every 25 ticks; the device is written at each step.
        ++reg_flash_count;
        // A round takes 101 calls: LEDs light at calls 1, 26, 51 and 76, and call 101 zeroes the
        // counter. The next call counts as 1 again and puts out the LED lit at 76.
        switch (reg_flash_count) {
            case 1: WriteLED(kLedRecord, 0); WriteLED(kLedStatus, 1); break;
            case 26: WriteLED(kLedStatus, 0); WriteLED(kLedMemFull, 1); break;
            case 51: WriteLED(kLedMemFull, 0); WriteLED(kLedPlay, 1); break;
            case 76: WriteLED(kLedPlay, 0); WriteLED(kLedRecord, 1); break;
            case 101: reg_flash_count = 0; break;
            default: break;
        }
        return;
    }
    // Done once while stop_reg_flash stays set: puts out what the chase left lit, then lets the
    // extension, if installed, set the memory-full LED again.
    if (!stop_reg_flash) {
        all_led_off();
        stop_reg_flash = 1;
        if (app::extensions().mem_full_led) app::extensions().mem_full_led();
    }
    // While a flash is requested, timed_led_service() drives all four LEDs, so the status blink
    // must keep off them.
    if (req_led_flash) return;
    ++s1_flash_count;
    if (s1_flash_count == 1) WriteLED(kLedStatus, 1);
    else if (s1_flash_count == 26) WriteLED(kLedStatus, 0);
    else if (s1_flash_count >= 51) s1_flash_count = 0;
}

// Flashes in rounds of 51 calls, on at 1 and off at 26. After the flash, led_once_flag at 1 puts
// the LEDs out a single time, and the zeroed counter makes the next flash begin with its lit part.
void timed_led_service() {
    if (req_led_flash) {
        ++led_flash_cnt;
        if (led_flash_cnt == 1) WriteLED(15, 1);
        else if (led_flash_cnt == 26) WriteLED(15, 0);
        else if (led_flash_cnt >= 51) led_flash_cnt = 0;
    } else if (led_once_flag == 1) {
        all_led_off();
        led_once_flag = 0;
        led_flash_cnt = 0;
    }
}

void app::app_check_link_status(int status) {
    g_LinkStatus = static_cast<std::uint32_t>(status);
    if (status != 0) polling_ack(0);
    mt_printf("L> detect link status  %d\r\n", status);
}

// Does not return. app_watchdog_enable() sets g_watchdog to 1, so the line that clears it must
// come after. From then on watchdog_pulse() does nothing, which leaves the enabled watchdog to act
// if the restart hangs. The wait is 14 times 100 ms, 1.4 s.
void reset_gw(const char* cause) {
    mt_printf("\r\n reset ...\r\n\r\n");
    platform::sync_board_files();
    app::app_watchdog_enable();
    g_watchdog = 0;
    // Let the logger and the link send what they hold.
    for (int i = 0; i < 14; ++i) app::sleep_ms(100);
    mt_printf("\r\n RB_AUTOBOOT\r\n");
    std::fflush(stdout);
    // A hook that returns is called again at once, so a replacement that must get out of here
    // cannot simply return.
    for (;;) g_restart.load()(cause ? cause : "reset_gw");
}

// Never returns. The watchdog is disabled first, so that it does not restart the board and end the
// fault display. The message comes once a second, with each lit half.
void vapi_initProcFault() {
    app::app_watchdog_disable();
    // The DSP is gone: the board shows it on all four LEDs until someone restarts it.
    for (bool lit = true;; lit = !lit) {
        WriteLED(15, lit ? 1 : 0);
        if (lit) mt_printf(" #### WARNNING, DSP IS IN DOWN STATE!!! CHECK BOARD!!! ####\r\n");
        app::sleep_ms(kProcFaultBlinkMs);
    }
}

namespace app {

void app_watchdog_enable() {
    g_watchdog = 1;
    mt_printf("watchdog_enable\r\n");
    platform::watchdog_enable();
    uart_watchdog_high();
}

void app_watchdog_disable() {
    g_watchdog = 0;
    mt_printf("watchdog_disable\r\n");
    platform::watchdog_disable();
    uart_watchdog_high();
}

std::uint32_t led_bits_now() {
    std::lock_guard l(g_led_lock);
    return led_bits;
}

std::uint32_t mute_bits_now() {
    std::lock_guard l(g_mute_lock);
    return mute_bits;
}

// Null brings back the default, so sleep_ms() can call the pointer without a test.
void set_sleeper(Sleeper s) { g_sleeper = s ? s : real_sleep; }
void sleep_ms(unsigned ms) { g_sleeper.load()(ms); }

void set_restart_hook(RestartHook h) { g_restart = h ? h : default_restart; }

// Clears the shadow words without writing to the devices; 0 stands for all LEDs lit until the next
// WriteLED(). The handles are closed outside the locks, so no other thread may be using the LEDs
// or prompt bits meanwhile.
void reset_board_control() {
    close_fd(fd_led);
    close_fd(fd_wdog);
    close_fd(fd_svcsw);
    close_fd(fd_mute);
    close_fd(fd_brdtype);
    {
        std::lock_guard l(g_led_lock);
        led_bits = 0;
    }
    {
        std::lock_guard l(g_mute_lock);
        mute_bits = 0;
    }
    reg_flash_count = s1_flash_count = stop_reg_flash = led_flash_cnt = 0;
    g_oboard_type = 0;
    g_PLD_version = 0;
    g_LinkStatus = 1;
}

}  // namespace app
