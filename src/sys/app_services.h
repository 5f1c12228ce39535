// What the system services, the link and the voice-processor library need of the application
// core and the maintenance console. The lower subsystems call these hooks; the application
// installs the real ones at start-up and unit tests install fakes.
#pragma once

#include <atomic>
#include <cstdint>

// Services of the application core.
struct AppServices {
    // Switch the main loop's watchdog pulsing off / on (and log it).
    void (*watchdog_disable)();
    void (*watchdog_enable)();
    // Sleeps that many milliseconds (any count: seconds and nanoseconds are split).
    void (*msleep)(unsigned ms);
    // Direct-send MAC of the call server for a destination address (host order): 1 and the
    // MAC copied, or 0 when the link must not send to a MAC.
    std::uint32_t (*GetPelx_MacSearch)(const std::uint32_t* ip, std::uint8_t* mac);
};

// Services of the maintenance console.
struct ConsoleServices {
    // Nonzero while an operator is inside the maintenance command loop.
    int (*mnt_getInMaintenance)();
    // Nonzero while the maintenance thread holds input line 0 for a login or a command loop.
    int (*mnt_IsLogState)();
    // Starts the maintenance thread and resets the console's own state; 0.
    int (*MNT_Initialize)(void* arg);
    // Maps the console's memory windows; result not used.
    int (*BULS_Initialize)();
    // Stops the maintenance thread (flag and join); called once the console lines are closed.
    void (*MNT_Shutdown)();
};

// Installs the hooks; a null member keeps the default (no-op watchdog, real sleep, no MAC,
// 0 states, console starts that do nothing and return 0).
void install_app_services(const AppServices&);
void install_console_services(const ConsoleServices&);

// The calls the lower subsystems make.
void watchdog_disable();
void watchdog_enable();
void msleep(unsigned ms);
std::uint32_t GetPelx_MacSearch(const std::uint32_t* ip, std::uint8_t* mac);
int mnt_getInMaintenance();
int mnt_IsLogState();
int MNT_Initialize(void* arg);
int BULS_Initialize();
void MNT_Shutdown();

// Globals of the application core, written by it (at start-up and when the call server's
// registration answer changes them) and read by the lower subsystems without a lock.

// The main loop's 10 ms tick counter: advanced by the application core only; atomic, since
// every thread's traces read it.
extern std::atomic<std::uint32_t> vm_timer_ticks;
// LAN address, netmask and router of eth0, network order. Atomic: the main thread sets them at
// start-up and from the registration answer; the delivery, web and console threads read them.
extern std::atomic<std::uint32_t> g_local_ip;
extern std::atomic<std::uint32_t> g_netmask;
extern std::atomic<std::uint32_t> g_router_ip;
// Board-type name, "TORB" or "ZERT" (at most 9 characters). Written once at start-up, before
// the console, web and remote lines that read it start; read-only after.
extern char g_ascUtilName[10];
// The second (internal, wan0) interface: address in network order (as in_addr.s_addr, first
// byte in memory = first octet) and MAC. The address is atomic (set at start-up, read by the
// link's and web's threads); the MAC is written once at start-up, before those threads start,
// and is read-only after.
extern std::atomic<std::uint32_t> g_dw2ndLocalIpAddr;
extern std::uint8_t g_o2ndMacAddress[6];
// DiffServ code point of the board's traffic, from the call server's settings: ping sends it,
// and the voice-processor library writes it x 4 as the TOS of every IP header it builds for a
// voice channel. Atomic: the main thread writes it, the link's and delivery's threads read it.
extern std::atomic<std::uint8_t> g_ucDSCP;
// 1 while a software download owns the download buffer: the web server's uploads, the TFTP
// and FTP downloads and the dispatcher (which then answers only polls) all read it.
// It is an ownership token: a download starts only after its owner took it (0 -> 1 in one
// step), only the owner feeds the staging buffer, and only the owner gives it back.
extern std::atomic<std::uint8_t> g_bDownloading;
// Takes the token; false when another download holds it.
bool download_token_take();
// Gives the token back; called by its owner only.
void download_token_give_back();
