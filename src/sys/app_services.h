// What the system services, the link and the voice-processor library need of the application
// core and the maintenance console. The lower subsystems call these hooks; the application
// installs the real ones at start-up and unit tests install fakes.
#pragma once

#include <cstdint>

struct AppServices {
    void (*watchdog_disable)();
    void (*watchdog_enable)();
    // Sleeps that many milliseconds (any count: seconds and nanoseconds are split).
    void (*msleep)(unsigned ms);
};

struct ConsoleServices {
    int (*mnt_getInMaintenance)();
    int (*mnt_IsLogState)();
};

// Installs the hooks; a null member keeps the default (no-op watchdog, real sleep, 0 states).
void install_app_services(const AppServices&);
void install_console_services(const ConsoleServices&);

// The calls the lower subsystems make.
void watchdog_disable();
void watchdog_enable();
void msleep(unsigned ms);
int mnt_getInMaintenance();
int mnt_IsLogState();

// The main loop's 10 ms tick counter: advanced by the application core only.
extern volatile std::uint32_t vm_timer_ticks;
