// The library's one-second timers, run by UT_TimerThread from one list sorted by expiry, and
// the start and end of the utility layer. Expiries count seconds of the board's monotonic
// clock (platform/mono_clock.h, which tests step): the board's wall clock is set by the call
// server and must not make pending DSP requests hang or fire.
#pragma once

#include <cstdint>

struct UT_Timer {
    std::uint32_t expiry;  // seconds since the service's base time
    void (*callback)(void*);
    void* arg;
};

int UT_Init();
int UT_Close();
int UT_OSWInit();
int UT_OSWClose();
int UT_TimerInit();
void UT_TimerShutDown();

UT_Timer* UT_CreateTimer();
// A running timer is taken out of the list first, so it never fires twice.
void UT_StartTimer(UT_Timer* timer, std::uint32_t seconds, void (*callback)(void*), void* arg);
void UT_StopTimer(UT_Timer* timer);
// True while the timer waits in the list: a callback that finds its own timer pending again
// was re-armed after it had been taken out to fire.
bool UT_TimerPending(UT_Timer* timer);
// Waits out the timer's callback when it is running on the timer thread just now.
void UT_DeleteTimer(UT_Timer* timer);

namespace vapi {

// Starts the service without its thread, so a test runs each check itself.
int timer_init_without_thread();
// One check of the thread's loop: fires every due timer; the number fired.
int timer_check();
// Deleters now waiting in UT_DeleteTimer for a running callback (tests).
int timer_deleters_waiting();

}  // namespace vapi
