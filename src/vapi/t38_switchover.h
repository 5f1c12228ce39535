// Fax options of the T.38 switch-over: stored on a voice connection for a later switch-over,
// with the automatic switch's enable and event mask, or sent at once to a fax channel.
#pragma once

#include <cstdint>

#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"
#include "vapi/vapi.h"

namespace vapi {

struct T38Options {
    std::uint8_t keep;             // not 0: keep the channel's fax options and level
    std::uint8_t fax_options[12];  // the first nine are used
    std::uint8_t fax_level;        // 0..15
    std::uint8_t auto_switch;
    std::uint16_t switch_events;   // fax-event flags (event_path.h)
};

// The record of event 13, the end of an automatic switch-over.
struct T38SwitchEvent {
    std::uint32_t conn;
    std::uint32_t status;
    std::uint8_t reason;  // the fax-event flag that started it
};

}  // namespace vapi

int VAPI_ConfigureT38Options(std::uint32_t connection_id, const vapi::T38Options* options,
                             const RequestStruct* request);

// Turns a VoIP connection into a fax channel (type 7) on the same time slot, keeping its
// connection id; the options, when given, replace the stored fax options and level.
int VAPI_SwitchToT38(std::uint32_t connection_id, const vapi::T38Options* options, const RequestStruct* request);

// The completion of an automatic switch-over: event 13 to the connection's event callback.
void VCORE_NotifyT38Switchover(std::uint32_t object_id, std::uint8_t level, std::int32_t status, void* response,
                               std::uint32_t response_length, std::uint32_t request_id);

int VCORE_SetT38Options(vapi::ChannelRecord* channel, GtlMsg* msg);
// Runs on the voice channel and, for the channel's destruction and re-creation, as a copy on
// the device's supervisory channel.
int VCORE_SwitchToT38(vapi::ChannelRecord* channel, GtlMsg* msg);
