// Caller ID on a connection: generation of a caller-ID message with the country's signalling
// parameters (and an alerting tone where the country asks for one), its stop, and the
// switching of the DSP's caller-ID detector, whose findings arrive as caller-ID events.
#pragma once

#include <cstdint>

#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"
#include "vapi/vapi.h"

// The request completes when the DSP reports the message sent, or with -68006 when that
// report does not come within the response time.
int VAPI_StartCallerId(std::uint32_t connection_id, const char* text, std::uint8_t kind, std::uint8_t country,
                       const RequestStruct* request);
int VAPI_StopCallerId(std::uint32_t connection_id, const RequestStruct* request);
// Mode 0 switches the detector off, 1 on, 2 and above off and on again; every mode then loads
// the country's detection parameters.
int VAPI_EnableCIDDetection(std::uint32_t connection_id, std::uint8_t country, std::uint8_t mode,
                            const RequestStruct* request);

int VCORE_StartCallerId(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_StopCallerId(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_EnableCIDDetection(vapi::ChannelRecord* channel, GtlMsg* msg);
