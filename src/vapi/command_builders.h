// The command builders (mspcmds): each turns a request handler's arguments into one DSP
// command and sends it as the next command of the channel's current request, or appends it
// to a command list the handler is assembling; and the reverse direction, which mirrors the
// settings of passed-through commands into a VoIP connection's parameter block.
// Every builder returns 0 (sent or appended), the send status, -68004 for an argument out of
// range (nothing sent) or -68003 without a command area.
#pragma once

#include <cstdint>

#include "vapi/defaults.h"
#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"

namespace vapi {

inline constexpr std::size_t kCommandListArea = 256;  // a handler's command list, list end included
inline constexpr unsigned kMaxIpAddresses = 10;        // what the device IP block holds
inline constexpr std::size_t kSyncDatLength = 252;

// Function codes of the voice-channel commands the builders send and the request handlers
// name in their command lists.
inline constexpr std::uint16_t kFcVoiceOpen = 0x8000;
inline constexpr std::uint16_t kFcVoiceOptions = 0x8001;
// The device command that removes a plain channel.
inline constexpr std::uint16_t kFcDestroyChannel = 0x0011;

// One TDM bus of the TDM block.
struct TdmBusEntry {
    std::uint8_t bus_id;
    std::uint8_t options[10];  // each 0 or 1
    std::uint16_t frame;       // 3..1023
    std::uint16_t value1;      // 12 bits
    std::uint16_t value2;      // 12 bits
};
struct TdmParams {
    std::uint16_t bus_mode;  // 1, 2 or 4
    std::uint16_t bus_count;
    TdmBusEntry buses[4];
};

// Replaces the channel record's addresses and ports (host order) in an IP header command.
struct IpHeaderOverride {
    std::uint32_t dest_ip;
    std::uint16_t dest_port;
    std::uint16_t src_port;
    std::uint32_t src_ip;
};

struct AgcRecord {
    std::uint8_t options[4];
    std::uint16_t values[6];
};
struct DtsRecord {
    std::uint8_t first;
    std::uint16_t values[10];
};

// The block of the RTP payload header command.
struct RpphBlock {
    std::uint8_t p[4];
    std::uint16_t p4;  // at most 63
    std::uint16_t words[4];
};

// A speech payload for SYNCDAT / SYNCEOF.
struct SpeechData {
    std::uint16_t length;
    std::uint8_t extended_header;
    const std::uint8_t* payload;
};

}  // namespace vapi

int VCORE_VoIPLoopback(vapi::ChannelRecord* ch, std::uint16_t other_channel, std::uint8_t loop_type);
int VCORE_ThcModeEnable(vapi::ChannelRecord* ch);
int VCORE_ThcRedirectRx(vapi::ChannelRecord* ch, std::uint16_t value);
int VCORE_SendEthMacAddr(vapi::ChannelRecord* ch, const std::uint8_t* src_mac, const std::uint8_t* dest_mac);
int VCORE_IpServiceConfig(vapi::ChannelRecord* ch, std::uint8_t a, std::uint8_t b);
// Addresses are 32-bit values as stored (their bytes in memory order).
int VCORE_SetIpAddr(vapi::ChannelRecord* ch, std::uint32_t address);
int VCORE_SetIpAddrList(vapi::ChannelRecord* ch, const std::uint32_t* addresses, unsigned count);
int VCORE_EnableARP(vapi::ChannelRecord* ch);
int VCORE_EnableICMP(vapi::ChannelRecord* ch);
int VCORE_SetIpHdrChnl(vapi::ChannelRecord* ch, const vapi::IpHeaderOverride* override_or_null);
int VCORE_PlTypSet(vapi::ChannelRecord* ch, std::uint8_t a, std::uint8_t b, std::uint8_t direction);
int VCORE_SendNteCmd(vapi::ChannelRecord* ch, std::uint32_t a, std::uint32_t b, std::uint16_t c, std::uint16_t d,
                     std::uint16_t e);
int VCORE_HoldParticipant(vapi::ChannelRecord* ch, std::uint8_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d);
int VCORE_MuteParticipant(vapi::ChannelRecord* participant, std::uint16_t a, std::uint16_t b, std::uint16_t c);
int VCORE_SelectTdm(vapi::ChannelRecord* ch, const vapi::TdmParams* block);
int VCORE_TdmEnableBus(vapi::ChannelRecord* ch, std::uint8_t value);
int VCORE_SetupTdmParam(vapi::ChannelRecord* ch, const vapi::TdmBusEntry* bus);
int VCORE_ConfSetPartDgain(vapi::ChannelRecord* ch, const std::uint8_t* gain_record);
int VCORE_CreateConf(vapi::ChannelRecord* ch, const std::uint8_t* conference_params);
int VCORE_CreatePart(vapi::ChannelRecord* ch, std::uint8_t a, std::uint16_t b, std::uint16_t c);
int VCORE_PartAGCSET(vapi::ChannelRecord* ch, const vapi::AgcRecord* agc);
int VCORE_ConfSetDTS(vapi::ChannelRecord* ch, std::uint16_t value, const vapi::DtsRecord* dts);
int VCORE_DestroyPart(vapi::ChannelRecord* ch, std::uint16_t participant_channel, std::uint16_t conference);
int VCORE_DestroyConf(vapi::ChannelRecord* ch, std::uint16_t conference);
int VCORE_SetFlowControl(vapi::ChannelRecord* ch);
int VCORE_SetMediaHost(vapi::ChannelRecord* ch, std::uint8_t mode);
// The mode record is read at bytes 1, 2, 3 and 12.
int VCORE_SetChnlMode(vapi::ChannelRecord* ch, std::uint8_t mode, const std::uint8_t* mode_record);
int VCORE_SendData(vapi::ChannelRecord* ch, const vapi::SpeechData* data, std::uint16_t function_code);
int VCORE_SendDataInd(vapi::ChannelRecord* ch, std::uint16_t function_code);
int VCORE_SPUFeatureControl(vapi::ChannelRecord* ch);
int VCORE_CNDDETCtrlSend(vapi::ChannelRecord* ch, std::uint8_t enable);
// List-capable: with a list the command is appended (nothing sent).
int VCORE_SetFaxOptions(vapi::ChannelRecord* ch, const std::uint8_t options[9], GtlMsg* list);
int VCORE_SetFaxLvl(vapi::ChannelRecord* ch, std::uint8_t level, GtlMsg* list);
int VCORE_SetToneCtrlOptions(vapi::ChannelRecord* ch, const std::uint8_t options[8], GtlMsg* list);
int VCORE_SetToneRelayOptions(vapi::ChannelRecord* ch, const std::uint8_t options[3], GtlMsg* list);
int VCORE_EnableMultiCmds(vapi::ChannelRecord* ch, std::uint8_t enable);

// Channel creation and destruction, on the supervisory channel. The destroy returns the
// send's status: nothing answers a command that did not go out.
int VCORE_CreateChannel(vapi::ChannelRecord* supervisory, std::uint16_t type, std::uint16_t timeslot);
int VCORE_DestroyChannel(vapi::ChannelRecord* supervisory, std::uint16_t dsp_channel);
// The voice options and voice path of a VoIP (or FoIP) channel; list-capable.
int VCORE_VoipVceopt(vapi::ChannelRecord* ch, const vapi::VoiceOptions* options, GtlMsg* list);
int VCORE_VoipVopena(vapi::ChannelRecord* ch, const vapi::VoiceOpenBlock* block, GtlMsg* list);
int VCORE_VoipEchoCancel(vapi::ChannelRecord* ch, const std::uint8_t options[11], GtlMsg* list);
int VCORE_VoipJbopt(vapi::ChannelRecord* ch, const std::uint16_t options[6], GtlMsg* list);
int VCORE_VoipDgain(vapi::ChannelRecord* ch, const std::int32_t gains[2], GtlMsg* list);
// Options out of range are not sent, and the result is 0 all the same.
int VCORE_VoipDtmfOpt(vapi::ChannelRecord* ch, const std::uint8_t options[6], GtlMsg* list);
int VCORE_VoipRPPH(vapi::ChannelRecord* ch, const vapi::RpphBlock* block);

// Copies the settings of one sent command into the connection's VoIP block; reads only within
// the command's length.
void VCORE_ExtractVoIPParams(vapi::ChannelRecord* ch, vapi::VoipDefaults* block, const GtlMsg* cmd);
