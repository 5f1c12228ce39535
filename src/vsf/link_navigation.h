// The next file of a play that spans several: the next prompt of the link table, the next
// language of a greeting, the message after its preamble, the music-on-hold file again; and
// the check that a whole prompt list exists. Runs on the channel's feeder thread (the check
// on the main thread); a next file that cannot be opened ends the play (event 164).
#pragma once

#include <cstddef>

namespace vsf {
// Opens a board file read-only into the channel's fd, positioned after header bytes, with
// flen the audio bytes; false (fd -1) when it does not open or is shorter than the header.
bool open_play_file(int channel, const char* path, std::size_t header);
}  // namespace vsf

void vsf_get_next_ppt_link(int channel);
void vsf_get_next_sg_link(int channel);
void vsf_get_usr_msg(int channel);
void vsf_rewind_moh_msg(int channel);
// 1 when every prompt of the link table exists in the set (also for an empty table), else 0.
int check_all_ppt_exist(int channel, int set);
// Nothing in the board calls these two.
void vsf_get_preamble_link(int channel);
int check_preamble_msg(const char* path);
