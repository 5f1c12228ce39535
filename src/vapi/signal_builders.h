// The command builders of tone generation and of caller-ID generation and detection: each
// checks its record, builds one DSP command and sends it as the next command of the channel's
// current request. Results as the other builders: 0, the send status, or -68004 for a record
// out of range (nothing sent).
#pragma once

#include <cstdint>

#include "vapi/defaults.h"
#include "vapi/device_manager.h"

namespace vapi {
inline constexpr std::uint16_t kFcToneGenerate = 0x8009;
inline constexpr std::uint16_t kFcToneOff = 0x8014;
inline constexpr std::uint16_t kFcCidSetup = 0x803A;
inline constexpr std::uint16_t kFcCidMessageLead = 0x8039;  // kind 1
inline constexpr std::uint16_t kFcCidMessage = 0x803B;      // kind 0
inline constexpr std::uint16_t kFcCidStop = 0x803C;
inline constexpr std::uint16_t kFcCidDetectSetup = 0x80AE;
inline constexpr std::uint16_t kFcCidDetectControl = 0x80B1;
// The longest texts a one-byte command length carries after the header and the lead byte.
inline constexpr unsigned kCidMaxTextLead = 246;
inline constexpr unsigned kCidMaxText = 247;
}  // namespace vapi

int VCORE_StartTonGen(vapi::ChannelRecord* ch, const vapi::ToneRecord* tone);
int VCORE_ToneOff(vapi::ChannelRecord* ch, std::uint16_t stop_value);
int VCORE_CNDSetp(vapi::ChannelRecord* ch, const vapi::CidGenerationBlock* block);
int VCORE_CNDOnOffGen(vapi::ChannelRecord* ch, const vapi::CidGenerationBlock* block);
int VCORE_CNDStop(vapi::ChannelRecord* ch);
int VCORE_CNDDETSetup(vapi::ChannelRecord* ch, const vapi::CidDetectionBlock* block);
