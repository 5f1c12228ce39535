// Start-up and the main loop: the board comes up in a fixed order, then the main thread runs
// one pass a tick (watchdog pulse, one call-server message, the registration or keep-alive
// timers, the LEDs) until the console asks it to end.
#pragma once

#include <cstdint>

namespace app {

// The tick: sim/board.conf's tick_ms (default 10).
unsigned tick_ms();

// The application's body of msleep (installed as the system services' msleep).
void app_msleep(unsigned ms);

// Start-up steps 1 to 21 of the board.
void board_startup();
// One pass of the loop: tick count, message service, feeder reaping, the tick's sleep.
void main_loop_pass();
// Runs the loop until exit_mainapp; then unregisters the thread's name.
void run_main_loop();

}  // namespace app

// Start-up, the loop and its end; 0 after the loop.
int app_main();
int set_priority();
void exit_mainapp();
void message_service();
void timed_service();
