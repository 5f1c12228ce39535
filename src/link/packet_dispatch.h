// Validation, acknowledgement and dispatch of one received datagram: ownership of multicast
// datagrams, length/checksum/MAC, ACK or NAK, duplicate suppression, then delivery by class.
#pragma once

#include <cstdint>

#include "link/packet_codec.h"
#include "link/packet_rx.h"

namespace cslink {

// The call server's protocol version: the version byte of the last valid unicast MPPP
// command (0 until one arrives).
extern std::uint8_t g_ucPELXProtVersion;

int ptPktRxProcessPkt(PtPktRxBuf* buf);
int ptPktRxCheckMCPktOwnership(const PtPktRxBuf* buf);
int ptPktRxCheckPktValidity(const PtPktRxBuf* buf);
PtPktHeader ptPktRxConvHdrNetToHost(const PtPktRxBuf* buf);
int ptPktRxCheckAndSendAckNak(const PtPktRxBuf* buf, const PtPktHeader& h, int ok);
int ptPktRxSendEchoReply(const PtPktRxBuf* buf, const PtPktHeader& h);
int ptPktRxMakeAddrInfo(std::uint8_t* out, const PtPktRxBuf* buf);

// The configured call-server address (host order) whose MPPP commands are accepted; 0 until
// set, which accepts none.
void set_call_server_address(std::uint32_t address);
std::uint32_t call_server_address();
// Pause after every fourth piece of a bundle, in ms (10 on the board).
inline constexpr unsigned kBundlePauseMs = 10;

}  // namespace cslink
