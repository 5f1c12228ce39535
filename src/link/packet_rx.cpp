#include "link/packet_rx.h"

#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>

#include "link/data_sink.h"
#include "link/duplicate_store.h"
#include "link/link_integrity.h"
#include "link/link_sockets.h"
#include "link/link_threads.h"
#include "link/packet_dispatch.h"
#include "link/protocol_timers.h"
#include "link/typed_queue.h"

namespace cslink {

std::atomic<std::uint8_t> g_blPktRxThreadActive{0};
int g_siPktRxMsgQIDs[kMsgQCount] = {-1, -1, -1, -1, -1, -1, -1};

namespace {

PtPktRxBuf g_astrRxBuffer;
std::uint8_t g_aulPktRxMsgQRcvBuffer[kMsgQMaxMsgSize];
int uiSelectCnt = 0;
pthread_t g_rx_thread{};
bool g_rx_thread_started = false;
std::atomic<bool> g_rx_stop{false};

void ptPktRxInitMsgQueues() {
    for (int& h : g_siPktRxMsgQIDs) h = -1;
    g_siPktRxMsgQIDs[PROT_RX] = ptMsgQOpen(PROT_RX, kMsgQModeRecvNoWait, 1);
    g_siPktRxMsgQIDs[PROT_TX] = ptMsgQOpen(PROT_TX, kMsgQModeSend, 0);
    g_siPktRxMsgQIDs[APP_MAIN] = ptMsgQOpen(APP_MAIN, kMsgQModeSend, 0);
    g_siPktRxMsgQIDs[APP_SUB1] = ptMsgQOpen(APP_SUB1, kMsgQModeSend, 0);
}

void* ptPktRxThread(void*) {
    register_thread_name("ptPktRxThread");
    g_blPktRxThreadActive = 1;
    std::int64_t timer_wait_us = kPktRxRoundUs;
    while (g_blPktRxThreadActive && !g_rx_stop) {
        ptPktRxSelectProcess(timer_wait_us);
        ptPktRxMsgQProcess();
        timer_wait_us = ptTmrAppTimerProcess();
    }
    g_blPktRxThreadActive = 0;
    return nullptr;
}

}  // namespace

int rx_burst_counter() { return uiSelectCnt; }

void ptPktRxInitRcvBuffer() {
    g_astrRxBuffer.socket = -1;
    g_astrRxBuffer.length = -1;
}

int ptPktRxGetFreeBufIndex() { return g_astrRxBuffer.length == -1 ? 0 : -1; }

PtPktRxBuf* ptPktRxGetFreeBufPtr() { return ptPktRxGetFreeBufIndex() == 0 ? &g_astrRxBuffer : nullptr; }

int ptPktRxReleaseBufPtr(PtPktRxBuf* buf) {
    if (buf == nullptr) return -1;
    buf->socket = -1;
    buf->length = -1;
    buf->passed_validation = false;
    return 0;
}

int ptPktRxReleaseBufIndex(int index) {
    if (index != 0) return -1;
    return ptPktRxReleaseBufPtr(&g_astrRxBuffer);
}

std::uint16_t ptPktRxGetSigPort() {
    if (g_siPktRxSocket < 0) return 65535;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(g_siPktRxSocket, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 65535;
    return a.sin_port;
}

int ptPktRxRcvProcess(int socket) {
    PtPktRxBuf* b = ptPktRxGetFreeBufPtr();
    if (b == nullptr) return -1;
    b->source_len = sizeof b->source;
    // MSG_TRUNC gives the datagram's real length: a longer one is cut to the packet area and
    // must fail the length rule instead of passing as the bytes that fitted.
    const ssize_t n = ::recvfrom(socket, b->packet, sizeof b->packet, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&b->source), &b->source_len);
    b->length = static_cast<int>(n);
    if (n >= static_cast<ssize_t>(kPtPktHeaderSize)) {
        b->socket = socket;
        ptPktRxProcessPkt(b);
    }
    const int valid = b->passed_validation ? 1 : 0;
    ptPktRxReleaseBufPtr(b);
    return valid;
}

void ptPktRxSelectProcess(std::int64_t timer_wait_us) {
    fd_set rd;
    FD_ZERO(&rd);
    int maxfd = -1;
    const int uni = g_siPktRxSocket, mc = g_siPktRxMCSocket;
    // The listener only while no client is served: a waiting second client would keep it
    // readable and turn every round into a busy loop.
    const int lst = data_sink_wants_poll() ? g_siVSFRecServerSocket.load() : -1;
    for (int fd : {uni, mc, lst}) {
        if (fd >= 0) {
            FD_SET(fd, &rd);
            if (fd > maxfd) maxfd = fd;
        }
    }
    // The smaller of the round and the next timer's expiry, so that no timer waits a round.
    timeval wait{0, static_cast<suseconds_t>(std::clamp<std::int64_t>(timer_wait_us, 0, kPktRxRoundUs))};
    const int ready = ::select(maxfd + 1, &rd, nullptr, nullptr, &wait);
    if (ready > 0) {
        // Only valid datagrams count toward the pause: it paces the call server's traffic for
        // the application, and garbage paced alike would fill the socket and crowd it out.
        if (uni >= 0 && FD_ISSET(uni, &rd) && ptPktRxRcvProcess(uni) > 0) ++uiSelectCnt;
        if (mc >= 0 && FD_ISSET(mc, &rd) && ptPktRxRcvProcess(mc) > 0) ++uiSelectCnt;
        if (lst >= 0 && FD_ISSET(lst, &rd)) ptVSFRecServerProcess(lst);
        if (uiSelectCnt > 5) {
            uiSelectCnt = 0;
            ptTmrMSleep(10);
        }
    } else if (uiSelectCnt > 0) {
        --uiSelectCnt;
    }
}

void ptPktRxMsgQProcess() {
    const int n = ptMsgQReceive(g_siPktRxMsgQIDs[PROT_RX], g_aulPktRxMsgQRcvBuffer);
    if (n <= 0) return;
    ptPktRxProcessRcvMsg(MsgView(g_aulPktRxMsgQRcvBuffer, static_cast<std::size_t>(n)));
}

void ptPktRxProcessRcvMsg(MsgView msg) {
    std::uint8_t sender = 0, code = 0;
    std::uint16_t len = 0;
    if (ptMsgQReadHeaderAll(msg, &sender, &code, &len) <= 0 || code != GenCmd || sender != 5) return;
    std::uint32_t sub = 0, g1 = 0, g2 = 0;
    if (ptMsgQReadParamType2(msg, &sub, &g1, &g2) != 0 || sub != 0) return;
    const LinkIntegrity k = link_integrity();
    if (g1 == k.stop_guard1 && g2 == k.stop_guard2) g_blPktRxThreadActive = 0;
}

int ptPktRxSendTermThread() {
    const LinkIntegrity k = link_integrity();
    return ptMsgQSendType2Msg(ptMsgQOpen(PROT_RX, kMsgQModeSend, 0), 5, GenCmd, 0, k.stop_guard1, k.stop_guard2);
}

int ptPktRxInitialize(void* arg) {
    g_blPktRxThreadActive = 0;
    g_rx_stop = false;
    if (ptPktRxInitRcvSocket(kLinkUnicastPort) != 0) return -1;
    if (ptPktRxInitRcvMCSocket() != 0) {
        ptPktRxTermRcvSocket();
        return -1;
    }
    ptPktRxInitMsgQueues();
    ptPktRxInitRcvBuffer();
    ptPktRxInitDChk();
    uiSelectCnt = 0;
    if (start_thread(&g_rx_thread, "ptPktRxThread", 0x40000, kLinkThreadPriority, ptPktRxThread, arg) != 0) {
        // Nothing will ever receive on them: give the sockets and handles back.
        ptPktRxTermRcvSocket();
        ptPktRxTermRcvMCSocket();
        for (int& h : g_siPktRxMsgQIDs) {
            if (h >= 0) ptMsgQClose(h);
            h = -1;
        }
        return -1;
    }
    g_rx_thread_started = true;
    for (int i = 0; i < 10 && !g_blPktRxThreadActive; ++i) ptTmrMSleep(1);
    return 0;
}

int ptPktRxTerminate() {
    ptPktRxSendTermThread();
    for (int i = 0; i < 10 && g_blPktRxThreadActive; ++i) ptTmrMSleep(5);
    if (g_rx_thread_started) {
        // A thread that missed its stop message (its queue full) is stopped by the flag.
        g_rx_stop = true;
        pthread_join(g_rx_thread, nullptr);
        g_rx_thread_started = false;
    }
    ptPktRxTermRcvSocket();
    ptPktRxTermRcvMCSocket();
    for (int& h : g_siPktRxMsgQIDs) {
        if (h >= 0) ptMsgQClose(h);
        h = -1;
    }
    ptPktRxTermDChk();
    return 0;
}

}  // namespace cslink
