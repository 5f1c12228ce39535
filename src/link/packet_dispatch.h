// Validation, acknowledgement and dispatch of one received datagram: ownership of multicast
// datagrams, length/checksum/MAC, ACK or NAK, duplicate suppression, then delivery by class.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/packet_codec.h"
#include "link/packet_rx.h"

namespace cslink {

// The call server's protocol version: the version byte of the last valid unicast MPPP
// command (0 until one arrives). Written by the receive thread, read by the transmit thread.
extern std::atomic<std::uint8_t> g_ucPELXProtVersion;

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
// The pieces of a bundle (a ZolanMsg of code 28 holding ZolanMsgs back to back), as offsets
// and lengths into the payload, every one inside the bytes given. false when the bundle is
// dropped whole (longer than 1,006 bytes or than its payload); a piece running past the
// bundle ends the list.
struct BundlePiece {
    std::size_t at, len;
};
inline constexpr int kMaxBundlePieces = 1006 / 9 + 1;
bool bundle_pieces(std::span<const std::uint8_t> payload, BundlePiece* pieces, int* count);
// Pause after every fourth piece of a bundle, in ms (10 on the board).
inline constexpr unsigned kBundlePauseMs = 10;

}  // namespace cslink
