// The play and record engine behind the call server's commands 161 to 169: opens the file of
// a greeting, message (after its preamble) or prompt and hands the channel to its playback
// feeder; creates the file of a greeting, message or preamble with its header and puts the
// DSP channel into record mode; stops plays and recordings; reports events 162, 164, 166, 167;
// drives the play and record LEDs. Handlers run on the main thread.
//
// The prompt command's phrase builders start their prompt lists with set_channel_flag_to_play
// (type 17) after filling link / link_cnt, as play_start does for a greeting in several
// languages.
#pragma once

#include <cstdint>

#include "vsf/command_fields.h"

namespace vsf {

inline constexpr std::uint8_t kEvtRecordEnded = 162;
inline constexpr std::uint8_t kEvtPlayEnded = 164;
inline constexpr std::uint8_t kEvtRecordMemory = 167;
inline constexpr std::uint16_t kMultiLanguageGreetings[2] = {22, 72};
inline constexpr std::uint8_t kMultiLanguageBit = 0x80;
inline constexpr int kMohFirst = 1;
inline constexpr int kMohLast = 100;
inline constexpr std::uint8_t kStatusNoRoom = 1;       // 167: refused for lack of memory
inline constexpr std::uint8_t kStatusNotCreated = 3;   // 167: file not created, or drive full
inline constexpr unsigned kNullDataWaitMs = 200;

// An event of type, number (and a status byte) on the channel.
void send_play_record_event(int channel, std::uint8_t code, std::uint8_t type, int number);
void send_record_memory_events(int channel, std::uint8_t type, int number, std::uint8_t status);

}  // namespace vsf

// Command handlers (the command from its code byte).
void record_start(int channel, vsf::CommandBytes command);           // 161
void record_stop(int channel, vsf::CommandBytes command);            // 162
void play_start(int channel, vsf::CommandBytes command);             // 163
void play_stop(int channel, vsf::CommandBytes command);              // 164
void moh_play_start(int channel, vsf::CommandBytes command);         // 167
void preamble_record_start(int channel, vsf::CommandBytes command);  // 168
void preamble_record_stop(int channel, vsf::CommandBytes command);   // 169

// Opens the file, fills the buffer and starts the feeder; on failure resets the channel and
// sends 166 (a play whose frame size is 0, no voice connect since the last reset, ends at once
// with 166 and 164).
void set_channel_flag_to_play(int channel, std::uint8_t type, std::uint8_t set, int number);
void set_channel_flag_to_record(int channel, std::uint8_t type, std::uint8_t set, int number);
// Record thread: the recording's drive filled.
void rx_stop_record(int channel);
// Feeder thread: the normal end of a play, event 164. Does nothing when tx_flag is already 0.
void kolb_end_play(int channel);
void msg_delete_before_record(std::uint8_t type, std::uint8_t set, int number);
// Forced releases (channel-state command): no event. Each waits until the feeder or the
// record writer can no longer use the file, then closes it.
void vsf_remove_play_lock_state(int channel);
void vsf_remove_record_lock_state(int channel);
void turnoff_play_led();
void turnoff_record_led();
void turnon_play_led();
void turnon_record_led();
// Kept for the call server's older command set; the board itself calls neither. The first
// only waits 200 ms, the second removes nothing (a preamble replaces its old file).
void send_null_data_twise(int channel);
void preamble_msg_delete_before_record(std::uint8_t type, std::uint8_t set, int number);
