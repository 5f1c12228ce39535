// The voice channel records that the application core and the voice-mail engine share: one
// VsfChan per channel (what is played or recorded, its file, its prompt list, the message
// header fields, the mode flags and the file buffer) and one outgoing speech frame per channel;
// and the channel's owner: the transitions below are the only code that starts or ends a play
// or a recording, closes the channel's file or resets the record.
//
// Which thread writes which field:
// - The main thread (command handlers, voice connect): every field while the channel neither
//   plays nor records; the prompt list, type, numbers, header fields, drive, frame parameters
//   and the file it opens before begin_play / begin_record hands the channel on.
// - The channel's playback feeder, while tx_flag is 1: the play part (fd, flen, fname, buf,
//   buf_len, buf_pos, seq, link_idx, pream_flag, the speech frame), and at its end the whole
//   record (end_own_play). Everyone else clears tx_flag and joins it (stop_feeder) first.
// - The record writer (the DSP receive thread), while rx_flag is 1: buf, buf_pos, the file's
//   bytes, ind_word and stop, all under file_lock (append_received_frame); end_requested.
// - The record thread: stop, and the whole record when it ends a full recording (end_record).
// - Any thread reads state, rx_flag, tx_flag and fname (file_in_use); the console reads the
//   rest for its dump as it finds it.
// No blocking library call is made while file_lock is held: the receive thread waits for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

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

// The preamble field of a record or message header that names no preamble.
inline constexpr char kNoPreamble[] = "empty";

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
    // Guards the file and what is written into it: the close of fd, fname, the record block
    // (buf and buf_pos while rx_flag is 1, drive), rx_flag's changes, and the resets, which
    // clear all of these and num, mtype and state with them (so a read of num or the record
    // state under it never sees half a reset). Taken only inside the transitions below.
    std::mutex file_lock;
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

// The channel's transitions (channel 0..7; any other number does nothing, or answers false).

// Starts the play of the file the main thread opened (fd): the first buffer read, the state
// play, the play LED on, then the DSP channel to play and the feeder started. The feeder's
// start: 0, or 255 when its thread could not be made.
int begin_play(int channel);
// Starts the recording into the file the main thread opened (fd) for a message type: the
// record block emptied, state record and rx_flag 1 under file_lock, the record LED on, then
// the DSP channel to record mode.
void begin_record(int channel, std::uint8_t type);

// Clears rx_flag under file_lock, so the writer takes nothing more; when it was set and
// dsp_modes, puts the DSP channel to voice over packet and idle (without the lock: the
// receive thread must stay free to answer). True when rx_flag was set.
bool leave_record(int channel, bool dsp_modes);
// Clears tx_flag; when it was set and dsp_modes, puts the DSP channel to voice over packet
// and idle; then joins the channel's feeder (also one that ended its play by itself). True
// when tx_flag was set. Never called by a feeder for its own channel.
bool stop_feeder(int channel, bool dsp_modes);

// What closing the channel's file does before it closes it.
enum class FileClose {
    kClose,           // nothing more (the feeder between the files of its play, the channel check)
    kSync,            // fsync, so what was written stays
    kSyncWithBlock,   // the collected part of a record block written, then fsync
};
// Closes the file under file_lock and sets fd to -1; a closed file is left alone.
void close_file(int channel, FileClose how);

// The stop-and-close sequences: leave_record (with the DSP modes) then close_file; and
// stop_feeder then close_file (kSync). Each answers what its first step answered.
bool end_record(int channel, FileClose how);
bool end_play(int channel, bool dsp_modes);
// The feeder's own end of its play: exactly once, whoever clears tx_flag first. The DSP
// channel to voice over packet and idle, then under one hold of file_lock the file closed
// (kSync) and the record reset (reset_channel). The type and number of the play ended; ended
// is false when someone else had ended or stopped it.
struct EndedPlay {
    bool ended = false;
    std::uint8_t type = 0;
    int number = 0;
};
EndedPlay end_own_play(int channel);
// Closes the file (kSync) and resets the record (reset_channel) under one hold of file_lock:
// a play that cannot start.
void close_and_reset(int channel);

// Reset of the play and record part: type, numbers, flags, state, frame parameters (pack and
// frame_size too: the next voice connect sets them again), texts, preamble "empty", reserved
// bytes 0xFF, buf_len and buf_pos 0, fd -1, the speech frame to silence. Does not close the
// file (close_file first) and leaves buf, the connection id, ind_word and created alone.
void reset_channel(int channel);
// As reset_channel, and the connection id to -1, ind_word to 0x9403, created to 0; buf_len
// and buf_pos are left as they are. Once per channel at start-up.
void reset_channel_fully(int channel);

// The record writer's step: appends the speech of one received frame (its bytes as the DSP
// sent them) to the channel's block and writes a full block to the file. Nothing while rx_flag
// is 0; a drive at or below the full mark sets stop instead, for the record thread.
void append_received_frame(int channel, std::span<const std::uint8_t> frame);

// The file name, cut to the field, under file_lock: the USB backup and upload threads read it.
void set_file_name(int channel, const char* path);
// True when a channel's record names path as its file; takes each channel's lock in turn.
bool file_in_use(const char* path);
// num under file_lock: non-zero while a play command's play runs (its feeder resets it).
std::uint16_t running_play_number(int channel);
// True while the channel records a user message into an open file (read under file_lock).
bool recording_message(int channel);

}  // namespace app
