// Stored DSP commands and the senders that hand them to the library's pass-through: the main
// table of 68 rows, the per-channel speech rows, the trace redirect rows and the gain row,
// the channel-mode functions (idle, voice over packet, play, record) and the gain command.
//
// A row is kept as its fields (header words, byte length, command bytes); the command bytes
// are the DSP's: length, index, type, class, function code, then 16-bit words, little-endian.
// Every send works on a private copy of the row taken under the table's lock, so one thread's
// parameter words never reach the DSP in another thread's command.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>

#include "app/voice_connect.h"  // g_uiConId

namespace app {

inline constexpr std::size_t kPassThruRowSize = 1512;
inline constexpr std::size_t kPassThruCommandBytes = kPassThruRowSize - 12;
inline constexpr int kPassThruRows = 68;
inline constexpr int kRedirectRows = 3;
inline constexpr int kGainLevels = 47;
inline constexpr std::uint16_t kRowFlags = 3;
inline constexpr std::uint16_t kRowFlagsTraceRedirect = 0x0B;
inline constexpr std::uint16_t kChannelDevice = 0xFFFF;

struct PassThruCmd {
    std::uint16_t flags = kRowFlags;
    std::uint16_t message_length = 0;  // the library's to fill
    std::uint16_t channel = 0;         // 0 connection level, 0xFFFF device level
    std::uint16_t reserved = 0;
    std::uint32_t byte_length = 0;     // passed as the message length
    std::array<std::uint8_t, kPassThruCommandBytes> command{};

    std::uint8_t command_length() const { return command[0]; }
    std::uint8_t type() const { return command[2]; }
    std::uint8_t cmd_class() const { return command[3]; }
    std::uint16_t function_code() const;
    void set_function_code(std::uint16_t fc);
    // Word n (from 1) lies at command byte 4 + 2n.
    std::uint16_t word(int n) const;
    void set_word(int n, std::uint16_t value);
};

// The row's 1,512 bytes in the board's layout, fields little-endian.
std::array<std::uint8_t, kPassThruRowSize> encode_row(const PassThruCmd& row);

// Row numbers the board sends.
namespace rows {
inline constexpr int kVoiceEnable = 6;
inline constexpr int kIdle = 7;
inline constexpr int kVoiceOptions = 8;
inline constexpr int kRecordMode = 14;
inline constexpr int kIndicationResponse = 15;
inline constexpr int kMulticastMac = 21;
inline constexpr int kInterfaceSelectBringUp = 31;
inline constexpr int kPacketRule = 33;
inline constexpr int kTimeSlotMode = 38;
inline constexpr int kBringUp0425 = 39;
inline constexpr int kPlayMode = 40;
inline constexpr int kFlowControl = 41;
inline constexpr int kSyncEof = 42;
inline constexpr int kSyncDat = 43;
inline constexpr int kLastBringUp = 45;
inline constexpr int kDefaultDest = 48;
inline constexpr int kDefaultPktDest = 49;
inline constexpr int kInterfaceSelect = 50;
inline constexpr int kFirstBringUp = 52;
}  // namespace rows

// Voice-enable word 3 by law (row 6).
inline constexpr std::uint16_t kVoiceEnableMuLaw = 0x80;
inline constexpr std::uint16_t kVoiceEnableALaw = 0x880;

}  // namespace app

// The tables, guarded by g_pass_thru_lock from a row's preparation to its copy.
extern std::mutex g_pass_thru_lock;
extern app::PassThruCmd g_stPassThruCmds[app::kPassThruRows];
extern app::PassThruCmd g_stSyncEofPassThruCmds[app::kChannels];
extern app::PassThruCmd g_stSyncDatPassThruCmds[app::kChannels];
extern app::PassThruCmd Redirect_Cmd[app::kRedirectRows];
extern app::PassThruCmd g_stConDevGainCmd;

// Per-channel FIFO mode words (written by the channel-mode functions).
extern std::atomic<std::uint16_t> g_wPacket_Mode_Fifo4[app::kChannels];
extern std::atomic<std::uint16_t> g_wPacket_Mode_Fifo5[app::kChannels];


// Gains.
extern const std::array<std::int16_t, app::kGainLevels> g_GainLevel;
extern const std::array<std::int16_t, app::kGainLevels> g_GainTxLevel;
extern std::atomic<std::int16_t> g_usRxGain;
extern std::atomic<std::int16_t> g_usTxGain;
extern std::int16_t g_CurrentRxGain[app::kChannels];
extern std::int16_t g_CurrentTxGain[app::kChannels];
extern std::uint8_t g_oCurrentGain[app::kChannels];

int Set_PassThru_Cmd(int channel, int row);
int Set_PassThru_Cmd_ind(int channel, int row);
int Set_PassThru_CmdSynEof(int channel, int row);
int Set_PassThru_CmdSynDat(int channel, int row);
int Set_PassThru_Cmd_ConID(int connection_id, int row);
int Set_PassThru_Cmd_Device(int row);
int Set_PassThru_Redirect(int direction);
int Set_PassThru_TxGain(int channel, int index, int mode);
int Set_PassThru_Gain(int channel, int index);
void set_channel_to_idle_mode(int channel);
void set_channel_mode_vop(int channel);
void set_channel_mode_to_play(int channel);
void set_channel_mode_to_record(int channel);
void set_flow_control_disable(int channel);
void set_flow_control_enable(int channel);
void send_indication_response_data(int channel);

namespace app {

// Every table back to its start contents, FIFO words, connection ids and gains too (tests).
void reset_pass_thru_tables();

// Writes words into a row of the main table from word 2 on, under the table's lock.
void write_row_words(int row, std::initializer_list<std::uint16_t> words);

}  // namespace app
