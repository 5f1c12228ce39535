// Typed message queues of the link stack: seven numbered queues (the number is also the sender
// id of the module that receives from it), handles, and the PtMsgQMsg message with its five
// parameter layouts.
//
// PtMsgQMsg, at most 1,024 bytes:
//   0  sender id (0..6)      1  message code      2-3  parameter length, big-endian
//   4  parameters, in host byte order:
//     type 0: data
//     type 1: u32 sub-message; data
//     type 2: u32 sub-message; u32 p1; u32 p2
//     type 3: u32 sub-message; u16 0; u16 len1; data1; u16 0; u16 len2; data2
//     type 4: u32 sub-message; u32 value; u16 0; u16 len; data
//
// Messages are passed as spans. A reader or getter is given exactly the bytes received (or
// the bytes of the message buffer); every length a message declares is checked against them
// and a message whose lengths run past its end gives -1, because call-server payloads travel
// through these layouts. An empty span stands for the null message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cslink {

// Queue numbers (also the sender ids).
inline constexpr int APP_MAIN = 0;
inline constexpr int APP_SUB1 = 1;
inline constexpr int APP_SUB2 = 2;
inline constexpr int APP_SUB3 = 3;
inline constexpr int PROT_TX = 4;
inline constexpr int PROT_RX = 5;
inline constexpr int PROT_TMR = 6;
inline constexpr int kMsgQCount = 7;

// Open modes. The emulation never waits, so both receive modes and both send modes behave
// alike; the mode still selects the handle and whether the queue counts as opened for receiving.
inline constexpr int kMsgQModeRecv = 0;
inline constexpr int kMsgQModeRecvNoWait = 1;
inline constexpr int kMsgQModeSend = 2;
inline constexpr int kMsgQModeSendNoWait = 3;
inline constexpr int kMsgQModes = 4;

inline constexpr std::size_t kMsgQMaxMsgSize = 1024;
inline constexpr std::size_t kMsgQHeaderSize = 4;
inline constexpr std::size_t kMsgQMaxParamLen = kMsgQMaxMsgSize - kMsgQHeaderSize;  // 1,020
inline constexpr unsigned kMsgQDefaultPrio = 16;

// Message codes.
inline constexpr std::uint8_t GenCmd = 0;
inline constexpr std::uint8_t GenEvt = 1;
inline constexpr std::uint8_t GenReq = 2;
inline constexpr std::uint8_t GenRep = 3;
inline constexpr std::uint8_t MPPPCmd = 4;
inline constexpr std::uint8_t MPPPEvt = 5;
inline constexpr std::uint8_t MPPPReq = 6;
inline constexpr std::uint8_t MPPPRep = 7;

using MsgView = std::span<const std::uint8_t>;
using MsgBuf = std::span<std::uint8_t>;

// Lifecycle and access. A handle is (queue << 16) | mode; -1 is failure (errno EINVAL when
// this layer refuses, else the emulation's errno).
int ptMsgQInitialize();
int ptMsgQTerminate();
int ptMsgQOpen(int queue, int mode, int flag);
int ptMsgQClose(int handle);
int ptMsgQCheckRcvMsgQOpened(int queue);
// Sends 4 + the header's parameter length bytes of msg. Refused (EINVAL) until the queue has
// been opened for receiving: nothing is stored in a queue that nobody reads.
int ptMsgQSendPrio(int handle, MsgView msg, unsigned prio);
int ptMsgQSend(int handle, MsgView msg);
// Bytes received into buf (never more than buf.size()), or -1 when empty or refused.
int ptMsgQReceivePrio(int handle, MsgBuf buf, unsigned* prio);
int ptMsgQReceive(int handle, MsgBuf buf);

// Header fields. 0, or -1 for a null message (and the refusals named).
int ptMsgQWriteHeaderSenderID(MsgBuf msg, std::uint8_t sender);  // -1 for a sender above 6
int ptMsgQWriteHeaderMessage(MsgBuf msg, std::uint8_t code);
int ptMsgQWriteHeaderParamLen(MsgBuf msg, std::uint16_t length);  // -1 when length + 4 > 1,024
int ptMsgQWriteHeaderAll(MsgBuf msg, std::uint8_t sender, std::uint8_t code, std::uint16_t length);
int ptMsgQGetHeaderLength();  // 4
int ptMsgQReadHeaderSenderID(MsgView msg, std::uint8_t* sender);
int ptMsgQReadHeaderMessage(MsgView msg, std::uint8_t* code);
int ptMsgQReadHeaderParamLen(MsgView msg, std::uint16_t* length);
int ptMsgQReadHeaderAll(MsgView msg, std::uint8_t* sender, std::uint8_t* code, std::uint16_t* length);

// Parameter writers: write the parameters only (not the header) and return the layout length
// (type 0: 4 + len, type 1: 8 + len, type 2: 16, type 3: 12 + len1 + len2, type 4: 12 + len),
// or 0 when nothing was written (null message, or the layout does not fit the message).
int ptMsgQWriteParamPart(MsgBuf msg, std::size_t offset, MsgView data);  // offset + len, or 0
int ptMsgQWriteParamType0(MsgBuf msg, MsgView data);
int ptMsgQWriteParamType1(MsgBuf msg, std::uint32_t sub, MsgView data);
int ptMsgQWriteParamType2(MsgBuf msg, std::uint32_t sub, std::uint32_t p1, std::uint32_t p2);
int ptMsgQWriteParamType3(MsgBuf msg, std::uint32_t sub, MsgView data1, MsgView data2);
int ptMsgQWriteParamType4(MsgBuf msg, std::uint32_t sub, std::uint32_t value, MsgView data);

// Readers copy blocks into the caller's buffers; a block longer than its buffer gives -1.
// Getters return views into the message (empty for an empty block). Every out may be null;
// 0, or -1 for a null message or a layout whose lengths run past the bytes given.
int ptMsgQReadParamSubMsg(MsgView msg, std::uint32_t* sub);
int ptMsgQReadParamType0(MsgView msg, MsgBuf buf, std::uint16_t* length);
int ptMsgQReadParamType1(MsgView msg, std::uint32_t* sub, MsgBuf buf, std::uint16_t* length);
int ptMsgQReadParamType2(MsgView msg, std::uint32_t* sub, std::uint32_t* p1, std::uint32_t* p2);
int ptMsgQGetParamType2(MsgView msg, std::uint32_t* sub, std::uint32_t* p1, std::uint32_t* p2);
int ptMsgQReadParamType3(MsgView msg, std::uint32_t* sub, MsgBuf buf1, std::uint16_t* len1,
                         MsgBuf buf2, std::uint16_t* len2);
int ptMsgQReadParamType4(MsgView msg, std::uint32_t* sub, std::uint32_t* value, MsgBuf buf,
                         std::uint16_t* length);
int ptMsgQGetParamType0(MsgView msg, MsgView* data);
int ptMsgQGetParamType1(MsgView msg, std::uint32_t* sub, MsgView* data);
int ptMsgQGetParamType3(MsgView msg, std::uint32_t* sub, MsgView* data1, MsgView* data2);
int ptMsgQGetParamType4(MsgView msg, std::uint32_t* sub, std::uint32_t* value, MsgView* data);

// Send wrappers: build the message in a 1,024-byte buffer of their own and send it at
// priority 16; -1 with nothing sent when the header refuses (sender above 6, too long).
int ptMsgQSendType0Msg(int handle, std::uint8_t sender, std::uint8_t code, MsgView data);
int ptMsgQSendType1Msg(int handle, std::uint8_t sender, std::uint8_t code, std::uint32_t sub,
                       MsgView data);
int ptMsgQSendType2Msg(int handle, std::uint8_t sender, std::uint8_t code, std::uint32_t sub,
                       std::uint32_t p1, std::uint32_t p2);
int ptMsgQSendType3Msg(int handle, std::uint8_t sender, std::uint8_t code, std::uint32_t sub,
                       MsgView data1, MsgView data2);
int ptMsgQSendType4Msg(int handle, std::uint8_t sender, std::uint8_t code, std::uint32_t sub,
                       std::uint32_t value, MsgView data);
// MPPPEvt, sub-message 3, data 1 the multicast group's address elements, data 2 the data.
int ptMsgQSendMPPPEvtMC(int handle, std::uint8_t sender, MsgView data);

// Host-order field helpers of the parameter layouts (shared with the packet builders).
void put_host16(MsgBuf b, std::size_t at, std::uint16_t v);
std::uint16_t get_host16(MsgView b, std::size_t at);

}  // namespace cslink
