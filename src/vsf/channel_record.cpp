#include "vsf/channel_record.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/app_state.h"
#include "app/voice_channel.h"
#include "app/voice_connect.h"

namespace {

void reset_play_record_part(int ch) {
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
    c.state = app::kStateIdle;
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
    c.fd = -1;
    std::memset(c.callee_str, 0, sizeof c.callee_str);
    std::memset(c.caller_str, 0, sizeof c.caller_str);
    std::memset(c.cli_info, 0, sizeof c.cli_info);
    std::memset(c.preamble, 0, sizeof c.preamble);
    std::memcpy(c.preamble, vsf::kNoPreamble, sizeof vsf::kNoPreamble);
    std::memset(c.reserved, 0xFF, sizeof c.reserved);

    HostSpeechFrame& f = gHostSpeechFrame[ch];
    f.total = 0;
    f.count = 0;
    f.size = 0;
    f.frag_pending = 0;
    std::memset(f.samples, NULL_DATA, sizeof f.samples);
}

}  // namespace

namespace vsf {

void set_file_name(int channel, const char* path) {
    if (!app::valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    std::lock_guard<std::recursive_mutex> hold(c.record_lock);
    std::snprintf(c.fname, sizeof c.fname, "%s", path ? path : "");
}

bool file_in_use(const char* path) {
    for (auto& c : vsf_chan) {
        std::lock_guard<std::recursive_mutex> hold(c.record_lock);
        if (std::strcmp(c.fname, path) == 0) return true;
    }
    return false;
}

}  // namespace vsf

void init_channel(int channel) {
    if (!app::valid_voice_channel(channel)) return;
    std::lock_guard<std::recursive_mutex> hold(vsf_chan[channel].record_lock);
    reset_play_record_part(channel);
    g_uiConId[channel] = -1;
    vsf_chan[channel].ind_word = app::kIndicationEof;
    vsf_chan[channel].created = 0;
}

void init_channel_flags(int channel) {
    if (!app::valid_voice_channel(channel)) return;
    std::lock_guard<std::recursive_mutex> hold(vsf_chan[channel].record_lock);
    reset_play_record_part(channel);
    vsf_chan[channel].buf_len = 0;
    vsf_chan[channel].buf_pos = 0;
}
