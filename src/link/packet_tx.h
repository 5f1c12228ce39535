// The transmit thread ptPktTxThread and the one build-and-send operation through which every
// link packet leaves: queued messages from PROT_TX, and ACKs, NAKs, sub-protocol replies and
// retransmissions from the receive thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "link/packet_codec.h"
#include "link/typed_queue.h"

namespace cslink {

// PtAddrInfo element types.
inline constexpr std::uint8_t kAddrInfoIPv4 = 2;
inline constexpr std::uint8_t kAddrInfoPort = 7;
inline constexpr std::uint8_t kAddrInfoMac = 1;

// Send options of ptPktTxMakeAndSendPkt.
inline constexpr std::uint32_t kTxOptMulticastSocket = 0x01;
inline constexpr std::uint32_t kTxOptStunOtherAddr = 0x08;

extern std::atomic<std::uint8_t> g_blPktTxThreadActive;
extern int g_siPktTxMsgQIDs[7];

int ptPktTxInitialize(void* arg);
int ptPktTxTerminate();
int ptPktTxSendTermThread();

// Builds and sends one packet from a type-3 queue message. 0 or -1.
int ptPktTxMakeAndSendPkt(MsgView msg, std::uint8_t flags, std::uint32_t options);
// Builds the type-3 message in a local buffer and hands it to ptPktTxMakeAndSendPkt (the
// receive thread's direct sends: ACK, NAK, sub-protocol replies).
int send_type3_now(std::uint8_t sender, std::uint8_t code, std::uint32_t sub, MsgView data1, MsgView data2,
                   std::uint8_t flags, std::uint32_t options);
// Sub-messages of the messages the transmit side turns into packets. Pairs that differ by 2
// (1 and 3, 10 and 12, ...) become the same packet.
inline constexpr std::uint32_t kTxSubStop = 0;          // GenCmd from PROT_TX: the thread's stop
inline constexpr std::uint32_t kTxSubToAddress = 1;     // MPPP: to the given address
inline constexpr std::uint32_t kTxSubToGroup = 3;       // MPPP: to the multicast group
inline constexpr std::uint32_t kTxSubPpppCmd = 10, kTxSubPpppCmdB = 12;
inline constexpr std::uint32_t kTxSubAck = 14, kTxSubNak = 15, kTxSubAckB = 16, kTxSubNakB = 17;
inline constexpr std::uint32_t kTxSubPpppEvt = 19, kTxSubPpppEvtB = 21;
inline constexpr std::uint32_t kTxSubEchoReq = 23;
inline constexpr std::uint32_t kTxSubDiscoveryReq = 24;
inline constexpr std::uint32_t kTxSubParamReq = 25, kTxSubParamReqGroup = 26;
inline constexpr std::uint32_t kTxSubPpppReq = 27, kTxSubPpppReqB = 29;
inline constexpr std::uint32_t kTxSubEchoRep = 31;
inline constexpr std::uint32_t kTxSubDiscoveryRep = 32;
inline constexpr std::uint32_t kTxSubParamRep = 33, kTxSubParamRepGroup = 34;
inline constexpr std::uint32_t kTxSubPpppRep = 35, kTxSubPpppRepB = 37;

// One row of the transmit routing: the messages (code, senders first..last, sub-message a or
// b) it covers, their link message type, and whether PROT_TX takes them, with the flags added.
struct TxRoute {
    std::uint8_t code;
    std::uint8_t sender_first, sender_last;
    std::uint32_t sub_a, sub_b;
    std::uint8_t msg_type;
    bool queued;
    std::uint8_t flags;
};
// The row of a message; null for one that is never sent.
const TxRoute* tx_route(std::uint8_t code, std::uint8_t sender, std::uint32_t sub);
// Link message type of a message (code, sender, sub-message); 0 for a combination that is
// never sent, which the header build refuses.
std::uint8_t tx_message_type(std::uint8_t code, std::uint8_t sender, std::uint32_t sub);
// Handles one queue message as the transmit thread does (tests drive it directly).
int ptPktTxProcessMsg(MsgView msg);

int ptPktTxSetIPToSValue(int tos);
int ptPktTxSetIPToSValueAll(int tos);

// The multicast group's address elements (239.20.19.50, port 6254); 10.
int ptPktTxMakeAddrInfoMC(std::span<std::uint8_t> out);
// Offset of the first element of the type in a run of {type, length, value}; -1 when absent
// or when the run ends first. Never reads past length.
int ptPktTxGetIEFieldIndex(const std::uint8_t* data, int length, std::uint8_t type);
const std::uint8_t* ptPktTxGetIEFieldPtr(const std::uint8_t* data, int length, std::uint8_t type);

std::uint16_t ptPktTxGetSigPort();
std::uint16_t ptPktTxGetCurMsgSeqNo();
int ptPktTxSendDummyMultiCastPkt(int socket);
int ptPktTxSendDummyLoopBackPkt(int socket);

// Retransmission timer callback (runs on the receive thread).
void ptPktTxReTxTmrCB(std::uint32_t id, std::uint32_t tag, std::uint32_t buffer);

}  // namespace cslink
