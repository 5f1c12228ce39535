// Conferences mixed inside the DSP: creation on a device, TDM-side and IP-side participants
// (voice connections that carry a role and a link to their conference), hold and mute, and
// the destruction of a conference together with every participant it still has.
#pragma once

#include <cstdint>

#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"
#include "vapi/vapi.h"

namespace vapi {

inline constexpr std::uint8_t kSideTdm = 0;
inline constexpr std::uint8_t kSideIp = 1;
inline constexpr std::uint8_t kRoleIpParticipant = 1;
inline constexpr std::uint8_t kMaxHoldState = 2;
inline constexpr std::uint8_t kHoldWithSource = 2;
inline constexpr std::uint32_t kTdmParticipantOperation = 10;  // uVoiceOperation of a TDM-side participant

// The caller's 24-byte DTS block: the enable byte, then ten values the DTS command carries.
struct ConfDtsBlock {
    std::uint8_t enable;
    std::uint8_t unused;
    std::int16_t values[10];
    std::uint8_t tail[2];
};
static_assert(sizeof(ConfDtsBlock) == 24);
inline constexpr std::size_t kConfParamsSize = 4;

// Releases a conference record with its parameter and DTS blocks, after unlinking every
// participant that still points at it.
void release_conference(ConferenceRecord* conference);

}  // namespace vapi

// params: the 4-byte conference parameter block; dts: a block or null (the defaults).
int VAPI_CreateConference(std::uint32_t device_id, std::uint32_t conference_id, const std::uint8_t* params,
                          std::uint8_t dts_flag, const vapi::ConfDtsBlock* dts, const RequestStruct* request);
// side 0 TDM, 1 IP.
int APPITF_CreateParticipant(std::uint32_t conference_id, std::uint32_t participant_id, std::uint16_t timeslot,
                             std::uint8_t law_select, std::uint8_t side, const RequestStruct* request,
                             std::uint32_t user_data);
int VAPI_CreateTdmSideParticipant(std::uint32_t conference_id, std::uint32_t participant_id, std::uint16_t timeslot,
                                  std::uint8_t law_select, const RequestStruct* request, std::uint32_t user_data);
int VAPI_CreateIpSideParticipant(std::uint32_t conference_id, std::uint32_t participant_id,
                                 const RequestStruct* request, std::uint32_t user_data);
// hold_state 0 to 2; the source participant counts only with state 2.
int VAPI_PutParticipantOnHold(std::uint32_t participant_id, std::uint8_t hold_state, std::uint32_t source_id,
                              const RequestStruct* request);
int VAPI_MuteParticipant(std::uint32_t participant_id, std::uint8_t mute, const RequestStruct* request);
int VAPI_DestroyConference(std::uint32_t conference_id, const RequestStruct* request);
int VAPI_DestroyParticipant(std::uint32_t participant_id, const RequestStruct* request);
int VAPI_EnableParticipant(std::uint32_t participant_id, const RequestStruct* request);
int VAPI_DisableParticipant(std::uint32_t participant_id, const RequestStruct* request);

int VCORE_CreateConference(vapi::ChannelRecord* channel, GtlMsg* msg);
// Launched on the supervisory channel; goes on on the new participant's channel.
int VCORE_CreateParticipant(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_PutParticipantOnHold(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_MutePartId(vapi::ChannelRecord* channel, GtlMsg* msg);
// Runs on the supervisory channel and, to close a participant's open voice path, as a copy
// on that participant's channel.
int VCORE_DestroyConference(vapi::ChannelRecord* channel, GtlMsg* msg);
// No entry point queues it. Queued on the supervisory channel with the participant's DSP
// channel id (a std::uint16_t) as its parameters: closes an open voice path on the
// participant's channel, destroys the participant in the DSP and then closes its record,
// whatever the DSP answered (-68004 when the id names no participant). A voice path that
// does not close ends the request with that error before the destroy, the record kept.
int VCORE_DestroyParticipant(vapi::ChannelRecord* channel, GtlMsg* msg);
