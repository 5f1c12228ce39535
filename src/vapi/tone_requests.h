// Tone generation on a connection: one of the country's tones in one of two directions, and
// the stop of whatever tone plays. Each is one command answered once.
#pragma once

#include <cstdint>

#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"
#include "vapi/vapi.h"

int VAPI_StartTone(std::uint32_t connection_id, std::uint8_t direction, std::uint8_t tone_id, std::uint8_t country,
                   const RequestStruct* request);
int VAPI_StopTone(std::uint32_t connection_id, std::uint16_t stop_value, const RequestStruct* request);

int VCORE_StartTone(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_StopTone(vapi::ChannelRecord* channel, GtlMsg* msg);
