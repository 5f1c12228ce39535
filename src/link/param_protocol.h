// The parameter sub-protocol: General Req/Rep packets with the sub-control flag and payload
// byte 0 = 2. A management peer finds boards (presence), opens and closes a session and sets
// or gets values in it; the board only answers.
#pragma once

#include <cstdint>

#include "link/packet_dispatch.h"

namespace cslink {

inline constexpr std::uint8_t kSubProtoParam = 2;
inline constexpr std::uint16_t kParamMyDevType = 0x0528;
inline constexpr int kParamHeaderSize = 40;

enum ParamMsgType : std::uint8_t {
    kParamPresenceReq = 0x11, kParamPresenceRep = 0x14,
    kParamSessionStartReq = 0x21, kParamSessionStartRep = 0x24,
    kParamSessionEndReq = 0x22, kParamSessionEndRep = 0x28,
    kParamValueSetReq = 0x41, kParamValueSetRep = 0x44,
    kParamValueGetReq = 0x42, kParamValueGetRep = 0x48,
    kParamRestartReq = 0x82, kParamRestartRep = 0x88,
};

enum : std::uint8_t {
    kParamSessionId = 0x31, kParamDstDevType = 0x32, kParamDstMac = 0x33, kParamDstIp = 0x34,
    kParamSrcDevType = 0x35, kParamSrcMac = 0x36, kParamSrcIp = 0x37,
    kParamReplyMode = 0x11, kParamResult = 0x21,
};

// The seven header elements, host order.
struct ParamHeader {
    std::uint16_t session_id = 0;
    std::uint16_t dst_dev_type = 0;
    std::uint8_t dst_mac[6] = {};
    std::uint32_t dst_ip = 0;
    std::uint16_t src_dev_type = 0;
    std::uint8_t src_mac[6] = {};
    std::uint32_t src_ip = 0;
};

extern std::uint16_t g_usParamSessionID;
extern std::uint16_t g_usParamDstDevType;
extern std::uint8_t g_aucParamDstMACAddr[6];
extern std::uint32_t g_ulParamDstIPAddr;
extern std::uint8_t g_aucParamLocalMacAddr[6];
extern std::uint16_t g_usParamSessionSeqNum;
extern std::uint8_t g_blParamTAReqNotifyMode;

void ptPktCmnInitParamVars();
std::uint16_t ptPktCmnGetParamMyDevType();

// Dispatches one received sub-protocol message by its type; the handler's result, -1 else.
int ptPktRxProcessSubCtlParamMsg(const PtPktRxBuf* buf, const PtPktHeader& h);

int ptPktCmnMakeParamGeneralMsg(std::uint8_t* out, int is_request, std::uint8_t type, std::uint16_t session_id,
                                std::uint16_t dst_dev_type, const std::uint8_t* dst_mac, std::uint32_t dst_ip,
                                int flag);
int ptPktCmnMakeParamPresenceMsg(std::uint8_t* out, int flag, int is_request);
int ptPktCmnMakeParamSessionStartMsg(std::uint8_t* out, int flag, int is_request);
int ptPktCmnMakeParamSessionEndMsg(std::uint8_t* out, int flag, int is_request);
int ptPktCmnMakeParamRestartMsg(std::uint8_t* out, int flag, int is_request);
int ptPktCmnMakeParamCommonValueSetMsg(std::uint8_t* out, int flag, int is_request);
int ptPktCmnMakeParamCommonValueGetMsg(std::uint8_t* out, int flag, int is_request);

int ptPktTxSendParamFormatedMsg(const std::uint8_t* msg, int length, std::uint32_t dst_ip, std::uint16_t dst_port,
                                int from_application);

// Element routines. Readers are bounded by the given length.
int ptPktCmnSetParamHeader(std::uint8_t* out, const ParamHeader& h);
// Reads the header elements from data (at most seven, stopping at a type outside 0x31-0x37);
// the bytes consumed, or -1 when an element runs past the length or does not fit its field.
int ptPktCmnGetParamHeader(const std::uint8_t* data, int length, ParamHeader* out);
int ptPktCmnSetParamTLV(std::uint8_t* out, std::uint8_t type, std::uint8_t length, const std::uint8_t* value);
// The element at data: its length and value pointer; the bytes it takes, or -1 when it runs
// past the length.
int ptPktCmnGetParamTLV(const std::uint8_t* data, int length, std::uint8_t* type, std::uint8_t* value_length,
                        const std::uint8_t** value);
// Offset of the first element of the type within length, or -1; copies its length and value
// (at most max bytes) when asked.
int ptPktCmnFindAndGetParamTLV(const std::uint8_t* data, int length, std::uint8_t type, std::uint8_t* value_length,
                               std::uint8_t* value, int max);

void ptPktCmnSetParamSessionID(std::uint16_t id);
std::uint16_t ptPktCmnGetParamSessionID();
void ptPktCmnSetParamDstHdrValue(std::uint16_t dev_type, const std::uint8_t* mac, std::uint32_t address);
void ptPktCmnGetParamDstHdrValue(std::uint16_t* dev_type, std::uint8_t* mac, std::uint32_t* address);
void ptPktCmnSetParamDstDevType(std::uint16_t v);
std::uint16_t ptPktCmnGetParamDstDevType();
void ptPktCmnSetParamDstIPAddr(std::uint32_t v);
std::uint32_t ptPktCmnGetParamDstIPAddr();
void ptPktCmnSetParamDstMACAddr(const std::uint8_t* mac);
const std::uint8_t* ptPktCmnGetParamDstMACAddrPtr();
void ptPktCmnSetParamTAReqNotifyMode(std::uint8_t on);
std::uint8_t ptPktCmnGetParamTAReqNotifyMode();
std::uint16_t ptPktCmnGetParamNextSessionSeqNum();
std::uint16_t ptPktCmnGetParamCurSessionSeqNum();
void ptPktCmnInstallParamNewSessionID();
int ptPktCmnWriteParamFromMsgData(const std::uint8_t* values, int length);
int ptPktCmnReadParamIntoMsgBuf(const std::uint8_t* values, int length, std::uint8_t* out);

}  // namespace cslink
