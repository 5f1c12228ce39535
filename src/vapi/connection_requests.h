// Voice connections: creation on a device's time slot with the channel type's default
// options, destruction in two stages (the voice path on the connection, the DSP channel on
// the supervisory channel), and the switch between enabled and disabled.
#pragma once

#include <cstdint>

#include "vapi/defaults.h"
#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"

namespace vapi {

inline constexpr std::uint8_t kConnectionEnable = 2;
inline constexpr std::uint8_t kConnectionDisable = 1;
inline constexpr unsigned kVoiceDisableOption = 4;  // o4 of the voice options
inline constexpr std::uint8_t kRoleTdmParticipant = 0;
inline constexpr std::uint8_t kRolePlainChannel = 2;

// The voice-open block and voice options of a VoIP or FoIP connection's parameter copy; null
// for any other type or without a copy.
VoiceOpenBlock* voice_open_of(ChannelRecord* channel);
VoiceOptions* voice_options_of(ChannelRecord* channel);

}  // namespace vapi

int VCORE_CreateConnection(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_DestroyConnection(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_ChngConnState(vapi::ChannelRecord* channel, GtlMsg* msg);
