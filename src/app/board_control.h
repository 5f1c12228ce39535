// Board control: the board-type check, the four front LEDs, the per-channel prompt bits, the
// hardware watchdog protocol, the board restart and the DSP's link hook. The hardware is the
// board device's roles (platform/torbmisc.h); the restart is platform::restart.
#pragma once

#include <cstdint>

// Board-device descriptors, one per role; -1 while not open.
extern int fd_led;
extern int fd_wdog;
extern int fd_svcsw;
extern int fd_mute;     // prompt bits
extern int fd_brdtype;  // PLD version (read-only)

// LED bits: a set bit is a dark LED.
inline constexpr std::uint32_t kLedStatus = 1;
inline constexpr std::uint32_t kLedMemFull = 2;
inline constexpr std::uint32_t kLedRecord = 4;
inline constexpr std::uint32_t kLedPlay = 8;

// LED service state (main thread).
extern std::uint8_t reg_flash_count;
extern std::uint8_t s1_flash_count;
extern std::uint8_t stop_reg_flash;
extern std::uint8_t led_flash_cnt;

void _InitGpio();
void _InitDev();
void StartLedTest();
void WriteLED(std::uint32_t mask, int on);
void all_led_off();
void play_record_led_off();
void init_flashing_control();
void write_prompt_start(int channel, int on);
void timed_led_service();
void s1_led_control();
void watchdog_pulse(int unused = 0);
void uart_watchdog_high();
void uart_watchdog_low();

// Restarts the board: never returns. The cause is the journal's text of why.
[[noreturn]] void reset_gw(const char* cause = "reset_gw");

// The DSP is down: the watchdog off, then for ever all four LEDs toggled every 500 ms and a
// warning logged once a second. Never returns.
[[noreturn]] void vapi_initProcFault();

namespace app {

// The application's body of the voice-processor library's link hook (check_link_status),
// installed by main: the DSP's Ethernet link report.
void app_check_link_status(int status);

// The application's bodies of the watchdog switches (installed as the system services'
// watchdog_enable / watchdog_disable): they write the board device and arm or park the
// platform's watchdog model.
void app_watchdog_enable();
void app_watchdog_disable();

// The bits last written (tests, console).
std::uint32_t led_bits_now();
std::uint32_t mute_bits_now();

// Every sleep of the application goes through one sleeper, so tests count ticks and pauses
// instead of waiting. The default sleeps for real.
using Sleeper = void (*)(unsigned ms);
void set_sleeper(Sleeper s);  // null restores the default
void sleep_ms(unsigned ms);

// What the board restart does once its own steps are done; the default is platform::restart.
// A replacement must not return (tests throw from it).
using RestartHook = void (*)(const char* cause);
void set_restart_hook(RestartHook h);  // null restores the default

// Closes every board-device descriptor and clears the LED and prompt state (tests).
void reset_board_control();

}  // namespace app
