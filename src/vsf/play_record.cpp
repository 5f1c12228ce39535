/*
 * Carries out the play and record commands of a voice channel. A command is decoded into type, set
 * and number, the channel's entry in vsf_chan is filled and its file opened, and app::begin_play
 * or app::begin_record then takes the channel over. Failures and endings are reported as events
 * that carry the type and number. The entry is shared with the threads that move the audio, so a
 * play or recording is ended through the app functions before the flags are reset. The LED is
 * turned off last, because that step scans the states of all channels.
 */
#include "vsf/play_record.h"

#include <fcntl.h>

#include <cstring>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/pass_through.h"
#include "app/playback_feeder.h"
#include "app/record_writer.h"
#include "app/voice_channel.h"
#include "app/voice_connect.h"
#include "app/zolan_msg.h"
#include "sys/app_services.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vsf/channel_record.h"
#include "vsf/free_space.h"
#include "vsf/link_navigation.h"
#include "vsf/message_header.h"
#include "vsf/message_store.h"

namespace vsf {

// The payload is the type and the number with its high byte first: number 300 goes out as 1, 44.
void send_play_record_event(int channel, std::uint8_t code, std::uint8_t type, int number) {
    const std::uint8_t p[3] = {type, static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
    send_event_to_pelx(channel, code, sizeof p, p);
}

// Sends two events in a fixed order: the memory event with the status as fourth byte, then the end
// of the recording, so a refused or broken recording is also reported as ended.
void send_record_memory_events(int channel, std::uint8_t type, int number, std::uint8_t status) {
    const std::uint8_t p[4] = {type, static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number), status};
    send_event_to_pelx(channel, kEvtRecordMemory, sizeof p, p);
    send_play_record_event(channel, kEvtRecordEnded, type, number);
}

namespace {

bool voice_mail_board() { return g_oboard_type == 1; }

// Type and number come in as arguments, so the events stay right although the channel is reset
// first. The memory LED is lit only for user messages.
void refuse_record(int channel, std::uint8_t type, int number, std::uint8_t status) {
    init_channel_flags(channel);
    if (type == app::kTypeUserMessage) memory_led_control(1);
    send_record_memory_events(channel, type, number, status);
}

// Tries the user drives in their listed order and takes the first on which the message opens. The
// file is opened only as a test and closed again; what remains is the name stored in the channel.
// On false the name is left as it was.
bool find_message(int channel, int number) {
    for (int d : kUserDrives) {
        char path[kStorePath];
        message_path(path, d, number);
        const int fd = VmFileOpen(path, O_RDONLY);
        if (fd >= 0) {
            VmFileClose(fd);
            set_file_name(channel, path);
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace vsf

using namespace vsf;

void turnon_play_led() { WriteLED(kLedPlay, 1); }
void turnon_record_led() { WriteLED(kLedRecord, 1); }

// The LED is shared by the channels, so it stays on while one of them is still in the play state.
// The caller must have ended its own play first, or its own channel keeps the LED lit.
void turnoff_play_led() {
    for (const auto& c : vsf_chan)
        if (c.state == app::kStatePlay) return;
    WriteLED(kLedPlay, 0);
}

// Works like turnoff_play_led: the caller's channel must have left the record state before this
// call.
void turnoff_record_led() {
    for (const auto& c : vsf_chan)
        if (c.state == app::kStateRecord) return;
    WriteLED(kLedRecord, 0);
}

// Opens the file for the type and starts the play. Success is judged by c.fd alone, which is why
// it is set to -1 first: an unknown message, or a user message on a board of another type, opens
// nothing and ends in the cannot-play event. c.num is not set here, so the caller must store it
// before.
void set_channel_flag_to_play(int channel, std::uint8_t type, std::uint8_t set, int number) {
    if (!app::valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    c.mtype = type;
    c.ncode = set;
    c.fd = -1;
    if (type == app::kTypePrompt) {
        char path[kStorePath];
        prompt_path(path, set, number);
        set_file_name(channel, path);
        open_play_file(channel, path, 0);
    } else if (type == app::kTypeGreeting) {
        // For a greeting in several languages the set comes from the list play_start has filled,
        // so the first chosen language is played first.
        if (c.multi_lang == 1) c.ncode = static_cast<std::uint8_t>(c.link[0]);
        char path[kStorePath];
        greeting_path(path, c.ncode, number);
        set_file_name(channel, path);
        open_play_file(channel, path, 0);
    } else if (voice_mail_board() && find_message(channel, number)) {
        UsrMsgHeader h;
        // A file shorter than its header is no message.
        if (read_msg_header(c.fname, &h)) {
            // The record's field is one byte shorter than a decoded one: copy to its end, NUL included.
            std::memcpy(c.preamble, h.preamble, sizeof c.preamble - 1);
            c.preamble[sizeof c.preamble - 1] = '\0';
            // A message with a preamble starts with the preamble's file, read from its beginning,
            // and pream_flag marks this. If that file does not open, the flag is taken back and
            // the message itself is played from behind its header, so a lost preamble does not
            // silence the message.
            bool from_preamble = false;
            if (std::strcmp(c.preamble, kNoPreamble) != 0) {
                c.pream_flag = 1;
                from_preamble = open_play_file(channel, c.preamble, 0);
                if (!from_preamble) c.pream_flag = 0;
            }
            if (!from_preamble) open_play_file(channel, c.fname, kMsgHeaderSize);
        }
    }
    if (c.fd >= 0 && c.frame_size == 0) {
        // No voice connect since the last reset: nothing would ever be sent from the file.
        app::close_and_reset(channel);
        send_play_record_event(channel, kEvtCannotPlay, type, number);
        send_play_record_event(channel, kEvtPlayEnded, type, number);
        return;
    }
    // Nothing was opened, so only the cannot-play event is sent; the case above, where a file was
    // open, also reports the end of the play.
    if (c.fd < 0) {
        init_channel_flags(channel);
        send_play_record_event(channel, kEvtCannotPlay, type, number);
        return;
    }
    app::begin_play(channel);
}

// A channel without a connection, or one that is already playing, drops the command with a log
// line and sends no event.
void play_start(int channel, CommandBytes command) {
    if (!app::valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    if (g_uiConId[channel] == -1) {
        mt_printf("F> dsp[%d] is not ready to play voice message\r\n", channel);
        return;
    }
    if (app::running_play_number(channel) != 0) {
        mt_printf("System Greeting is now working \r\n");
        return;
    }
    std::uint8_t type = 0, set = 0;
    const int number = get_msg_type_lang(command, &type, &set);
    // The low three bits of the set each choose a language. With bits 0 and 2 set, link becomes 1,
    // 3 and link_cnt 2.
    if (type == app::kTypeGreeting && (set & kMultiLanguageBit) &&
        (number == kMultiLanguageGreetings[0] || number == kMultiLanguageGreetings[1])) {
        c.multi_lang = 1;
        c.link_cnt = 0;
        for (int i = 0; i < 3; ++i)
            if (set & (1 << i)) c.link[c.link_cnt++] = static_cast<std::uint16_t>(i + 1);
    }
    c.num = static_cast<std::uint16_t>(number);
    set_channel_flag_to_play(channel, type, set, number);
}

// Accepts only numbers from kMohFirst to kMohLast; another number is answered with the cannot-play
// event.
void moh_play_start(int channel, CommandBytes command) {
    if (!app::valid_voice_channel(channel)) return;
    if (g_uiConId[channel] == -1) {
        mt_printf("F> dsp[%d] is not ready to play moh\r\n", channel);
        return;
    }
    std::uint8_t type = 0, set = 0;
    const int number = get_msg_type_lang(command, &type, &set);
    if (number < kMohFirst || number > kMohLast) {
        init_channel_flags(channel);
        send_play_record_event(channel, kEvtCannotPlay, type, number);
        return;
    }
    // Both fields must be in place before the next call, because that call already starts the
    // play.
    vsf_chan[channel].moh_flag = 1;
    vsf_chan[channel].num = static_cast<std::uint16_t>(number);
    set_channel_flag_to_play(channel, type, set, number);
}

// The event repeats the type and number of the stop command, not those of the channel, and is sent
// even when nothing was playing.
void play_stop(int channel, CommandBytes command) {
    if (!app::valid_voice_channel(channel)) return;
    std::uint8_t type = 0, set = 0;
    const int number = get_msg_type_lang(command, &type, &set);
    app::end_play(channel, true);
    init_channel_flags(channel);
    turnoff_play_led();
    send_play_record_event(channel, kEvtPlayEnded, type, number);
}

void kolb_end_play(int channel) {
    if (!app::valid_voice_channel(channel)) return;
    // Exactly once: whoever clears tx_flag first ends or stops the play.
    const app::EndedPlay e = app::end_own_play(channel);
    // Type and number are taken from the result of the ending, not read from the channel, which
    // another command may have changed by now. A play already ended elsewhere gets no second
    // event.
    if (!e.ended) return;
    turnoff_play_led();
    send_play_record_event(channel, kEvtPlayEnded, e.type, e.number);
}

// Clears a user message from all user drives, not just one. find_message takes the first copy it
// meets, so an old copy on an earlier drive would be played instead of the new recording. A
// greeting has one file per set and number.
void msg_delete_before_record(std::uint8_t type, std::uint8_t set, int number) {
    char path[kStorePath];
    if (type == app::kTypeUserMessage) {
        if (!voice_mail_board()) return;
        for (int d : kUserDrives) {
            preamble_path(path, d, number);
            remove_existing_file(path);
        }
        for (int d : kUserDrives) {
            message_path(path, d, number);
            remove_existing_file(path);
        }
    } else if (type == app::kTypeGreeting) {
        greeting_path(path, set, number);
        remove_existing_file(path);
    }
}

void record_start(int channel, CommandBytes command) {
    if (!app::valid_voice_channel(channel)) return;
    // Read under the lock: the record thread resets the record when a drive fills.
    if (app::recording_message(channel)) {
        mt_printf("set_channel_mode_vop\n");
        mt_printf("set_channel_to_idle_mode\n");
        // A message still being recorded on this channel is closed without an event of its own.
        app::end_record(channel, app::FileClose::kSync);
    }
    std::uint8_t type = 0, set = 0;
    const int number = get_msg_type_lang(command, &type, &set);
    std::uint8_t status = 0;
    // The memory check comes before the deletion, so a refused command leaves the old message in
    // place.
    if (memory_check(channel, &status, type) == 1) {
        refuse_record(channel, type, number, status);
        return;
    }
    msg_delete_before_record(type, set, number);
    if (type == app::kTypeUserMessage) {
        set_channel_record_info(channel, command);
        mt_printf("set_channel_flag_to_record ch(%d), ncode(%d), num(%d)\r\n", channel, set, number);
    } else if (type == app::kTypeGreeting) {
        mt_printf("set_channel_flag_to_record ncode(%d), num(%d)\r\n", set, number);
    } else {
        // Types other than user message and greeting end here, with nothing recorded and no event.
        return;
    }
    set_channel_flag_to_record(channel, type, set, number);
}

// Chooses one of three targets: a greeting, a preamble when pream_flag is set, or the body of a
// user message. The greeting is tested first, so pream_flag has no effect on it. Each branch
// leaves c.fd at -1 when its file cannot be opened, and the common test below then refuses the
// recording.
void set_channel_flag_to_record(int channel, std::uint8_t type, std::uint8_t set, int number) {
    if (!app::valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    c.ncode = set;
    c.fd = -1;
    c.num = static_cast<std::uint16_t>(number);
    c.mtype = type;
    if (type == app::kTypeGreeting) {
        char path[kStorePath];
        greeting_path(path, set, number);
        set_file_name(channel, path);
        c.fd = VmFileOpen(path, O_RDWR | O_CREAT);
        c.drive = app::kDriveGreetings;
    } else if (c.pream_flag) {
        // Drive 0 means that no drive was found; c.fd stays -1 and the recording is refused below.
        const int drive = find_highestfreenand();
        if (drive != 0) {
            std::memset(c.preamble, 0, sizeof c.preamble);
            preamble_path(c.preamble, drive, number);
            c.fd = VmFileOpen(c.preamble, O_RDWR | O_CREAT);
            c.drive = static_cast<std::uint8_t>(drive);
            // The name is written only once the file exists, so a preamble that could not be
            // created is not recorded as present.
            if (c.fd >= 0) write_pream_file_name(channel);
        }
    } else {
        if (write_usr_file_info(channel) == 0) {
            refuse_record(channel, type, number, kStatusNotCreated);
            return;
        }
        // Opened without O_CREAT, so the file must exist once write_usr_file_info has succeeded.
        // The sound goes behind the header, at the offset where playing starts. c.fd is set only
        // after the seek has worked, so a wrongly placed file is closed and never recorded into.
        const int fd = VmFileOpen(c.fname, O_RDWR);
        if (fd >= 0 && VmFileSeek(fd, static_cast<long>(kMsgHeaderSize), SEEK_SET) < 0) {
            VmFileClose(fd);
        } else {
            c.fd = fd;
        }
    }
    if (c.fd < 0) {
        refuse_record(channel, type, number, kStatusNotCreated);
        return;
    }
    app::begin_record(channel, type);
}

void record_stop(int channel, CommandBytes) {
    if (!app::valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    mt_printf("record_stop :: %d,  fd(%d), rx_flag(%d)\r\n", channel, c.fd.load(), c.rx_flag.load());
    app::end_record(channel, app::FileClose::kSyncWithBlock);
    // Must come before init_channel_flags, because type and number are read from the channel; the
    // command's own bytes are not used.
    send_play_record_event(channel, kEvtRecordEnded, c.mtype, c.num);
    init_channel_flags(channel);
    turnoff_record_led();
}

void preamble_record_start(int channel, CommandBytes command) {
    if (!app::valid_voice_channel(channel)) return;
    std::uint8_t type = 0, set = 0;
    const int number = get_msg_type_lang(command, &type, &set);
    std::uint8_t status = 0;
    if (memory_check(channel, &status, type) == 1) {
        refuse_record(channel, type, number, status);
        return;
    }
    // Selects the preamble branch of set_channel_flag_to_record, so it must be set before that
    // call.
    vsf_chan[channel].pream_flag = 1;
    set_channel_flag_to_record(channel, type, set, number);
}

// Unlike record_stop, this reports the type and number of the command, not those stored in the
// channel.
void preamble_record_stop(int channel, CommandBytes command) {
    if (!app::valid_voice_channel(channel)) return;
    std::uint8_t type = 0, set = 0;
    const int number = get_msg_type_lang(command, &type, &set);
    app::end_record(channel, app::FileClose::kSyncWithBlock);
    send_play_record_event(channel, kEvtRecordEnded, type, number);
    init_channel_flags(channel);
    turnoff_record_led();
}

// Ends a recording that the system itself breaks off and reports the reason as a status.
// kStatusNoRoom is possible only for the greeting drive; the other status also lights the memory
// LED.
void rx_stop_record(int channel) {
    if (!app::valid_voice_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    const std::uint8_t status = c.drive == kDriveGreetingStore && drv_free_memory_size(kDriveGreetingStore) > kDriveFullKb
                                    ? kStatusNoRoom
                                    : kStatusNotCreated;
    if (status == kStatusNotCreated) memory_led_control(1);
    c.stop = 0;
    // A stop command that came first has ended and reported the recording already.
    if (!app::end_record(channel, app::FileClose::kSyncWithBlock)) return;
    // Copied out before init_channel_flags resets the channel.
    const std::uint8_t type = c.mtype;
    const int number = c.num;
    send_record_memory_events(channel, type, number, status);
    init_channel_flags(channel);
    turnoff_record_led();
}

// Only waits: it blocks the calling thread for kNullDataWaitMs and sends nothing.
void send_null_data_twise(int /*channel*/) { msleep(kNullDataWaitMs); }

void preamble_msg_delete_before_record(std::uint8_t /*type*/, std::uint8_t /*set*/, int /*number*/) {
    // A new preamble replaces the old file when it is created: nothing to remove first.
}

// Frees the channel from a play without telling the other side: the steps of play_stop without the
// event.
void vsf_remove_play_lock_state(int channel) {
    if (!app::valid_voice_channel(channel)) return;
    app::end_play(channel, false);
    init_channel_flags(channel);
    turnoff_play_led();
}

// Drops a recording without an event. The channel leaves the recording before its file is closed,
// so that no sound is written to a closed file.
void vsf_remove_record_lock_state(int channel) {
    if (!app::valid_voice_channel(channel)) return;
    app::leave_record(channel, false);
    app::close_file(channel, app::FileClose::kSync);
    init_channel_flags(channel);
    turnoff_record_led();
}
