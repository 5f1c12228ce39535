// What the voice-processor library needs of the application: four functions it calls on its
// receive thread, and the globals it reads. The application installs the real hooks at
// start-up; until then (and in unit tests) they do nothing. No hook may make a blocking
// library call: it runs on the only thread that can deliver the answer.
#pragma once

#include <atomic>
#include <cstdint>

struct GtlMsg;

struct VapiAppHooks {
    // Every speech-data event of a connection.
    int (*mm_fcdRxHandle)(std::uint32_t connection_id, GtlMsg* msg);
    // Every answer to the application's speech commands: ok 1 when its status was 0.
    void (*mm_fcdHandleAck)(std::uint32_t connection_id, int ok);
    // The DSP's memory-full alarm.
    void (*mm_fcdMemFull)();
    // The DSP's Ethernet link report.
    void (*check_link_status)(int status);
};

// Installs the hooks; a null member keeps the no-op default.
void install_vapi_app_hooks(const VapiAppHooks&);

int mm_fcdRxHandle(std::uint32_t connection_id, GtlMsg* msg);
void mm_fcdHandleAck(std::uint32_t connection_id, int ok);
void mm_fcdMemFull();
void check_link_status(int status);

// Globals of the application that the library reads; defined here, once.
// Atomic: the main thread sets them from the call server's settings, and the library's builders
// read them on whichever thread sends a request.
extern std::atomic<std::uint16_t> g_wVlanTag;  // 0xFFFF: no VLAN tag
extern std::atomic<std::uint8_t> g_oPriorityTag;  // 802.1p priority of that tag
extern std::uint32_t g_uiDevID;        // the DSP device id, 0
extern std::uint8_t aucSrcMacAddr1_g[6];
extern std::uint8_t aucDesMacAddr1_g[6];
