// The voice channel records that the application core and the voice-mail engine share: one
// VsfChan per channel (what is played or recorded, its file, its prompt list, the message
// header fields, the mode flags and the file buffer) and one outgoing speech frame per channel.
//
// Who touches what (the hand-over rules):
// - While tx_flag is 1 the channel's playback feeder owns the play part (fd, flen, buf,
//   buf_len, buf_pos, seq, the link position and the speech frame). Other threads clear
//   tx_flag and join the feeder before they touch it; only the feeder ends its own play.
// - While rx_flag is 1 the record writer (the DSP receive thread) appends to buf and writes
//   fd, one frame at a time under record_lock; a stop path clears rx_flag under record_lock
//   and closes the file under record_lock after the DSP channel has left record mode.
// - The resets (init_channel_flags) run under record_lock.
// - No blocking library call is made while record_lock is held: the receive thread waits for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "app/channels.h"

namespace app {

inline constexpr std::size_t kChanBufSize = 16320;   // one read of a play
inline constexpr std::size_t kRecordBlock = 2048;    // one write of a record
inline constexpr std::size_t kLinkEntries = 255;
inline constexpr std::size_t kPathText = 40;
inline constexpr std::size_t kFrameSamples = 720;

// mtype values.
inline constexpr std::uint8_t kTypeGreeting = 0;
inline constexpr std::uint8_t kTypeUserMessage = 1;
inline constexpr std::uint8_t kTypePrompt = 17;

// state values.
inline constexpr std::uint8_t kStateIdle = 0;
inline constexpr std::uint8_t kStatePlay = 1;
inline constexpr std::uint8_t kStateRecord = 2;

// Drive codes.
inline constexpr std::uint8_t kDriveGreetings = 1;

// The indication function a full reset leaves in ind_word.
inline constexpr std::uint16_t kIndicationEof = 0x9403;

}  // namespace app

struct VsfChan {
    std::uint16_t pack = 0;   // packet period, ms
    std::uint8_t mtype = 0;   // 0 greeting, 1 user message, 17 prompt
    std::uint8_t ncode = 0;   // set or language
    std::uint16_t num = 0;    // non-zero: a play command's play runs
    char fname[app::kPathText] = {};  // board path of the current file
    std::atomic<int> fd{-1};
    std::int32_t flen = 0;    // audio bytes of the current file
    std::uint8_t drive = 0;   // drive code of the file being recorded
    char callee_str[6] = {};
    char caller_str[6] = {};
    char cli_info[24] = {};
    char preamble[app::kPathText] = {};  // board path, or "empty"
    std::uint8_t reserved[40] = {};
    std::uint8_t day = 0, month = 0, year = 0, week = 0;
    std::uint8_t hour = 0, min = 0, sec = 0;
    std::uint8_t flag = 0;
    std::uint16_t chg_num = 0;
    std::uint32_t callee = 0;  // packed dial strings
    std::uint32_t caller = 0;
    std::uint8_t pream_flag = 0;
    std::uint8_t moh_flag = 0;
    std::uint16_t link_idx = 0;
    std::uint16_t link_cnt = 0;
    std::uint16_t link[app::kLinkEntries] = {};
    std::atomic<std::uint8_t> rx_flag{0};
    std::atomic<std::uint8_t> tx_flag{0};
    std::atomic<std::uint8_t> state{0};
    std::uint16_t frame_size = 0;
    std::uint16_t seq = 0;
    std::atomic<std::uint8_t> stop{0};
    std::atomic<std::uint8_t> created{0};
    std::atomic<std::uint16_t> ind_word{app::kIndicationEof};
    std::uint8_t multi_lang = 0;
    std::uint8_t buf[app::kChanBufSize] = {};
    std::int32_t buf_len = 0;
    std::int32_t buf_pos = 0;

    // The DSP asked for the end of this play (memory alarm); the feeder ends it at its next step.
    std::atomic<std::uint8_t> end_requested{0};
    // Guards the record part against the record writer, and the resets (see above).
    std::recursive_mutex record_lock;
};

// The outgoing speech frame of a channel; its first 8 bytes travel in front of the samples.
struct HostSpeechFrame {
    std::uint32_t total = 0;  // byte position of the frame in the play
    std::uint16_t count = 0;
    std::uint16_t size = 0;
    std::uint8_t samples[app::kFrameSamples] = {};
    std::uint8_t frag_pending = 0;
};

extern VsfChan vsf_chan[app::kChannels];
extern HostSpeechFrame gHostSpeechFrame[app::kChannels];

namespace app {

// What the application core's voice paths (feeders, record hooks, voice connect) need of the
// voice-mail engine. The board's main installs the engine's functions; a null member does
// nothing (and a null free-space query answers 0 KB).
struct VoiceEngineHooks {
    void (*init_channel_flags)(int channel) = nullptr;
    void (*kolb_end_play)(int channel) = nullptr;
    // The next file of a play (each ends the play itself when it cannot open one).
    void (*vsf_get_usr_msg)(int channel) = nullptr;
    void (*vsf_rewind_moh_msg)(int channel) = nullptr;
    void (*vsf_get_next_ppt_link)(int channel) = nullptr;
    void (*vsf_get_next_sg_link)(int channel) = nullptr;
    void (*rx_stop_record)(int channel) = nullptr;
    void (*turnoff_play_led)() = nullptr;
    void (*turnoff_record_led)() = nullptr;
    std::uint64_t (*drv_free_memory_size)(int drive) = nullptr;  // KB
};
void install_voice_engine_hooks(const VoiceEngineHooks&);
const VoiceEngineHooks& voice_engine_hooks();

bool valid_voice_channel(int channel);

}  // namespace app
