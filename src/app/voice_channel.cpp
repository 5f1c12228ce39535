/*
 * Moves each voice channel between idle, play and record and writes received speech into the
 * recording's file. The file is opened first, a begin call hands the channel to the feeder or the
 * receive thread, and stop, close and reset take it back in that order. Whoever swaps tx_flag or
 * rx_flag from 1 to 0 owns the end of the run. The helpers ending in _locked rely on the caller's
 * hold of file_lock, since the mutex is not recursive and they cannot take it again.
 */
#include "app/voice_channel.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/pass_through.h"
#include "app/playback_feeder.h"
#include "app/record_writer.h"
#include "app/voice_connect.h"
#include "platform/bytes.h"
#include "sys/logger.h"
#include "sys/vm_file.h"

VsfChan vsf_chan[app::kChannels];
HostSpeechFrame gHostSpeechFrame[app::kChannels];

namespace app {
namespace {

VoiceEngineHooks g_hooks;

using Hold = std::lock_guard<std::mutex>;

void dsp_out_of_mode(int channel) {
    set_channel_mode_vop(channel);
    set_channel_to_idle_mode(channel);
}

// file_lock held.
void close_file_locked(VsfChan& c, FileClose how) {
    // Taking fd out and leaving -1 in one step lets only the first closer go on, so a descriptor
    // is not closed twice.
    const int fd = c.fd.exchange(-1);
    if (fd < 0) return;
    // In a recording buf_pos counts the bytes not yet in the file; they must be written before the
    // fsync, or it would not cover them.
    if (how == FileClose::kSyncWithBlock && c.buf_pos > 0) VmFileWrite(fd, c.buf_pos, c.buf);
    if (how != FileClose::kClose) ::fsync(fd);
    VmFileClose(fd);
}

// file_lock held.
void reset_locked(int ch) {
    VsfChan& c = vsf_chan[ch];
    c.pack = 0;
    c.mtype = 0;
    c.ncode = 0;
    c.num = 0;
    c.flen = 0;
    c.drive = 0;
    c.pream_flag = 0;
    c.moh_flag = 0;
    c.link_idx = 0;
    c.link_cnt = 0;
    c.link[0] = 0;
    c.rx_flag = 0;
    c.tx_flag = 0;
    c.state = kStateIdle;
    c.frame_size = 0;
    c.seq = 0;
    c.stop = 0;
    c.multi_lang = 0;
    c.callee = 0;
    c.caller = 0;
    c.day = c.month = c.year = c.week = 0;
    c.hour = c.min = c.sec = 0;
    c.flag = 0;
    c.end_requested = 0;
    c.fname[0] = '\0';
    // Dropped, not closed: a file still open here would lose its descriptor.
    c.fd = -1;
    std::memset(c.callee_str, 0, sizeof c.callee_str);
    std::memset(c.caller_str, 0, sizeof c.caller_str);
    std::memset(c.cli_info, 0, sizeof c.cli_info);
    std::memset(c.preamble, 0, sizeof c.preamble);
    std::memcpy(c.preamble, kNoPreamble, sizeof kNoPreamble);
    std::memset(c.reserved, 0xFF, sizeof c.reserved);

    HostSpeechFrame& f = gHostSpeechFrame[ch];
    f.total = 0;
    f.count = 0;
    f.size = 0;
    f.frag_pending = 0;
    std::memset(f.samples, NULL_DATA, sizeof f.samples);
}

// file_lock held: reset_channel's work.
void reset_flags_locked(int ch) {
    reset_locked(ch);
    vsf_chan[ch].buf_len = 0;
    vsf_chan[ch].buf_pos = 0;
}

}  // namespace

// The struct is copied without a lock, so it has to be installed before the threads that read it
// start.
void install_voice_engine_hooks(const VoiceEngineHooks& h) { g_hooks = h; }
const VoiceEngineHooks& voice_engine_hooks() { return g_hooks; }

bool valid_voice_channel(int channel) { return channel >= 0 && channel < kChannels; }

int begin_play(int channel) {
    if (!valid_voice_channel(channel)) return 255;
    VsfChan& c = vsf_chan[channel];
    const int n = VmFileRead(c.fd, static_cast<int>(kChanBufSize), c.buf);
    // A failed read and an empty file both give length 0, and the play is started all the same.
    c.buf_len = n > 0 ? n : 0;
    c.buf_pos = 0;
    c.state = kStatePlay;
    WriteLED(kLedPlay, 1);
    return set_channel_playback(channel);
}

void begin_record(int channel, std::uint8_t type) {
    if (!valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    {
        Hold hold(c.file_lock);
        c.buf_pos = 0;
        c.state = kStateRecord;
        c.mtype = type;
        // Raised in the same hold that empties the block, and ahead of the DSP's record mode, so
        // the first frame finds the flag up and buf_pos at 0.
        c.rx_flag = 1;
    }
    WriteLED(kLedRecord, 1);
    mm_set_channel_record(channel);
}

bool leave_record(int channel, bool dsp_modes) {
    if (!valid_voice_channel(channel)) return false;
    VsfChan& c = vsf_chan[channel];
    bool was = false;
    {
        // The hold waits out an append in progress; after it, the writer no longer changes buf and
        // buf_pos.
        Hold hold(c.file_lock);
        was = c.rx_flag.exchange(0) == 1;
    }
    if (was && dsp_modes) dsp_out_of_mode(channel);
    return was;
}

bool stop_feeder(int channel, bool dsp_modes) {
    if (!valid_voice_channel(channel)) return false;
    // Cleared before the join below, because the feeder plays on while it is 1.
    const bool was = vsf_chan[channel].tx_flag.exchange(0) == 1;
    if (was && dsp_modes) dsp_out_of_mode(channel);
    mm_fcdTX_reset(channel);
    return was;
}

void close_file(int channel, FileClose how) {
    if (!valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    Hold hold(c.file_lock);
    close_file_locked(c, how);
}

bool end_record(int channel, FileClose how) {
    // Frames have to stop first, so that the remainder written for kSyncWithBlock is final: of
    // 5000 bytes, two blocks are already in the file and 904 are left.
    const bool was = leave_record(channel, true);
    close_file(channel, how);
    return was;
}

bool end_play(int channel, bool dsp_modes) {
    const bool was = stop_feeder(channel, dsp_modes);
    close_file(channel, FileClose::kSync);
    return was;
}

EndedPlay end_own_play(int channel) {
    EndedPlay e;
    if (!valid_voice_channel(channel)) return e;
    VsfChan& c = vsf_chan[channel];
    if (c.tx_flag.exchange(0) == 0) return e;
    e = {true, c.mtype, c.num};
    dsp_out_of_mode(channel);
    Hold hold(c.file_lock);
    close_file_locked(c, FileClose::kSync);
    reset_flags_locked(channel);
    return e;
}

void close_and_reset(int channel) {
    if (!valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    Hold hold(c.file_lock);
    close_file_locked(c, FileClose::kSync);
    reset_flags_locked(channel);
}

void reset_channel(int channel) {
    if (!valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    Hold hold(c.file_lock);
    reset_flags_locked(channel);
}

void reset_channel_fully(int channel) {
    if (!valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    Hold hold(c.file_lock);
    reset_locked(channel);
    g_uiConId[channel] = -1;
    c.ind_word = kIndicationEof;
    c.created = 0;
}

void append_received_frame(int channel, std::span<const std::uint8_t> b) {
    if (!valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    if (c.rx_flag != 1) return;  // a stopped recording takes nothing more
    Hold hold(c.file_lock);
    // Asked again because leave_record may have cleared it while this thread waited for the lock.
    if (c.rx_flag != 1) return;
    const std::uint64_t free_kb = g_hooks.drv_free_memory_size ? g_hooks.drv_free_memory_size(c.drive) : 0;
    if (free_kb <= kRecordDriveFullKb) {
        // Only a request: rx_flag stays 1 until another thread ends the recording.
        c.stop = 1;
        return;
    }
    if (b.size() < kSpeechAt) return;
    c.ind_word = bytes::get_le16(b, 4);
    // The first byte is used as the frame's length. Raising it to at least kSpeechAt keeps the
    // unsigned subtraction from wrapping, and taking the smaller of received and stated size keeps
    // the copy inside the frame.
    const std::size_t carried = std::min<std::size_t>(b.size(), std::max<std::size_t>(b[0], kSpeechAt)) - kSpeechAt;
    const std::size_t n = std::min<std::size_t>(bytes::get_le16(b, 18), carried);
    const std::uint8_t* speech = b.data() + kSpeechAt;
    const std::size_t pos = static_cast<std::size_t>(c.buf_pos);
    if (pos + n < kRecordBlock) {
        std::memcpy(c.buf + pos, speech, n);
        c.buf_pos = static_cast<std::int32_t>(pos + n);
        return;
    }
    // With 2000 bytes held and 160 arriving, 48 complete the block and 112 move to the front. An
    // exact fit is written at once too, so buf_pos stays below 2048 between frames.
    const std::size_t first = kRecordBlock - pos;
    std::memcpy(c.buf + pos, speech, first);
    const int written = VmFileWrite(c.fd, static_cast<int>(kRecordBlock), c.buf);
    const std::size_t rest = n - first;
    std::memcpy(c.buf, speech + first, rest);
    c.buf_pos = static_cast<std::int32_t>(rest);
    if (written != static_cast<int>(kRecordBlock))
        mt_printf("ch : %d, wlen : %d, lencnt : %d \r\n", channel, written, static_cast<int>(rest));
}

void set_file_name(int channel, const char* path) {
    if (!valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    Hold hold(c.file_lock);
    std::snprintf(c.fname, sizeof c.fname, "%s", path ? path : "");
}

bool file_in_use(const char* path) {
    for (auto& c : vsf_chan) {
        Hold hold(c.file_lock);
        // A reset empties fname, so a reset channel matches no real path. path must not be null,
        // and the answer can be out of date once the lock is released.
        if (std::strcmp(c.fname, path) == 0) return true;
    }
    return false;
}

std::uint16_t running_play_number(int channel) {
    if (!valid_voice_channel(channel)) return 0;
    VsfChan& c = vsf_chan[channel];
    Hold hold(c.file_lock);
    return c.num;
}

bool recording_message(int channel) {
    if (!valid_voice_channel(channel)) return false;
    VsfChan& c = vsf_chan[channel];
    Hold hold(c.file_lock);
    // state stays at record after the file is closed, until a reset, so fd is needed to tell a
    // running recording from an ended one.
    return c.fd > 0 && c.state == kStateRecord && c.mtype == kTypeUserMessage;
}

}  // namespace app
