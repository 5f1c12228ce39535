// The checks the connection-level entry points of tones, caller ID and loopback open with,
// and the ending their handlers share.
#pragma once

#include <cstdint>

#include "vapi/device_manager.h"
#include "vapi/request_engine.h"

namespace vapi {

// True (with the text printed) while the library is not started.
bool not_initialised(const char* text);
// The connection of an entry point on an up device, or null with the entry point's status in
// *status and the matching text logged.
ChannelRecord* up_connection(std::uint32_t id, const char* invalid_text, const char* down_text, int* status);
// A connection-level request of a handler with its parameters (null when their storage could
// not be had); null, with the parameters freed and the shortage logged, when memory is short.
VapiRequest* new_connection_request(std::uint32_t id, VapiRequestHandler handler, void* parameters);
// Completes the channel's front request with its response data cleared, traced by handler name.
int finish_request(const char* name, ChannelRecord* channel, VapiRequest* request, int status);
// The same without the traces, for a handler whose texts differ.
int complete_without_data(ChannelRecord* channel, VapiRequest* request, int status);

}  // namespace vapi
