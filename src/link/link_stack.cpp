/*
 * Brings the link stack up and down as one unit and holds the addresses its layers share. Start-up
 * records flags and addresses first, then prepares queues, timers, packet state and the data sink,
 * and starts the receive and transmit sides last. If either side fails, what was started is undone
 * and the stack counts as down, so a later call can try again.
 */
#include "link/link_stack.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "link/address_discovery.h"
#include "link/data_sink.h"
#include "link/packet_dispatch.h"
#include "link/packet_rx.h"
#include "link/packet_tx.h"
#include "link/param_protocol.h"
#include "link/protocol_timers.h"
#include "link/typed_queue.h"
#include "sys/app_services.h"

namespace cslink {

std::uint8_t g_blKTSProtInited = 0;
std::atomic<std::uint8_t> g_blPtSTUNEnabled{0};
std::uint32_t g_ulPtLocalIPAddr = 0;
std::uint8_t g_aucPtLocalMacAddr[6] = {};
std::uint32_t g_ulPtPELXIPAddr = 0;
std::uint32_t g_ulPtPELXNetMask = 0xFFFFFF00u;
std::uint32_t g_ulPtSystemIPAddr = 0;
std::uint32_t g_ulPtSystemNetMask = 0xFFFFFF00u;

int ptSetInitArgFlags(std::uint32_t flags) {
    // Only bit 0 counts: flags of 3 store 1, flags of 2 store 0.
    g_blPtSTUNEnabled = static_cast<std::uint8_t>(flags & 1u);
    return 0;
}

// errno belongs to the calling thread and later calls may overwrite it, so this is useful only
// straight after the failure and on the same thread.
int ptKTSProtGetLastError() { return errno; }

void ptKTSProtSetPELXAddr(std::uint32_t address, std::uint32_t netmask) {
    g_ulPtPELXIPAddr = address;
    g_ulPtPELXNetMask = netmask;
    // The record names the call server whose commands the receive path accepts.
    set_call_server_address(address);
}

void ptKTSProtSetSystemAddr(std::uint32_t address, std::uint32_t netmask) {
    g_ulPtSystemIPAddr = address;
    g_ulPtSystemNetMask = netmask;
}

void ptPktCmnInitialize() {
    g_ucPELXProtVersion = 0;
    ptPktCmnInitSTUNVars();
    ptPktCmnInitParamVars();
}

void ptPktCmnTerminate() {}

int ptKTSProtInitialize(std::uint32_t flags) {
    // A call while the stack is up returns before looking at the flags; new flags take effect only
    // after a terminate.
    if (g_blKTSProtInited) return 0;
    ptSetInitArgFlags(flags);
    g_ulPtPELXIPAddr = 0;
    g_ulPtPELXNetMask = 0xFFFFFF00u;
    g_ulPtSystemIPAddr = 0;
    g_ulPtSystemNetMask = 0xFFFFFF00u;
    // The source is in network order and the link keeps host order. It has to be set before the
    // receive side starts, since the sockets bind to this address and join the multicast group
    // through it.
    g_ulPtLocalIPAddr = ntohl(::g_dw2ndLocalIpAddr);
    std::memcpy(g_aucPtLocalMacAddr, ::g_o2ndMacAddress, 6);
    // Until the application names it, the call server is the internal plan's first address
    // (10.1.1.1 beside 10.1.1.x, 172.31.1.1 beside 172.31.1.x).
    if (call_server_address() == 0) set_call_server_address((g_ulPtLocalIPAddr & 0xFFFFFF00u) | 1u);
    std::printf("\r\nZOLAN protocol :: g_ulPtLocalIPAddr = %lx\n", static_cast<unsigned long>(g_ulPtLocalIPAddr));
    std::printf("                  g_aucPtLocalMacAddr = %x:%x:%x:%x:%x:%x\n", g_aucPtLocalMacAddr[0],
                g_aucPtLocalMacAddr[1], g_aucPtLocalMacAddr[2], g_aucPtLocalMacAddr[3], g_aucPtLocalMacAddr[4],
                g_aucPtLocalMacAddr[5]);
    std::fflush(stdout);
    ptMsgQInitialize();
    ptTmrInitialize();
    ptPktCmnInitialize();
    ptVSFRecInitialize();
    void* arg = reinterpret_cast<void*>(static_cast<std::uintptr_t>(flags));
    bool ok = ptPktRxInitialize(arg) == 0;
    // When receive fails, transmit is not tried and there is no side to stop; when transmit fails,
    // the receive side is already running and must be stopped here.
    if (ok && ptPktTxInitialize(arg) != 0) {
        ptPktRxTerminate();
        ok = false;
    }
    if (!ok) {
        ptPktCmnTerminate();
        ptTmrTerminate();
        ptMsgQTerminate();
        // The data sink's listener is closed too: nothing would ever poll it.
        ptVSFRecTerminate();
        return -1;
    }
    g_blKTSProtInited = 1;
    return 0;
}

int ptKTSProtTerminate() {
    if (!g_blKTSProtInited) return 0;
    g_blKTSProtInited = 0;
    // Transmit stops before receive because it sends through descriptors that the receive side
    // owns and closes.
    ptPktTxTerminate();
    ptPktRxTerminate();
    ptVSFRecTerminate();
    ptPktCmnTerminate();
    ptTmrTerminate();
    ptMsgQTerminate();
    return 0;
}

}  // namespace cslink
