// The application core's shared state: the main loop's flags, the link state the senders on
// every thread read, the call server's identity and the settings the call server gives.
// Written by the main thread (start-up, registration, system commands); flags that other
// threads poll are atomics, and the link state is read and written under g_link_state_lock.
#pragma once

#include "app/channels.h"
#include "link/typed_queue.h"  // kMsgQMaxMsgSize
#include "sys/app_services.h"  // g_ucDSCP, g_bDownloading
#include "vapi/app_hooks.h"     // g_wVlanTag, g_oPriorityTag: the library's, read by its builders

#include <atomic>
#include <cstdint>
#include <mutex>

// Main loop.
extern std::atomic<std::uint8_t> g_main;         // 0 while the loop runs; 1 ends it
extern std::atomic<std::uint8_t> g_watchdog;     // 1: the loop pulses the watchdog
// Entry 0 APP_MAIN, entry 4 PROT_TX. Atomic: the main thread opens them, and the senders of
// every thread read entry 4.
extern std::atomic<int> g_main_msgq_id[7];
extern std::uint8_t g_main_msgq_recvbuf[cslink::kMsgQMaxMsgSize];  // main thread only
// The DSP's code versions, under g_dsp_codes_lock: the main thread fills them at the DSP's
// bring-up while the console may already show them.
extern std::mutex g_dsp_codes_lock;
extern char g_ascSPUCode[32];
extern char g_ascMSPCode[32];
extern char g_ascT38Code[32];
// The up-time text, under g_sysupstring_lock: the main thread sets it from the call server's
// time, the web server's pages read it.
extern std::mutex g_sysupstring_lock;
extern char sysupstring[50];

// Traces: call-server messages and mail.
extern std::atomic<std::uint8_t> tr_bt_Flag;
extern std::atomic<std::uint8_t> tr1_Flag;

// Link state, under g_link_state_lock.
extern std::mutex g_link_state_lock;
extern std::uint8_t g_call_id[9][4];
extern std::uint8_t g_oslot;
extern std::uint16_t g_wslot;  // the two bytes of element 48 as received, first in the high byte
extern std::uint32_t g_callid_send;
extern char str_pelq_ipaddr[20];

// Registration and keep-alive: main thread only.
extern std::atomic<std::uint8_t> g_bset_callid;
extern std::atomic<std::uint8_t> g_bset_cadence;
extern std::int32_t retry_interval;
extern std::uint32_t retry_cnt;
extern std::uint8_t g_reset_cause;
extern std::uint8_t g_bunicast;
extern std::uint8_t g_bremote_mode;
extern std::uint16_t g_wpelq_polling;
extern std::uint16_t g_wEventPolling;

// The call server's identity: main thread only, but g_oPELQMacAddr.
extern std::uint32_t g_pelx_ipaddr;  // network order
extern char str_pelq_macaddr[20];
extern std::uint8_t g_oPELQMacAddr[7];  // written under g_link_state_lock: the link reads it
extern std::uint32_t g_pelq_netmask;  // network order, from call-server information

// Mail sender, under g_mail_sender_lock: the main thread sets it, the mail thread reads it.
extern std::mutex g_mail_sender_lock;
extern char g_sndemail[65];
extern char g_domain_name[32];

// Settings from the call server.
extern std::atomic<std::uint16_t> g_nation;  // atomic: the main thread sets it, feeders and mail read it
extern std::atomic<std::uint8_t> NULL_DATA;  // atomic: the main thread sets it, feeders read it
extern std::uint8_t g_TDMCodec;   // main thread only: registration sets it, connect reads it
extern std::uint8_t g_NumOfPort;  // main thread only: registration sets it, connect reads it

// System commands: main thread only (the commands and the main loop's LED service).
extern std::uint8_t req_led_flash;
extern std::uint8_t led_once_flag;
extern std::uint8_t g_ucRtpDSCPParam;
extern std::uint8_t g_blRtpDiffServEnabled;
extern std::uint8_t g_CabinetCheck;

// Network identity (the LAN and internal addresses themselves live in sys/app_services.h).
// Written once at start-up, before the delivery threads that read it start; read-only after.
extern std::uint8_t g_macaddr[6];
// 0 table A (10.1.1.x), 1 table B (172.31.1.x). Atomic: the main thread and the console set it,
// the FTP download thread reads it.
extern std::atomic<std::uint8_t> g_IPtable;
extern std::uint8_t g_bdhcp_mode;  // main thread only
extern int devBootEnv;             // main thread only: the boot environment's handle

// Board control.
// 0 auto-attendant, 1 voice-mail. Atomic: set at start-up, read by the feeders, the DSP receive
// thread and the delivery threads.
extern std::atomic<std::uint8_t> g_oboard_type;
extern std::atomic<std::uint8_t> g_PLD_version;  // atomic: the main thread sets it, the console shows it
// Atomic: the DSP's receive thread sets it from the link event, the main thread resets it.
extern std::atomic<std::uint32_t> g_LinkStatus;

namespace app {

inline constexpr int kUploadSlots = 4;
inline constexpr std::uint8_t kRegistrationCallId[4] = {0xFE, 0xFE, 0xFE, 0xFE};
inline constexpr std::uint8_t kBoardCallId[4] = {0xAA, 0xBB, 0xCC, 0xDD};
inline constexpr std::uint16_t kCallServerPort = 5588;
inline constexpr std::uint16_t kNationAmerica = 0x1FFF;

// A copy of the link state one send uses, taken under the lock.
struct LinkSnapshot {
    std::uint8_t call_id[4];
    std::uint8_t slot;
    std::uint16_t wslot;
    bool callid_send;
    char server[20];
};
LinkSnapshot link_snapshot(int channel);

// Sets the call server's address text (str_pelq_ipaddr and g_pelx_ipaddr) and tells the link
// whose commands to accept. Does not write the configuration.
void set_call_server_address(const char* dotted);

// Resets every piece of state above to its start value (start-up and tests).
void reset_app_state();

}  // namespace app
