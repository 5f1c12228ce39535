// The address-discovery exchange (a binding exchange in the manner of STUN) inside General
// packets with the sub-control flag and payload byte 0 = 1. Dormant on the board: enabled only
// by bit 0 of the stack's start flags, which the application passes as 0.
#pragma once

#include <cstdint>

#include "link/packet_dispatch.h"

namespace cslink {

inline constexpr std::uint8_t kSubProtoStun = 1;
enum : std::uint8_t { kStunBindReq = 1, kStunBindRep = 2, kStunBindErrRep = 3 };
enum : std::uint8_t {
    kStunSource = 0x01, kStunDestination = 0x02, kStunResponseAddr = 0x41, kStunChangeReq = 0x42,
    kStunMapped = 0x81, kStunChanged = 0x82, kStunReflected = 0x83, kStunErrorCode = 0x84,
};
inline constexpr int kStunAddrTlvSize = 10;

// States of the steps and of the whole procedure.
enum : std::uint32_t {
    kStunDisabled = 1, kStunReady = 2, kStunUnused = 4, kStunRunning = 8, kStunSucceeded = 16,
    kStunNoAddress = 32, kStunFailed = 64,
};

// The exchange's state (procedure and step states, mapped address, last destination, client
// timer, peers) lives in address_discovery.cpp under one lock of its own: the receive thread,
// the thread that starts a procedure and the transmit path's key rule all reach it. It is
// read and changed only through the functions below.

void ptPktCmnInitSTUNVars();
int ptPktCmnStartSTUNProc(std::uint8_t type, std::uint32_t server, std::uint16_t port);
int ptPktCmnCheckSTUNEnabled();
void ptPktCmnEnableSTUN(int on);
void ptPktCmnEnableSTUNReportByMsgQ(int on);
int ptPktCmnGetSTUNCurMappedAddr(std::uint32_t* address, std::uint16_t* port);
void ptPktCmnForceSTUNMappedAddr(std::uint32_t address, std::uint16_t port);
void ptPktCmnSet2ndSTUNServerInfo(std::uint32_t address, std::uint16_t port);
int ptPktCmnGetSTUNReqPeerAddr(std::uint32_t* claimed, std::uint16_t* claimed_port, std::uint32_t* real,
                               std::uint16_t* real_port);
int ptPktCmnGetSTUNRepPeerAddr(std::uint32_t* claimed, std::uint16_t* claimed_port, std::uint32_t* real,
                               std::uint16_t* real_port);
int ptPktCmnCheckSTUNReqPeerNATEnv();
int ptPktCmnCheckSTUNRepPeerNATEnv();
std::uint8_t ptPktCmnGetSTUNProcType();
std::uint32_t ptPktCmnGetSTUNProcState();
std::uint32_t ptPktCmnGetSTUNStepState(int step);

// Attribute routines; readers are bounded by the length given. Address values host order.
int ptPktCmnSetSTUNAddrTLV(std::uint8_t* out, std::uint8_t type, std::uint8_t family, std::uint16_t port,
                           std::uint32_t address);
// Reads the address attribute at data (which must hold 10 bytes within length): 0 or -1.
int ptPktCmnGetSTUNAddrTLV(const std::uint8_t* data, int length, std::uint16_t* port, std::uint32_t* address);
int ptPktCmnSetSTUNChangeReqTLV(std::uint8_t* out, std::uint16_t flags);
int ptPktCmnGetSTUNChangeReqTLV(const std::uint8_t* data, int length, std::uint16_t* flags);
int ptPktCmnSetSTUNErrCodeTLV(std::uint8_t* out, std::uint16_t code);
int ptPktCmnGetSTUNErrCodeTLV(const std::uint8_t* data, int length, std::uint16_t* code);
// Offset of the first attribute of the type within length (whole attributes only), or -1.
int ptPktCmnGetSTUNTLVTypeIndex(const std::uint8_t* data, int length, std::uint8_t type);

int ptPktCmnMakeSTUNBindReqMsg(std::uint8_t* out, std::uint32_t server, std::uint16_t server_port,
                               std::uint32_t resp, std::uint16_t resp_port, std::uint16_t change);
int ptPktCmnMakeSTUNBindRepMsg(std::uint8_t* out, std::uint32_t dst, std::uint16_t dst_port, std::uint32_t mapped,
                               std::uint16_t mapped_port, std::uint32_t reflected, std::uint16_t reflected_port);
int ptPktCmnMakeSTUNBindErrRepMsg(std::uint8_t* out, std::uint32_t dst, std::uint16_t dst_port, std::uint16_t code);

int ptPktTxMakeAndSendSTUNBindReqMsg(std::uint32_t server, std::uint16_t port, std::uint32_t resp,
                                     std::uint16_t resp_port, std::uint16_t change);
int ptPktTxMakeAndSendSTUNBindRepMsg(std::uint32_t dst, std::uint16_t port, std::uint32_t mapped,
                                     std::uint16_t mapped_port, std::uint32_t reflected,
                                     std::uint16_t reflected_port, int from_mc_socket);
int ptPktTxMakeAndSendSTUNBindErrRepMsg(std::uint32_t dst, std::uint16_t port, std::uint16_t code);

int ptPktRxProcessSubCtlSTUNMsg(const PtPktRxBuf* buf, const PtPktHeader& h);
// The destination attribute of a received discovery message, recorded by its ACK or NAK
// (host order); that answer's key address when it is not the board's own.
void record_discovery_destination(std::uint32_t address);
// Ends the client timer when one runs.
void kill_discovery_client_timer();
// A bind request given up by retransmission feeds the client procedure.
void ptPktCmnSTUNReqGivenUp();
void ptPktTxSTUNTmrCB(std::uint32_t id, std::uint32_t tag, std::uint32_t unused);
// Key address the transmitter uses for a packet while the exchange is enabled (host order).
std::uint32_t ptPktCmnSTUNTxKeyAddr(bool is_discovery_msg, bool is_ack_for_discovery_elsewhere);
std::uint8_t ptPktCmnGetByteValueFromByteHexString(const char* two);

}  // namespace cslink
