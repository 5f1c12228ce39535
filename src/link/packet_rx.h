// The receive thread ptPktRxThread: the socket round over both link sockets and the data
// sink's listener, its stop message on PROT_RX, and every protocol timer. Validation,
// acknowledgement and dispatch of one datagram are in packet_dispatch.h.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "link/typed_queue.h"

namespace cslink {

inline constexpr int kPktRxMax = 1020;

// One received datagram.
struct PtPktRxBuf {
    int socket = -1;          // the socket it came on; -1 while free
    sockaddr_in source{};     // sender, network order
    socklen_t source_len = sizeof(sockaddr_in);
    std::uint8_t packet[kPktRxMax] = {};
    // The datagram's real length, also when it was longer than the packet area and cut to it;
    // -1 while free.
    int length = -1;
    // Set by the receive path once the datagram passed validation.
    bool passed_validation = false;
};

// Bytes of the datagram held in the packet area.
inline int rx_bytes_held(const PtPktRxBuf& b) { return b.length < 0 ? 0 : b.length < kPktRxMax ? b.length : kPktRxMax; }

extern std::atomic<std::uint8_t> g_blPktRxThreadActive;
// Send and receive handles of the receive thread by queue number; -1 where not open.
extern int g_siPktRxMsgQIDs[7];

int ptPktRxInitialize(void* arg);
int ptPktRxTerminate();
int ptPktRxSendTermThread();

void ptPktRxInitRcvBuffer();
int ptPktRxGetFreeBufIndex();
PtPktRxBuf* ptPktRxGetFreeBufPtr();
int ptPktRxReleaseBufPtr(PtPktRxBuf* buf);
int ptPktRxReleaseBufIndex(int index);
// Local port of the unicast socket in network order, 65535 when closed or unknown.
std::uint16_t ptPktRxGetSigPort();

// The longest wait of a socket round.
inline constexpr std::int64_t kPktRxRoundUs = 30000;

// One round, one queue message and one datagram, as the thread runs them (tests drive them).
// The round waits no longer than timer_wait_us, the time the last timer pass gave to the next
// expiry.
void ptPktRxSelectProcess(std::int64_t timer_wait_us = kPktRxRoundUs);
void ptPktRxMsgQProcess();
// One message taken from PROT_RX: only the stop message has an effect.
void ptPktRxProcessRcvMsg(MsgView msg);
// 1 when the datagram passed validation, 0 when it was dropped before or by it, -1 without
// a free buffer.
int ptPktRxRcvProcess(int socket);

// Valid datagrams since the last pause, less one for each quiet round (the burst counter).
int rx_burst_counter();

}  // namespace cslink
