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

}  // namespace vapi

int VAPI_ConfigureT38Options(std::uint32_t connection_id, const vapi::T38Options* options,
                             const RequestStruct* request);

int VCORE_SetT38Options(vapi::ChannelRecord* channel, GtlMsg* msg);
