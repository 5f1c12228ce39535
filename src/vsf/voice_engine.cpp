/*
 * Fills a table of hooks with pointers to the engine's playback, message, link, recording, LED and
 * memory functions and gives it to the application core in a single call; a separate helper runs
 * init_channel over the channels from 0 to kChannels - 1.
 */
#include "vsf/voice_engine.h"

#include "app/voice_channel.h"
#include "vsf/channel_record.h"
#include "vsf/free_space.h"
#include "vsf/link_navigation.h"
#include "vsf/play_record.h"

namespace vsf {

void install_voice_engine() {
    app::VoiceEngineHooks h;
    h.init_channel_flags = init_channel_flags;
    h.kolb_end_play = kolb_end_play;
    h.vsf_get_usr_msg = vsf_get_usr_msg;
    h.vsf_rewind_moh_msg = vsf_rewind_moh_msg;
    h.vsf_get_next_ppt_link = vsf_get_next_ppt_link;
    h.vsf_get_next_sg_link = vsf_get_next_sg_link;
    h.rx_stop_record = rx_stop_record;
    h.turnoff_play_led = turnoff_play_led;
    h.turnoff_record_led = turnoff_record_led;
    h.drv_free_memory_size = drv_free_memory_size;
    app::install_voice_engine_hooks(h);
}

void reset_channel_records() {
    for (int ch = 0; ch < app::kChannels; ++ch) init_channel(ch);
}

}  // namespace vsf
