// Per-connection media settings after creation: where the RTP packets go, codec and payload
// type, packet interval, SSRC, echo-canceller reset and named telephone events; and the
// library's trace thresholds. Settings the DSP takes only while the voice path is closed are
// applied by closing the path, sending the setting and reopening it.
#pragma once

#include <cstdint>

#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"
#include "vapi/request_engine.h"
#include "vapi/vapi.h"

namespace vapi {

// The caller's whole address set of a connection's IP header.
struct ConnIpParams {
    std::uint32_t dest_ip;
    std::uint16_t dest_port;
    std::uint32_t src_ip;
    std::uint16_t src_port;
};

inline constexpr std::uint8_t kPayloadDirBoth = 2;

// The frame of a connection request's handler: the front request with its state raised by
// one (null, logged, when the list is empty), and its completion with the traces.
VapiRequest* begin_step(ChannelRecord* channel, const char* handler_name);
int finish_request(ChannelRecord* channel, VapiRequest* request, const char* handler_name, int status);
// Sent (rc 0), or the request completes with the send's failure.
int sent_or_finish(int rc, ChannelRecord* channel, VapiRequest* request, const char* handler_name);

}  // namespace vapi

int VAPI_SetConnDestIpUdp(std::uint32_t connection_id, std::uint32_t dest_ip, std::uint16_t dest_port,
                          const RequestStruct* request);
// The 32-bit argument has no effect.
int VAPI_SetConnSrcUdp(std::uint32_t connection_id, std::uint16_t src_port, std::uint32_t unused,
                       const RequestStruct* request);
int VAPI_SetConnIpParams(std::uint32_t connection_id, const vapi::ConnIpParams* params, const RequestStruct* request);
int VAPI_SetCodecType(std::uint32_t connection_id, std::uint8_t codec, const RequestStruct* request);
int VAPI_SetPacketInterval(std::uint32_t connection_id, std::uint8_t interval, const RequestStruct* request);
// Direction 0 and 1 select the command's two forms, 2 sends both.
int VAPI_SetPayloadType(std::uint32_t connection_id, std::uint8_t codec, std::uint8_t payload_type,
                        std::uint8_t direction, const RequestStruct* request);
int VAPI_EchoCancellorReset(std::uint32_t connection_id, const RequestStruct* request);
int VAPI_SendNteEvent(std::uint32_t connection_id, std::uint32_t event, std::uint16_t extension,
                      std::uint16_t extension2, std::uint32_t extension_value, std::uint16_t extension_last,
                      const RequestStruct* request);
int VAPI_SetRtpSsrcHeader(std::uint32_t connection_id, std::uint32_t ssrc, const RequestStruct* request);
// Sets the thresholds of all the library's modules to level; the module is not used.
int VAPI_SetDebugLevel(std::uint8_t module, std::uint8_t level);

int VCORE_SetSrcDestConIpUdp(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_SetConnIPParams(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_SetCodecType(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_SetPacketInterval(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_SetPayloadType(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_EchoCancellorReset(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_SendNte(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_SetRtpSsrcHeader(vapi::ChannelRecord* channel, GtlMsg* msg);
