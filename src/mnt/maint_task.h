// The maintenance console's thread, Maint_Task: a banner at start-up, then, for every key
// pressed on the idle console, a login with the console password and a session of the command
// loop. The console lines and their start-up belong to the system services; install_console
// hands them the thread's start, stop and session state.
#pragma once

#include <cstdint>

// Version texts of the banners.
extern char g_ascVersion[16];
extern char g_ascRevDate[16];
extern char g_ascLastUpdateTime[16];
extern char g_ascLastUpdateDate[16];

namespace mnt {

// Installs the console's hooks into the system services (before UartInit) and the built
// commands into the command table.
void install_console();

// Starts Maint_Task, clears the command history and the login state; 0.
int MNT_Initialize(void* unused);
// Stops Maint_Task (flag and join); it leaves a login or session once its lines are closed.
void maint_shutdown();
// "Maint_Task" sets the session flag: 1; any other name: 0 and nothing changes.
int mnt_setInMaintenance(const char* name, int on);
int mnt_getInMaintenance();
int mnt_IsLogState();

void uart_InitDisplay();
void mnt_DisplayGreetingPassword();

// The pause after a wrong console password: the first is base_ms, each further one in a row
// twice the last, at most max_ms; a successful login starts the row again.
struct LoginDelay {
    int base_ms = 500;
    int max_ms = 8000;
};
void set_login_delay(const LoginDelay& d);
// The pause that follows the given count of wrong passwords in a row (count 1 and up).
int login_delay_ms(int failures);

}  // namespace mnt
