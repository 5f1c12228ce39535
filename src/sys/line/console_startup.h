// Console start-up: a short-lived thread, Init_Task, sets up the line driver, the print and
// input lines and the line monitor, opens the default console lines, starts the maintenance
// console and lets its thread go through two semaphores.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<int> g_CntWaitInitComp;
extern std::atomic<int> g_CntWaitDspDetect;
extern int qMainControl;
extern long qTypeMainControl;
extern int g_siMaxCall;

// Starts Init_Task and returns at once: 0, or the error of the thread's creation.
int UartInit();
// Wait until the console is set up (the maintenance thread calls both, in this order).
int WaitTaskStartEventNormal();
int WaitTaskStartEvent();
// Opens print lines 0 to 3 and input line 0 on the serial console; the last open's result.
int UL_OpenLineDefault();
// The alternative start-up, which the board does not call: starts Init_Task and serves one
// control message (3: discard input line 0's characters; 254: stop Init_Task).
int Application_Initialize();

namespace line {

// Stops Init_Task (it ends within its next short pause) and joins it: the board's stop calls
// this before it ends the process, so no thread of the start-up is left unjoined.
void join_console_startup();
// Joins Init_Task, stops the line monitor, closes every line, stops the maintenance thread
// and closes the console device (the board's orderly stop, and tests).
void console_shutdown();
// True once Init_Task has opened the default lines.
bool console_started();

}  // namespace line
