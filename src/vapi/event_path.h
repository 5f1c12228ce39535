// What the DSP sends the host: the read callback that validates, counts and routes every
// received message to the request engine or the event decoder; the decoder, which turns DSP
// events into event codes and records for the event callbacks and hands speech data, memory
// alarms and link reports to the application's hooks; and the speech-frame reassembler.
#pragma once

#include <cstdint>

#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"
#include "vapi/vapi.h"

enum VapiEventCode : int {
    eVAPI_DEVICE_VALUE_EVENT = 0,     // 0x9305
    eVAPI_TONE_DETECT_EVENT = 1,      // 0x800D
    eVAPI_CODE_8010_EVENT = 2,        // 0x8010
    eVAPI_CODE_800F_EVENT = 3,        // 0x800F
    eVAPI_CODE_8027_EVENT = 5,        // 0x8027
    eVAPI_CODE_801F_EVENT = 6,        // 0x801F
    eVAPI_CODE_8020_EVENT = 7,        // 0x8020
    eVAPI_TONE_GEN_END_EVENT = 8,     // 0x803D
    eVAPI_8017_LOW_EVENT = 9,         // 0x8017 with 0x40, 0x44, 0x45
    eVAPI_8017_HIGH_EVENT = 10,       // 0x8017 with 0x46, 0x47, 0x48
    eVAPI_CALLER_ID_EVENT = 11,       // 0x80AD CNDRXMSG
    eVAPI_REMOTE_DETECT_EVENT = 12,   // 0x805C REMDET
    eVAPI_T38_SWITCH_EVENT = 13,      // end of the T.38 switch-over
    eVAPI_DEVICE_CHANNEL_EVENT = 14,  // function code 0
    eVAPI_UNDEFINED_EVENT = 15,       // anything else, raw
};

namespace vapi {

inline constexpr unsigned kMaxEventParams = 128;
inline constexpr std::uint16_t kMemoryAlarmWord = 0xC175;  // type 0x75, class 0xC1 at bytes 2-3
inline constexpr std::uint16_t kLinkStatus = 0x9333;
inline constexpr std::uint16_t kDeviceItself = 0xFFFE;

// Fax-event flags of the automatic T.38 switch-over.
inline constexpr std::uint16_t eLOCAL_CNG = 0x01;
inline constexpr std::uint16_t eREM_CNG = 0x02;
inline constexpr std::uint16_t eLOCAL_ANS = 0x04;
inline constexpr std::uint16_t eREM_ANS = 0x08;
inline constexpr std::uint16_t eLOCAL_V21 = 0x10;
inline constexpr std::uint16_t eREM_UDPTL = 0x20;

// Event records, one per code, in the fields' order.
struct DeviceValueEvent { std::uint32_t device_id; std::uint32_t value; };                     // 0
struct ToneDetectEvent { std::uint32_t conn; std::uint16_t tone; std::uint16_t w14; std::uint32_t value; };  // 1
struct ConnWordEvent { std::uint32_t conn; std::uint16_t word; };                               // 2, 8, 9, 10
struct ConnValueEvent { std::uint32_t conn; std::uint32_t value; };                              // 3, 5
struct ConnEvent { std::uint32_t conn; };                                                        // 6
struct Code8020Event {                                                                           // 7
    std::uint32_t conn;
    std::uint32_t value1;
    std::uint16_t w12;
    std::uint32_t value2;
    std::uint16_t w14;
};
struct CallerIdEvent { std::uint32_t conn; std::uint16_t w8; std::uint8_t b11; const std::uint8_t* text; };  // 11
struct RemoteDetectEvent { std::uint32_t conn; std::uint8_t b9; std::uint8_t b8; std::uint16_t w10; };        // 12
struct DeviceChannelEvent {                                                                      // 14
    std::uint8_t level;
    std::uint32_t id;
    std::uint16_t w8;
    std::uint8_t b10;
    std::uint16_t w14;
    std::uint32_t value;
};
struct UndefinedEvent {                                                                          // 15
    std::uint8_t level;
    std::uint32_t id;
    std::uint8_t index;
    std::uint8_t cmd_class;
    std::uint8_t type;
    std::uint16_t function_code;
    std::uint16_t count;
    std::uint16_t params[kMaxEventParams];
};

}  // namespace vapi

// Kept by the caller of VCORE_HandleFrame between segments: filled 0, first_segment 1 and no
// buffer to start.
struct SpeechFrameAssembly {
    std::uint32_t filled;
    std::uint32_t owner;          // the caller's; untouched here
    std::uint8_t first_segment;   // 1: the next segment opens a frame (its 12-byte segment header)
    std::uint8_t* buffer;    // obtained by the reassembler, then the caller's to free
    std::uint32_t capacity;  // bytes of buffer
};

int VCORE_GTLReadCallback(std::uint32_t device_id, GtlMsg* msg);
// A reader of the application's in front of the routing (its synchronous DSP query, which
// writes straight to the transport and so has no request to take the answer): each valid
// message goes to it first, and one it returns non-zero for goes no further. Null removes it.
using VcoreRawReader = int (*)(std::uint32_t device_id, GtlMsg* msg);
void VCORE_SetRawReader(VcoreRawReader reader);
void VCORE_ProcessEvent(std::uint32_t device_id, GtlMsg* msg);
// -1 after a SYNCDAT segment, 0 after SYNCEOF or any other code, -68003 without a buffer,
// -68004 for a segment that would overrun the frame (nothing appended).
int VCORE_HandleFrame(const GtlMsg* msg, SpeechFrameAssembly* assembly);
// Starts the automatic T.38 switch-over on a channel; the switch-over itself is not in this
// build, so the fired trigger is reported and the tone consumed.
int VCORE_SendProcessFaxEvent(vapi::ChannelRecord* channel, std::uint16_t reason);

namespace vapi {
// The event callback of a channel: its own, else its device's, else the library's.
VapiEventCallback callback_for(const ChannelRecord* channel);
}  // namespace vapi
