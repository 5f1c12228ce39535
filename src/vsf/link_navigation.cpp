/*
 * Moves a channel's play from one file to the next. Each step function works out a path from the
 * channel's link table, number or stored file name and passes it to open_play_file, which sets the
 * descriptor and audio length; if that fails, kolb_end_play ends the play. The link index advances
 * before it is used, so the entry at the starting index is not opened here.
 */
#include "vsf/link_navigation.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "app/app_state.h"
#include "app/voice_channel.h"
#include "sys/vm_file.h"
#include "vsf/channel_record.h"
#include "vsf/free_space.h"
#include "vsf/message_header.h"
#include "vsf/message_store.h"
#include "vsf/play_record.h"

namespace vsf {

bool open_play_file(int ch, const char* path, std::size_t header) {
    VsfChan& c = vsf_chan[ch];
    const int fd = VmFileOpen(path, O_RDONLY);
    if (fd < 0) return false;
    const long size = VmFileSeek(fd, 0, SEEK_END);
    const auto skip = static_cast<long>(header);
    // A failed seek to the end gives a negative size and is caught here too. A 1,132-byte message
    // with a 132-byte header leaves flen 1,000; a file of exactly the header's size opens with
    // flen 0. The channel's fd and flen change only after these checks.
    if (size < skip || VmFileSeek(fd, skip, SEEK_SET) != skip) {
        VmFileClose(fd);
        return false;
    }
    c.flen = static_cast<std::int32_t>(size - skip);
    c.fd = fd;
    return true;
}

}  // namespace vsf

using namespace vsf;

void vsf_get_next_ppt_link(int channel) {
    VsfChan& c = vsf_chan[channel];
    ++c.link_idx;
    // An index past the table gives number 0 instead of a read beyond the array.
    const int number = c.link_idx < app::kLinkEntries ? c.link[c.link_idx] : 0;
    char path[kStorePath];
    prompt_path(path, c.ncode, number);
    set_file_name(channel, path);
    if (!open_play_file(channel, path, 0)) kolb_end_play(channel);
}

void vsf_get_next_sg_link(int channel) {
    VsfChan& c = vsf_chan[channel];
    ++c.link_idx;
    // Here the link entries are languages, and the greeting number c.num stays the same.
    const int language = c.link_idx < app::kLinkEntries ? c.link[c.link_idx] : 0;
    char path[kStorePath];
    greeting_path(path, language, c.num);
    set_file_name(channel, path);
    if (!open_play_file(channel, path, 0)) kolb_end_play(channel);
}

void vsf_get_usr_msg(int channel) {
    // fname must already hold the message's path; skipping the header keeps its bytes from being
    // played as audio.
    if (!open_play_file(channel, vsf_chan[channel].fname, kMsgHeaderSize)) kolb_end_play(channel);
}

void vsf_rewind_moh_msg(int channel) {
    const int fd = vsf_chan[channel].fd;
    if (fd >= 0) VmFileSeek(fd, 0, SEEK_SET);
}

int check_all_ppt_exist(int channel, int set) {
    if (!app::valid_voice_channel(channel)) return 0;
    const VsfChan& c = vsf_chan[channel];
    // Both bounds matter: link_cnt limits the entries in use, kLinkEntries the array itself. The
    // first prompt that does not open settles the answer.
    for (std::size_t i = 0; i < c.link_cnt && i < app::kLinkEntries; ++i) {
        char path[kStorePath];
        prompt_path(path, set, c.link[i]);
        const int fd = VmFileOpen(path, O_RDONLY);
        if (fd < 0) return 0;
        VmFileClose(fd);
    }
    return 1;
}

void vsf_get_preamble_link(int channel) {
    VsfChan& c = vsf_chan[channel];
    if (g_oboard_type == 1) {
        for (int d : kUserDrives) {
            char path[kStorePath];
            preamble_path(path, d, c.num);
            if (open_play_file(channel, path, 0)) {
                // The name is set only once a drive has the file, so a failed search leaves fname
                // as it was.
                set_file_name(channel, path);
                return;
            }
        }
        kolb_end_play(channel);
    } else if (c.fd < 0) {
        kolb_end_play(channel);
    }
}

int check_preamble_msg(const char* path) {
    const int fd = VmFileOpen(path, O_RDONLY);
    if (fd < 0) return 0;
    VmFileClose(fd);
    return 1;
}
