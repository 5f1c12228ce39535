// Voice connect and disconnect: the channel's DSP connection on its TDM time slot, the channel
// settings every connection gets, the release of everything a channel holds, and the
// time-slot attribute command. Main thread, apart from the console's channel dump.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "app/channels.h"

namespace app {
// The connection id of a channel that has no DSP connection.
inline constexpr std::int32_t kNoConnection = -1;
}  // namespace app

// The channel's DSP connection id: the channel number while connected, kNoConnection while it
// has none. Written on the main thread; read by the record writer and the console's dump.
extern std::atomic<std::int32_t> g_uiConId[app::kChannels];

namespace app {

inline constexpr std::uint16_t kConnectFrameSize = 160;
inline constexpr std::uint16_t kConnectPacketMs = 20;
inline constexpr int kConnectGain = 23;
inline constexpr std::uint16_t kConnectionType = 2;
inline constexpr int kHighwaySlots = 48;
inline constexpr int kMaxTdmSlot = 144;
inline constexpr unsigned kChannelCheckPauseMs = 200;

// Back to the start values: time-slot assignments, request mode (tests).
void reset_voice_connect();

}  // namespace app

extern std::uint8_t TimeSlot_pelq[33];
extern std::uint8_t g_ucFlag;
extern std::uint32_t g_maxTdmAssgin;

// Command 66 (and 97 kind 2): the channel's DSP connection and its settings.
void jw_connect_voice(int channel);
// Command 67 (and 97 kind 3): stops a play or recording (no event), resets, destroys.
void jw_disconnect_voice(int channel);
// Command 73: accepted, changes nothing.
void cmd_dev_rtp_band(int channel, std::span<const std::uint8_t> command, int length);
// Command 97: kind at command byte 3, time slot at byte 6. 1, or -1 for a slot of 144 or more.
int FXS_Cmd_Ptt_Attrubute_process(int channel, std::span<const std::uint8_t> command, int length);
// Releases everything the channel holds and destroys its connection: 1, or 0 when it had none.
int check_dsp_channels(int channel);
int Vapi_Create_Channel(int channel);
int Vapi_Destroy_Channel(int channel);
int CreatePOTSEndPointPort(int channel, std::uint32_t device_id, std::uint8_t flag, std::uint16_t type);
// Console: every channel with an open file.
void display_vsfchaninfo();
int Convert_MpTs_to_DspTs(int slot);
int vapi_select_mch(int x);
// Selects interface code 2 (kind non-zero) or 1 and adds the multicast MAC of group (host
// order) on the DSP. The library's status of the first failing command, or of the last.
int vapi_addMcIpAddr(int kind, std::uint32_t group);
// Sends one device command of these fields and parameter words (after the reserved word),
// tracked; a failure runs the tracking clean-up with library close. The library's status.
int vapi_sendPassThru(std::uint8_t cmd_class, std::uint8_t type, std::uint16_t function_code,
                      std::span<const std::uint16_t> words);
