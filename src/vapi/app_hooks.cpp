/*
 * Passes four library calls on to hooks the application installs, and defines the globals the
 * library reads. The atomic pointers start on no-op functions and are not set to null, so the
 * forwarding functions call through them without a test.
 */
#include "vapi/app_hooks.h"

#include <atomic>

std::atomic<std::uint16_t> g_wVlanTag{0xFFFF};
std::atomic<std::uint8_t> g_oPriorityTag{0};
std::uint32_t g_uiDevID = 0;
std::uint8_t aucSrcMacAddr1_g[6] = {0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x68};
std::uint8_t aucDesMacAddr1_g[6] = {0x00, 0x13, 0x5F, 0xA0, 0x6C, 0x00};

namespace {

int no_rx(std::uint32_t, GtlMsg*) { return 0; }
void no_ack(std::uint32_t, int) {}
void no_mem_full() {}
void no_link(int) {}

std::atomic<int (*)(std::uint32_t, GtlMsg*)> g_rx{no_rx};
std::atomic<void (*)(std::uint32_t, int)> g_ack{no_ack};
std::atomic<void (*)()> g_mem_full{no_mem_full};
std::atomic<void (*)(int)> g_link{no_link};

}  // namespace

// Each pointer is swapped atomically, but not the four as a set: a call during installation may
// still reach the previous hook.
void install_vapi_app_hooks(const VapiAppHooks& h) {
    g_rx = h.mm_fcdRxHandle ? h.mm_fcdRxHandle : no_rx;
    g_ack = h.mm_fcdHandleAck ? h.mm_fcdHandleAck : no_ack;
    g_mem_full = h.mm_fcdMemFull ? h.mm_fcdMemFull : no_mem_full;
    g_link = h.check_link_status ? h.check_link_status : no_link;
}

int mm_fcdRxHandle(std::uint32_t connection_id, GtlMsg* msg) { return g_rx.load()(connection_id, msg); }
void mm_fcdHandleAck(std::uint32_t connection_id, int ok) { g_ack.load()(connection_id, ok); }
void mm_fcdMemFull() { g_mem_full.load()(); }
void check_link_status(int status) { g_link.load()(status); }
