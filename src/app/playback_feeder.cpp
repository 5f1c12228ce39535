/*
 * Streams a channel's open file to its DSP channel from one thread per play. set_channel_playback
 * prepares the channel and starts the thread, whose loop calls mm_fcdTX until the files are used
 * up or tx_flag is cleared. A step moves bytes from the channel buffer into gHostSpeechFrame and
 * from there into a stored command row under g_pass_thru_lock; a frame too big for one command
 * takes two steps, linked by frag_pending. A thread that ends raises g_finished and must be joined
 * before the channel's handle is used again.
 */
#include "app/playback_feeder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/dsp_glue.h"
#include "app/pass_through.h"
#include "app/voice_channel.h"
#include "platform/bytes.h"
#include "sys/g711.h"
#include "sys/vm_file.h"
#include "vapi/ethernet_adapter.h"
#include "vapi/ut_log.h"

namespace {

// A feeder waits for each frame's answer on the DSP receive thread: below it, never above.
static_assert(app::kFeederPriority <= vapi::kReceiveThreadPriority);

pthread_t fcdTXThread_g[app::kChannels];
std::atomic<std::uint8_t> g_finished[app::kChannels];

const char* start_failure_text(int channel) {
    return channel == 0 ? "Playback Thread creation failed" : "Thread creation failed";
}

bool stopped(int ch) { return vsf_chan[ch].tx_flag == 0; }

// The memory alarm's end of the play, taken by the feeder itself.
bool end_requested(int ch) {
    // The exchange takes the request and clears it in one step, so one mark ends the play once.
    // The request counts as taken even when no kolb_end_play hook is set.
    if (vsf_chan[ch].end_requested.exchange(0) == 0) return false;
    if (const auto f = app::voice_engine_hooks().kolb_end_play) f(ch);
    return true;
}

// total is the frame's offset in the play: with 240-byte frames, seq 0 gives 0 and seq 3 gives
// 720. mm_fcdTX calls this before it raises seq, so the first frame starts at 0.
void set_frame_header(int ch) {
    HostSpeechFrame& f = gHostSpeechFrame[ch];
    const VsfChan& c = vsf_chan[ch];
    f.total = static_cast<std::uint32_t>(c.seq) * c.frame_size;
    f.count = 1;
    f.size = c.frame_size;
}

// The next fs bytes of the buffer into the frame, padded with silence, prompts to mu-law
// where the nation uses it.
void fill_frame(int ch) {
    VsfChan& c = vsf_chan[ch];
    HostSpeechFrame& f = gHostSpeechFrame[ch];
    const std::int32_t fs = std::min<std::int32_t>(c.frame_size, static_cast<std::int32_t>(app::kFrameSamples));
    const std::int32_t avail = std::max<std::int32_t>(c.buf_len - c.buf_pos, 0);
    // A frame never spans two buffer loads. With 500 bytes loaded and 240-byte frames, the third
    // frame gets the last 20 bytes and 220 bytes of silence.
    const std::int32_t n = std::min(avail, fs);
    if (n > 0) std::memcpy(f.samples, c.buf + c.buf_pos, static_cast<std::size_t>(n));
    c.buf_pos += n;
    const std::uint8_t silence = NULL_DATA.load();
    for (std::int32_t i = n; i < fs; ++i) f.samples[i] = silence;
    // The conversion stops at n because the padding is already in the nation's law: apply_nation
    // sets NULL_DATA to match.
    if (g_nation == app::kNationAmerica && c.mtype == app::kTypePrompt)
        sys::convert_alaw_to_ulaw(f.samples, f.samples, static_cast<std::size_t>(n));
}

int read_buffer(int ch) {
    VsfChan& c = vsf_chan[ch];
    c.buf_pos = 0;
    const int fd = c.fd;
    c.buf_len = fd >= 0 ? VmFileRead(fd, static_cast<int>(app::kChanBufSize), c.buf) : -1;
    if (c.buf_len < 0) c.buf_len = 0;  // a read error counts as the end of the file
    return c.buf_len;
}

void close_current(int ch) { app::close_file(ch, app::FileClose::kClose); }

void* feeder_body(void* arg) {
    const int ch = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    auto done = [ch] {
        // Raised as the thread's last act, because check_fcdTxRx_reset joins on this flag and must
        // not be held up.
        g_finished[ch] = 1;
        return nullptr;
    };
    if (stopped(ch)) return done();
    for (int i = 0; i < app::kPreRollRounds; ++i) {
        app::sleep_ms(app::kFeederStepMs);
        // Testing in each slice keeps a caller that joins the thread from waiting out the whole
        // pre-roll. A stopped play leaves its end request untaken; mm_fcdTX_Init clears it for the
        // next one.
        if (stopped(ch) || end_requested(ch)) return done();
    }
    for (;;) {
        if (mm_fcdTX(ch) == 0) {
            // Guarded: a play already ended elsewhere is not ended again.
            if (!stopped(ch))
                if (const auto f = app::voice_engine_hooks().kolb_end_play) f(ch);
            return done();
        }
        app::sleep_ms(app::kFeederStepMs);
        if (stopped(ch) || end_requested(ch)) return done();
    }
}

}  // namespace

namespace app {
bool feeder_finished(int channel) { return valid_voice_channel(channel) && g_finished[channel] != 0; }
}  // namespace app

int set_channel_playback(int channel) {
    if (!app::valid_voice_channel(channel)) return 255;
    VsfChan& c = vsf_chan[channel];
    c.seq = 0;
    {
        std::lock_guard<std::mutex> hold(g_pass_thru_lock);
        for (app::PassThruCmd* r : {&g_stSyncEofPassThruCmds[channel], &g_stSyncDatPassThruCmds[channel]}) {
            r->set_word(2, 0);
            r->set_word(3, 0);
        }
    }
    set_channel_mode_to_play(channel);
    return mm_fcdTX_Init(channel);
}

int mm_fcdTX_Init(int channel) {
    if (!app::valid_voice_channel(channel)) return 255;
    VsfChan& c = vsf_chan[channel];
    // A thread left from an earlier play is joined first: otherwise its handle would be
    // overwritten, and the new tx_flag of 1 would let it run on beside the new thread.
    if (c.created == 1) {
        c.tx_flag = 0;
        mm_fcdTX_reset(channel);
    }
    c.end_requested = 0;
    // Must be set before the thread exists, since feeder_body leaves at once when it finds tx_flag
    // 0.
    c.tx_flag = 1;
    c.created = 0;
    g_finished[channel] = 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    initPthrAttr(&attr, app::kFeederPriority);
    const int rc = tc_pthread_create(&fcdTXThread_g[channel], &attr, feeder_body,
                                     reinterpret_cast<void*>(static_cast<std::intptr_t>(channel)));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        UT_ErrorLog(vapi::kModApp, "%s", start_failure_text(channel));
        c.created = 0;
        c.tx_flag = 0;
        return 255;
    }
    c.created = 1;
    return 0;
}

int mm_fcdTX(int channel) {
    VsfChan& c = vsf_chan[channel];
    HostSpeechFrame& f = gHostSpeechFrame[channel];
    set_frame_header(channel);
    // The last 8 samples of a split frame still lie in gHostSpeechFrame, so they must go out
    // before fill_frame overwrites it. seq and the buffer position stay put in this step.
    if (f.frag_pending == 1) {
        send_synceof_frag_data(channel, app::kRestSamples);
        return 1;
    }
    ++c.seq;
    // read_buffer overwrites the buffer from its start, so it may run only once nothing unread is
    // left.
    if (c.buf_pos < c.buf_len || read_buffer(channel) > 0) {
        fill_frame(channel);
        send_synceof_data(channel, c.frame_size);
        return 1;
    }
    // The file is used up.
    const auto& h = app::voice_engine_hooks();
    bool next_link = false;
    if (c.pream_flag == 1) {
        close_current(channel);
        c.pream_flag = 0;
        if (h.vsf_get_usr_msg) h.vsf_get_usr_msg(channel);
    } else if (c.moh_flag == 1) {
        if (h.vsf_rewind_moh_msg) h.vsf_rewind_moh_msg(channel);
    } else if (c.link_cnt > 1 && c.link_idx + 1 < c.link_cnt) {
        close_current(channel);
        if (c.multi_lang == 1) {
            if (h.vsf_get_next_sg_link) h.vsf_get_next_sg_link(channel);
        } else if (h.vsf_get_next_ppt_link) {
            h.vsf_get_next_ppt_link(channel);
        }
        next_link = true;
    } else {
        return 0;
    }
    // The navigation could not open the next file: it has ended the play itself.
    if (stopped(channel)) return 1;
    set_frame_header(channel);
    read_buffer(channel);
    ++c.seq;
    if (next_link && c.buf_len == 0) return 1;  // an empty file: the next step moves on
    fill_frame(channel);
    send_synceof_data(channel, c.frame_size);
    return 1;
}

int send_synceof_data(int channel, int size) {
    const HostSpeechFrame& f = gHostSpeechFrame[channel];
    const int n = std::clamp(size, 0, static_cast<int>(app::kFrameSamples));
    // command[0] holds n + 20 in a single byte: 232 samples give 252, while 240 would give 260 and
    // wrap.
    if (n <= app::kMaxEofSamples) {
        {
            std::lock_guard<std::mutex> hold(g_pass_thru_lock);
            app::PassThruCmd& r = g_stSyncEofPassThruCmds[channel];
            bytes::put_le32(r.command, 12, f.total);
            bytes::put_le16(r.command, 16, f.count);
            bytes::put_le16(r.command, 18, static_cast<std::uint16_t>(n));
            std::memcpy(r.command.data() + 20, f.samples, static_cast<std::size_t>(n));
            std::uint16_t length = static_cast<std::uint16_t>(n + 20);
            // 160 samples give 180 for both lengths. 30 samples get two zero bytes, so the message
            // length is 52 while command[0] stays 50.
            if (n % 4 != 0) {
                r.command[20 + static_cast<std::size_t>(n)] = 0;
                r.command[21 + static_cast<std::size_t>(n)] = 0;
                length = static_cast<std::uint16_t>(n + 22);
            }
            r.message_length = length;
            r.byte_length = length;
            r.command[0] = static_cast<std::uint8_t>(n + 20);
        }
        // Called with the lock released: the sender takes g_pass_thru_lock to copy the row, and a
        // std::mutex cannot be locked twice by one thread.
        Set_PassThru_CmdSynEof(channel, app::rows::kSyncEof);
        return 1;
    }
    {
        std::lock_guard<std::mutex> hold(g_pass_thru_lock);
        app::PassThruCmd& r = g_stSyncDatPassThruCmds[channel];
        bytes::put_le32(r.command, 12, f.total);
        bytes::put_le16(r.command, 16, f.count);
        // Announces all 240 samples although this command carries 232; send_synceof_frag_data
        // brings the other 8.
        bytes::put_le16(r.command, 18, app::kDataFrameSize);
        std::memcpy(r.command.data() + 20, f.samples, app::kMaxEofSamples);
        r.message_length = 252;
        r.byte_length = 252;
        r.command[0] = 252;
    }
    gHostSpeechFrame[channel].frag_pending = 1;
    Set_PassThru_CmdSynDat(channel, app::rows::kSyncDat);
    return 1;
}

int send_synceof_frag_data(int channel, int) {
    const HostSpeechFrame& f = gHostSpeechFrame[channel];
    {
        std::lock_guard<std::mutex> hold(g_pass_thru_lock);
        app::PassThruCmd& r = g_stSyncEofPassThruCmds[channel];
        // The rest carries no frame header: 8 bytes of command head and 8 samples make up the
        // length of 16.
        std::memcpy(r.command.data() + 8, f.samples + app::kMaxEofSamples, app::kRestSamples);
        r.message_length = 16;
        r.byte_length = 16;
        r.command[0] = 16;
    }
    Set_PassThru_CmdSynEof(channel, app::rows::kSyncEof);
    gHostSpeechFrame[channel].frag_pending = 0;
    return 1;
}

int mm_fcdTX_reset(int channel) {
    if (!app::valid_voice_channel(channel)) return 1;
    VsfChan& c = vsf_chan[channel];
    // A repeated call ends here, because joining the same thread twice is undefined.
    if (c.created == 0) return 1;
    pthread_join(fcdTXThread_g[channel], nullptr);
    c.created = 0;
    return 1;
}

void check_fcdTxRx_reset() {
    for (int ch = 0; ch < app::kChannels; ++ch) {
        // Only a feeder that has ended is joined: one blocked in its send would stall the tick.
        if (vsf_chan[ch].tx_flag == 0 && vsf_chan[ch].created == 1 && g_finished[ch] == 1) mm_fcdTX_reset(ch);
    }
}
