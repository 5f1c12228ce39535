// Loopback inside the DSP: a VoIP connection's media looped on itself or across two VoIP
// connections of one device, and the undoing of such a loop. Two-connection types run their
// second half as a copy of the request on the second connection's channel.
#pragma once

#include <cstdint>

#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"
#include "vapi/vapi.h"

namespace vapi {
// Loop types that name a second connection; 9 and 10 only name it and send nothing there.
constexpr bool loopback_two_connections(std::uint8_t type) {
    return type == 5 || type == 6 || type == 7 || type == 9 || type == 10 || type == 11;
}
inline constexpr std::uint8_t kLoopThc = 7;
inline constexpr std::uint8_t kLoopVoiceOff = 11;
}  // namespace vapi

int VAPI_Loopback(std::uint32_t connection_id1, std::uint32_t connection_id2, std::uint8_t loop_type,
                  const RequestStruct* request);

int VCORE_Loopback(vapi::ChannelRecord* channel, GtlMsg* msg);
